/*
 * Reads and writes the JSON form of records whose fields are described by shapes, and reports bad
 * input with the line and column where reading stopped. One Reader walks a byte view with a single
 * index; the functions in detail look at the first byte of a value, then let the Reader take it
 * in, skip it or name its wrong kind. Containers go through the same order: enter, members, leave,
 * closing bracket. Rules of the records themselves raise errors without a position, and fix gives
 * them one on the way out. Writing is separate: a Writer appends to one string, placing commas and
 * indentation from a stack of open containers, and keeps the first failure until finish.
 */
#include "store/json_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace lumidock::json {

std::string ReadError::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Arrays and objects nested deeper than this are refused, also inside values
// that are skipped, so that no input can make the reader work without bound.
constexpr std::size_t kMaxDepth = 128;

// The failures that the grammar itself can raise. Errors about a record's content, such as a
// missing field or a wrong type, have free texts instead and do not pass through here.
enum class Code {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

// There is no default case, so a compiler can warn when a new enumerator has no text. The return
// after the switch serves a value outside the enumeration.
std::string_view code_text(Code code) {
    switch (code) {
        case Code::EofWhileParsingList: return "EOF while parsing a list";
        case Code::EofWhileParsingObject: return "EOF while parsing an object";
        case Code::EofWhileParsingString: return "EOF while parsing a string";
        case Code::EofWhileParsingValue: return "EOF while parsing a value";
        case Code::ExpectedColon: return "expected `:`";
        case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Code::ExpectedSomeIdent: return "expected ident";
        case Code::ExpectedSomeValue: return "expected value";
        case Code::InvalidEscape: return "invalid escape";
        case Code::InvalidNumber: return "invalid number";
        case Code::NumberOutOfRange: return "number out of range";
        case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case Code::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::KeyMustBeAString: return "key must be a string";
        case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
        case Code::TrailingComma: return "trailing comma";
        case Code::TrailingCharacters: return "trailing characters";
        case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Code::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "invalid JSON";
}

// ---- Message texts ---------------------------------------------------------

ReadError message_error(std::string message) { return ReadError{std::move(message), 0, 0}; }

// For a value of the wrong kind, such as a string where a number belongs; invalid_value is for the
// right kind with an unacceptable content. Both leave the position at 0 for fix to fill.
ReadError invalid_type(std::string_view found, std::string_view expected) {
    return message_error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
    return message_error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// Characters that a debug view shows escaped: controls, invisible format
// characters, combining marks (which would attach to the quote), private use
// and non-characters.
bool shown_escaped(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489)) return true;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
    if ((c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xFFFE && c <= 0xFFFF)) return true;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000) return true;
    return false;
}

// A text in double quotes the way a debug view shows it: "a\"b\n".
std::string debug_quoted(std::string_view utf8) {
    std::string out = "\"";
    const auto decoded = decode_utf8(utf8);
    // Text that does not decode is shown with its bad bytes replaced and without escaping. Strings
    // coming from wrong_type have passed string_body's UTF-8 check before they get here.
    if (!decoded) {
        out += to_valid_utf8(utf8);
        out += '"';
        return out;
    }
    for (const char32_t c : *decoded) {
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (shown_escaped(c)) {
                    std::array<char, 16> buf{};
                    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::uint32_t>(c), 16);
                    out += "\\u{";
                    out.append(buf.data(), r.ptr);
                    out += '}';
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

// A floating-point number the way it is shown in messages: the shortest
// digits that read back as the same number, in plain decimal notation, and
// always with a decimal point ("1000.0", "0.0001", "-0.0").
std::string float_text(double value) {
    // The shortest scientific form supplies digits and exponent, which are then laid out by hand.
    // The value must be finite, because the text of an infinity has no exponent to split at;
    // float_from refuses infinities before they become a Number.
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    std::string out;
    if (sci.starts_with('-')) {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    // The digits without their point: "1.25e+01" gives "125" and the exponent 1.
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars takes a minus sign but not a plus, so "+03" would otherwise leave the exponent at
    // 0.
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // digits = d1 d2 ... dn, value = 0.d1d2...dn * 10^(exponent + 1)
    const int point = exponent + 1;
    // Here point is the number of digits before the decimal point. For 0.0001 the digits are "1",
    // the exponent is -4 and point is -3, so three zeros go between "0." and the digit.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // The digits end before the decimal point does, so zeros fill the gap: 1000 has the digit
        // "1" and point 4, which gives "1", "000" and ".0". Zero comes here too, with one digit
        // and point 1, as "0.0".
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: "125" with point 2 becomes "12.5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// A number as the reader took it in.
struct Number {
    // Tells which of the three values below holds; the others keep their zero. Negative is used
    // for integers below zero, so a non-negative integer is Unsigned.
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0;

    // Names the number for a message, for example "integer `-5`" or "floating point `1.0`". The
    // kind is part of the text, so a reader can see why 1.0 was refused where an integer was
    // wanted.
    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
            case Kind::Negative: return "integer `" + std::to_string(negative_value) + "`";
            case Kind::Float: return "floating point `" + float_text(float_value) + "`";
        }
        return {};
    }
};

template <typename T>
using Result = std::expected<T, ReadError>;

// Takes an int so that the 0 which peek_or_null gives at the end of the input can be passed
// directly; it is not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The value of one hexadecimal digit in either case, or -1 for another byte, which hex_escape
// turns into an error.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A position-aware recursive-descent reader. Every rejection carries the
// position where it stopped; errors raised by a record's own rules (missing
// or duplicate fields, wrong values) get the position of the value that was
// being read when they surface.
class Reader {
public:
    // The bytes are viewed, not copied, so they must outlive the Reader.
    explicit Reader(std::string_view bytes) : s_(bytes) {}

    // ---- Positions and errors ----------------------------------------------

    std::pair<std::size_t, std::size_t> position_of(std::size_t i) const {
        const std::string_view before = s_.substr(0, i);
        const auto nl = before.rfind('\n');
        const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
        const auto line = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
        return {line, i - start_of_line};
    }

    ReadError error_at(std::size_t i, std::string message) const {
        const auto [line, column] = position_of(i);
        return ReadError{std::move(message), line, column};
    }
    // At the last byte consumed.
    ReadError error(Code code) const { return code_error(index_, code); }
    // At the byte looked at next.
    ReadError peek_error(Code code) const { return code_error(std::min(s_.size(), index_ + 1), code); }
    ReadError code_error(std::size_t i, Code code) const {
        ReadError e = error_at(i, std::string(code_text(code)));
        // A number too large for any type is JSON; it is the value that
        // cannot be taken.
        e.syntax = code != Code::NumberOutOfRange;
        // The flag separates text that is not JSON from JSON whose value does not fit, so a caller
        // can tell the two apart.
        return e;
    }
    ReadError fix(ReadError e) const {
        // A position set deeper down is kept: it points closer to the cause than the place where
        // the error passes through. An unpositioned error gets the present index, so what was read
        // before this call decides which place is named.
        if (e.line == 0) {
            auto [line, column] = position_of(index_);
            e.line = line;
            e.column = column;
        }
        return e;
    }

    // ---- Bytes -------------------------------------------------------------

    std::optional<unsigned char> peek() const {
        if (index_ < s_.size()) return static_cast<unsigned char>(s_[index_]);
        return std::nullopt;
    }
    // The end of the input and a zero byte look the same here. That suits comparisons with a
    // particular character; code that must tell the end apart uses peek.
    int peek_or_null() const { return index_ < s_.size() ? static_cast<unsigned char>(s_[index_]) : 0; }
    // There is no bounds check: the caller must have seen a byte at this place. An index past the
    // end would make the subtraction in hex_escape wrap around.
    void eat() { ++index_; }
    std::optional<unsigned char> next() {
        // The byte is consumed even if the caller then refuses it, so that error, called
        // afterwards, points at that byte.
        if (index_ < s_.size()) return static_cast<unsigned char>(s_[index_++]);
        return std::nullopt;
    }
    int next_or_null() {
        auto c = next();
        return c ? *c : 0;
    }

    // Consumes the four white space bytes that JSON knows and returns the byte after them, still
    // unread. std::nullopt means that the input has ended.
    std::optional<unsigned char> skip_white_space() {
        while (index_ < s_.size()) {
            const char c = s_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++index_;
        }
        return std::nullopt;
    }

    ReadStatus expect_ident(std::string_view rest) {
        // The caller has consumed the first letter and passes the remainder, "ull" for null. What
        // follows the word is not looked at: in "nullx" the word is accepted, and the x is refused
        // by whatever reads on.
        for (const char expected : rest) {
            const auto c = next();
            if (!c) return std::unexpected(error(Code::EofWhileParsingValue));
            if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(Code::ExpectedSomeIdent));
        }
        return {};
    }

    // ---- Nesting -------------------------------------------------------------

    // Called with the opening bracket next; refuses one level too many.
    ReadStatus enter() {
        // The check comes before the count, so a refusal leaves depth_ as it was and needs no
        // leave. After a success, leave has to follow on failing paths as well, or later values
        // would be held to a smaller limit.
        if (depth_ >= kMaxDepth) return std::unexpected(peek_error(Code::RecursionLimitExceeded));
        ++depth_;
        eat();
        return {};
    }
    // Lowers the count and consumes nothing; the closing bracket is read separately by end_list,
    // end_object or read_variant.
    void leave() { --depth_; }

    // ---- Strings -------------------------------------------------------------

    ReadStatus hex_escape(std::uint16_t& out) {
        // With fewer than four bytes left the escape cannot be complete, so the index moves to the
        // end and the error is reported there.
        if (s_.size() - index_ < 4) {
            index_ = s_.size();
            return std::unexpected(error(Code::EofWhileParsingString));
        }
        unsigned value = 0;
        bool ok = true;
        // The four digits are looked at together and consumed before a bad one is reported, so the
        // position is behind the whole group. "00e9" gives 0xE9.
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(static_cast<unsigned char>(s_[index_ + static_cast<std::size_t>(i)]));
            if (h < 0) ok = false;
            value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
        }
        index_ += 4;
        if (!ok) return std::unexpected(error(Code::InvalidEscape));
        out = static_cast<std::uint16_t>(value);
        return {};
    }

    Result<unsigned char> next_in_string() {
        auto c = next();
        if (!c) return std::unexpected(error(Code::EofWhileParsingString));
        return *c;
    }
    Result<unsigned char> peek_in_string() const {
        auto c = peek();
        if (!c) return std::unexpected(error(Code::EofWhileParsingString));
        return *c;
    }

    ReadStatus unicode_escape(std::string& out) {
        std::uint16_t n = 0;
        if (auto s = hex_escape(n); !s) return s;
        // A code unit from the second half of the surrogate range means nothing without a first
        // half before it.
        if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return {};
        }
        const std::uint16_t lead = n;
        for (const unsigned char expected : {'\\', 'u'}) {
            auto c = peek_in_string();
            if (!c) return std::unexpected(c.error());
            eat();
            if (*c != expected) return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
        }
        std::uint16_t trail = 0;
        if (auto s = hex_escape(trail); !s) return s;
        if (trail < 0xDC00 || trail > 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
        append_utf8(out, ((static_cast<char32_t>(lead) - 0xD800) << 10 | (static_cast<char32_t>(trail) - 0xDC00)) + 0x10000);
        return {};
    }

    // With the backslash consumed; appends the one character that the escape stands for.
    ReadStatus escape(std::string& out) {
        auto c = next_in_string();
        if (!c) return std::unexpected(c.error());
        switch (*c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': return unicode_escape(out);
            default: return std::unexpected(error(Code::InvalidEscape));
        }
        return {};
    }

    void skip_plain_string_bytes() {
        while (index_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[index_]);
            // Stops at the three things a string must treat specially: its closing quote, an
            // escape and a raw control character. Bytes of 0x80 and above pass, so UTF-8 has to be
            // checked elsewhere.
            if (c == '"' || c == '\\' || c < 0x20) return;
            ++index_;
        }
    }

    // With the opening quote consumed.
    ReadStatus string_body(std::string& out) {
        // Plain runs are copied whole, and start marks where the current run began. For a\nb the
        // run "a" is copied, the escape adds a line feed, start moves behind it, and "b" is copied
        // at the closing quote. After a failure out may hold part of the text.
        out.clear();
        std::size_t start = index_;
        for (;;) {
            skip_plain_string_bytes();
            if (index_ == s_.size()) return std::unexpected(error(Code::EofWhileParsingString));
            const char c = s_[index_];
            if (c == '"') {
                out.append(s_.substr(start, index_ - start));
                ++index_;
                // One check at the end covers the whole string. The escapes add well-formed
                // characters, as unicode_escape refuses unpaired surrogates, so a failure comes
                // from the raw bytes of the input.
                if (!is_valid_utf8(out)) return std::unexpected(error(Code::InvalidUnicodeCodePoint));
                return {};
            }
            if (c == '\\') {
                out.append(s_.substr(start, index_ - start));
                ++index_;
                if (auto s = escape(out); !s) return s;
                start = index_;
                continue;
            }
            // The control character is consumed first so that the reported position is its own.
            ++index_;
            return std::unexpected(error(Code::ControlCharacterWhileParsingString));
        }
    }

    // With the opening quote consumed; neither decoded nor checked for UTF-8.
    ReadStatus skip_string_body() {
        for (;;) {
            skip_plain_string_bytes();
            if (index_ == s_.size()) return std::unexpected(error(Code::EofWhileParsingString));
            const char c = s_[index_];
            if (c == '"') {
                ++index_;
                return {};
            }
            if (c != '\\') return std::unexpected(error(Code::ControlCharacterWhileParsingString));
            ++index_;
            auto e = next_in_string();
            if (!e) return std::unexpected(e.error());
            switch (*e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    std::uint16_t ignored = 0;
                    if (auto s = hex_escape(ignored); !s) return s;
                    break;
                }
                default: return std::unexpected(error(Code::InvalidEscape));
            }
        }
    }

    // ---- Numbers -------------------------------------------------------------

    // The value of the number text from `start` to here, which has a fraction,
    // an exponent or too many digits for an integer.
    Result<Number> float_from(std::size_t start) {
        // strtod needs a terminated string, which a slice of the input is not, hence the copy.
        const std::string text(s_.substr(start, index_ - start));
        const double v = std::strtod(text.c_str(), nullptr);
        // A text such as 1e400 overflows to infinity and is refused. One too small for a double is
        // not: it becomes zero or a very small number.
        if (std::isinf(v)) return std::unexpected(error(Code::NumberOutOfRange));
        Number n;
        n.kind = Number::Kind::Float;
        n.float_value = v;
        return n;
    }

    // Takes over after the integer digits. is_float comes in as true when those digits overflowed;
    // a fraction or an exponent also sets it. significand matters when it stays false.
    Result<Number> fraction_and_exponent(std::size_t start, bool positive, std::uint64_t significand, bool is_float) {
        if (peek_or_null() == '.') {
            eat();
            bool digit = false;
            while (is_digit(peek_or_null())) {
                eat();
                digit = true;
            }
            if (!digit) {
                // The input "1." has merely ended too early, while "1.x" is a wrong number, so the
                // two get different errors.
                if (peek()) return std::unexpected(peek_error(Code::InvalidNumber));
                return std::unexpected(peek_error(Code::EofWhileParsingValue));
            }
            is_float = true;
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            const auto c = next();
            if (!c) return std::unexpected(error(Code::EofWhileParsingValue));
            if (!is_digit(*c)) return std::unexpected(error(Code::InvalidNumber));
            while (is_digit(peek_or_null())) eat();
            is_float = true;
        }
        // A floating-point value is converted anew from its full text, sign included, so digits
        // lost to an overflowed significand do not matter.
        if (is_float) return float_from(start);
        Number n;
        if (positive) {
            n.kind = Number::Kind::Unsigned;
            n.unsigned_value = significand;
        } else if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
            // "-0" and integers below the signed range are read as floating point.
            n.kind = Number::Kind::Float;
            // Negating the double keeps the sign of zero: "-0" becomes -0.0, which an integer has
            // no way to hold.
            n.float_value = -static_cast<double>(significand);
        } else {
            n.kind = Number::Kind::Negative;
            // The magnitude 2^63 is one more than INT64_MAX, so it cannot be cast and then
            // negated; the smallest value is named directly instead.
            n.negative_value = significand == static_cast<std::uint64_t>(INT64_MAX) + 1
                                   ? INT64_MIN
                                   : -static_cast<std::int64_t>(significand);
        }
        return n;
    }

    // With a minus sign (when `positive` is false) consumed.
    Result<Number> number(bool positive) {
        // Steps back over the consumed minus sign, so that the text handed to float_from carries
        // it.
        const std::size_t start = positive ? index_ : index_ - 1;
        const auto first = next();
        if (!first) return std::unexpected(error(Code::EofWhileParsingValue));
        // A leading zero must stand alone before a fraction or exponent: "0.5" goes on, "01" is
        // refused.
        if (*first == '0') {
            if (is_digit(peek_or_null())) return std::unexpected(peek_error(Code::InvalidNumber));
            return fraction_and_exponent(start, positive, 0, false);
        }
        if (!is_digit(*first)) return std::unexpected(error(Code::InvalidNumber));
        std::uint64_t significand = static_cast<std::uint64_t>(*first - '0');
        bool too_long = false;
        while (is_digit(peek_or_null())) {
            const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
            // Tests whether the next step would exceed 64 bits without performing it. After
            // 1844674407370955161 the digit 5 still fits, as it gives exactly UINT64_MAX; the
            // digit 6 does not. From then on the digits are consumed without being added, and the
            // value is read as floating point.
            if (!too_long && significand > (UINT64_MAX - digit) / 10) too_long = true;
            if (!too_long) significand = significand * 10 + digit;
            eat();
        }
        return fraction_and_exponent(start, positive, significand, too_long);
    }

    // Checks the same grammar as number but computes no value, so a skipped 1e999 is no error: it
    // has the right form, and its range is not looked at. A minus sign must have been consumed
    // before.
    ReadStatus skip_number() {
        const int first = next_or_null();
        if (first == '0') {
            if (is_digit(peek_or_null())) return std::unexpected(peek_error(Code::InvalidNumber));
        } else if (first >= '1' && first <= '9') {
            while (is_digit(peek_or_null())) eat();
        } else {
            return std::unexpected(error(Code::InvalidNumber));
        }
        if (peek_or_null() == '.') {
            eat();
            bool digit = false;
            while (is_digit(peek_or_null())) {
                eat();
                digit = true;
            }
            if (!digit) return std::unexpected(peek_error(Code::InvalidNumber));
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            if (!is_digit(next_or_null())) return std::unexpected(error(Code::InvalidNumber));
            while (is_digit(peek_or_null())) eat();
        }
        return {};
    }

    // ---- Values of the wrong kind ----------------------------------------------

    // Reads the value that is next far enough to name its kind, and reports
    // it as not what `expected` wanted.
    ReadError wrong_type(std::string_view expected) {
        // The result is an error on each path. A malformed value reports its own fault first:
        // "tru" gives the error of expect_ident and not one about a boolean. White space must have
        // been skipped before the call.
        ReadError e;
        switch (peek_or_null()) {
            case 'n':
                eat();
                if (auto s = expect_ident("ull"); !s) return s.error();
                e = invalid_type("null", expected);
                break;
            case 't':
                eat();
                if (auto s = expect_ident("rue"); !s) return s.error();
                e = invalid_type("boolean `true`", expected);
                break;
            case 'f':
                eat();
                if (auto s = expect_ident("alse"); !s) return s.error();
                e = invalid_type("boolean `false`", expected);
                break;
            case '-': {
                eat();
                auto n = number(false);
                if (!n) return n.error();
                e = invalid_type(n->describe(), expected);
                break;
            }
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                auto n = number(true);
                if (!n) return n.error();
                e = invalid_type(n->describe(), expected);
                break;
            }
            case '"': {
                eat();
                std::string text;
                if (auto s = string_body(text); !s) return s.error();
                e = invalid_type("string " + debug_quoted(text), expected);
                break;
            }
            // A container is named by its bracket, which stays unread; its contents are neither
            // checked nor skipped.
            case '[': e = invalid_type("sequence", expected); break;
            case '{': e = invalid_type("map", expected); break;
            // No value starts with this byte, or the input has ended, so there is no kind to name.
            default: return peek_error(Code::ExpectedSomeValue);
        }
        // A scalar has been consumed by now, so the position is the end of that value.
        return fix(std::move(e));
    }

    // ---- Skipping ---------------------------------------------------------------

    // Skips one value of any shape without recursion; nesting still counts
    // towards the depth limit.
    ReadStatus skip_value() {
        // The stack replaces recursion, so deep input costs one byte per level here. At the top of
        // the loop it holds the containers around the value to be read next. For [1,{"a":2}] it is
        // empty before the first bracket, "[" before the 1 and before the brace, and "[{" before
        // the 2.
        std::vector<char> open;  // enclosing brackets, innermost last
        for (;;) {
            const auto peeked = skip_white_space();
            if (!peeked) return std::unexpected(peek_error(Code::EofWhileParsingValue));
            std::optional<char> opened;
            switch (*peeked) {
                case 'n':
                    eat();
                    if (auto s = expect_ident("ull"); !s) return s;
                    break;
                case 't':
                    eat();
                    if (auto s = expect_ident("rue"); !s) return s;
                    break;
                case 'f':
                    eat();
                    if (auto s = expect_ident("alse"); !s) return s;
                    break;
                case '-':
                    eat();
                    if (auto s = skip_number(); !s) return s;
                    break;
                case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                    if (auto s = skip_number(); !s) return s;
                    break;
                case '"':
                    eat();
                    if (auto s = skip_string_body(); !s) return s;
                    break;
                case '[':
                case '{':
                    // Containers entered by the callers count together with those opened here. A
                    // record at the top has depth_ at 1, so a field skipped inside it may nest 127
                    // levels deep, and the next one is refused.
                    if (depth_ + open.size() >= kMaxDepth) return std::unexpected(peek_error(Code::RecursionLimitExceeded));
                    eat();
                    opened = static_cast<char>(*peeked);
                    break;
                default: return std::unexpected(peek_error(Code::ExpectedSomeValue));
            }

            // frame is the container to go on with, held outside the stack meanwhile. After an
            // opening bracket it is the new one; after a finished value it is taken back from the
            // stack. With neither, the value was the outermost one and the skipping is done.
            char frame = 0;
            bool accept_comma = false;
            if (opened) {
                frame = *opened;
            } else if (open.empty()) {
                return {};
            } else {
                frame = open.back();
                open.pop_back();
                accept_comma = true;
            }

            // Close every container that ends here, then stop before the next
            // element or member.
            for (;;) {
                const auto c = skip_white_space();
                // A comma counts after a value but not straight after an opening bracket. "[,"
                // therefore leaves this loop with the comma unread, and the next round refuses it
                // as the start of a value.
                if (c && *c == ',' && accept_comma) {
                    eat();
                    break;
                }
                const bool closes = c && ((*c == ']' && frame == '[') || (*c == '}' && frame == '{'));
                if (!closes) {
                    if (!c) {
                        return std::unexpected(
                            peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
                    }
                    if (accept_comma) {
                        return std::unexpected(
                            peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
                    }
                    // A container just opened and not closed at once: its first element or key
                    // comes next.
                    break;
                }
                eat();
                // The closed container was itself a value, so the one around it may now end as
                // well, or go on after a comma. With nothing around it, the whole value has been
                // skipped.
                if (open.empty()) return {};
                frame = open.back();
                open.pop_back();
                accept_comma = true;
            }

            // In an object the key and its colon are taken here, so that the next round finds a
            // value in either kind of container.
            if (frame == '{') {
                const auto q = skip_white_space();
                if (!q) return std::unexpected(peek_error(Code::EofWhileParsingObject));
                if (*q != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
                eat();
                if (auto s = skip_string_body(); !s) return s;
                const auto colon = skip_white_space();
                if (!colon) return std::unexpected(peek_error(Code::EofWhileParsingObject));
                if (*colon != ':') return std::unexpected(peek_error(Code::ExpectedColon));
                eat();
            }
            // Back on the stack, since the value that follows lies inside this container.
            open.push_back(frame);
        }
    }

    // ---- Containers --------------------------------------------------------------

    // The first byte of the next element or member of a container closed by
    // `close`, left unread; std::nullopt at the closing bracket.
    Result<std::optional<unsigned char>> next_member(bool& first, char close, Code comma_or_end, Code eof) {
        auto c = skip_white_space();
        // The bracket stays unread, so asking again gives the same answer. record_from_array
        // relies on that when several elements at the end are missing.
        if (c && *c == close) return std::optional<unsigned char>{};
        // first is true until a member has been seen, and a comma is expected from then on. A
        // comma before the first member falls through to the next branch and is handed out as if
        // it began a value, where the caller's reader refuses it.
        if (c && *c == ',' && !first) {
            eat();
            c = skip_white_space();
        } else if (c) {
            if (!first) return std::unexpected(peek_error(comma_or_end));
            first = false;
        } else {
            return std::unexpected(peek_error(eof));
        }
        if (!c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
        // A comma was consumed just before: a closing bracket earlier than that would have
        // returned above.
        if (*c == close) return std::unexpected(peek_error(Code::TrailingComma));
        return c;
    }

    // Whether another element follows; leaves the reader before it.
    Result<bool> next_element(bool& first) {
        auto c = next_member(first, ']', Code::ExpectedListCommaOrEnd, Code::EofWhileParsingList);
        if (!c) return std::unexpected(c.error());
        return c->has_value();
    }

    // The next key, or std::nullopt at the closing brace (left unread).
    Result<std::optional<std::string>> next_key(bool& first) {
        auto c = next_member(first, '}', Code::ExpectedObjectCommaOrEnd, Code::EofWhileParsingObject);
        if (!c) return std::unexpected(c.error());
        // An outer success with an empty inner value means the end of the object, as distinct from
        // an error or an empty key.
        if (!*c) return std::optional<std::string>{};
        if (**c != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
        eat();
        std::string key;
        if (auto s = string_body(key); !s) return std::unexpected(s.error());
        return std::optional<std::string>(std::move(key));
    }

    ReadStatus colon() {
        const auto c = skip_white_space();
        if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
        if (*c != ':') return std::unexpected(peek_error(Code::ExpectedColon));
        eat();
        return {};
    }

    // Called when the elements have been read, or after one of them failed. An array given for a
    // record may hold more elements than there are fields; the comma before the surplus one is
    // then reported as trailing characters.
    ReadStatus end_list() {
        const auto c = skip_white_space();
        if (!c) return std::unexpected(peek_error(Code::EofWhileParsingList));
        if (*c == ']') {
            eat();
            return {};
        }
        if (*c == ',') {
            eat();
            const auto after = skip_white_space();
            if (after && *after == ']') return std::unexpected(peek_error(Code::TrailingComma));
            return std::unexpected(peek_error(Code::TrailingCharacters));
        }
        return std::unexpected(peek_error(Code::TrailingCharacters));
    }

    ReadStatus end_object() {
        const auto c = skip_white_space();
        if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
        if (*c == '}') {
            eat();
            return {};
        }
        if (*c == ',') return std::unexpected(peek_error(Code::TrailingComma));
        return std::unexpected(peek_error(Code::TrailingCharacters));
    }

    // White space may follow the value, but nothing else, so two values in a row are refused.
    ReadStatus end_of_input() {
        if (skip_white_space()) return std::unexpected(peek_error(Code::TrailingCharacters));
        return {};
    }

private:
    std::string_view s_;
    // The offset of the next byte to read, which is also the number of bytes consumed so far.
    // error uses it as it is and peek_error adds one.
    std::size_t index_ = 0;
    // How many containers are entered at present. Those inside a skipped value are counted by
    // skip_value's own stack instead.
    std::size_t depth_ = 0;
};

namespace {

// The container's own result comes first; the closing check runs in any case,
// since it moves the position that an unpositioned error then gets.
ReadStatus first_failure(ReadStatus body, ReadStatus closing) {
    if (!body) return body;
    return closing;
}

// Fields are written into object as they arrive, so after a failure it may be partly filled. Their
// order in the text does not matter.
ReadStatus record_from_object(Reader& r, const detail::RecordShape& shape, void* object) {
    std::vector<bool> seen(shape.fields.size(), false);
    bool first = true;
    for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const auto it = std::find_if(shape.fields.begin(), shape.fields.end(),
                                     [&](const detail::FieldShape& f) { return f.name == **key; });
        // An unknown key is passed over together with its value, which lets a text with additional
        // fields still be read. Unknown keys are not remembered, so repeating one is no error.
        if (it == shape.fields.end()) {
            if (auto s = r.colon(); !s) return s;
            if (auto s = r.skip_value(); !s) return s;
            continue;
        }
        const auto i = static_cast<std::size_t>(it - shape.fields.begin());
        // Checked before the value is read, so a second value does not overwrite the first. The
        // error has no position yet; read_record gives it one after trying the closing brace.
        if (seen[i]) return std::unexpected(message_error("duplicate field `" + it->name + "`"));
        seen[i] = true;
        if (auto s = r.colon(); !s) return s;
        if (auto s = it->read(r, object); !s) return s;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        // A missing field is an error if it is required; for the other kinds the object keeps what
        // it held before the read.
        if (!seen[i] && shape.fields[i].presence == Presence::Required) {
            return std::unexpected(message_error("missing field `" + shape.fields[i].name + "`"));
        }
    }
    return {};
}

// The other form of a record: the values alone, matched to the fields by their order in the shape.
// Reordering the fields therefore changes what such a text means.
ReadStatus record_from_array(Reader& r, const detail::RecordShape& shape, void* object) {
    bool first = true;
    const std::size_t count = shape.fields.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
            // Only a default fills a missing element; an optional value in
            // this form must be given, as null when absent.
            if (shape.fields[i].presence != Presence::Defaulted) {
                // For a shape named R with three fields and the text [1], a second field without a
                // default gives "invalid length 1, expected R with 3 elements".
                return std::unexpected(message_error("invalid length " + std::to_string(i) + ", expected " + shape.name +
                                                     " with " + std::to_string(count) +
                                                     (count == 1 ? " element" : " elements")));
            }
            // The loop goes on, because a later field may have no default and must still be
            // reported.
            continue;
        }
        if (auto s = shape.fields[i].read(r, object); !s) return s;
    }
    return {};
}

}  // namespace

namespace detail {

ReadStatus read_record(Reader& r, const RecordShape& shape, void* object) {
    const auto c = r.skip_white_space();
    if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
    ReadStatus result;
    if (*c == '[') {
        if (auto s = r.enter(); !s) return s;
        auto body = record_from_array(r, shape, object);
        // Leaving comes before the result is looked at, so the depth is right again whether the
        // body succeeded or failed.
        r.leave();
        result = first_failure(std::move(body), r.end_list());
    } else if (*c == '{') {
        if (auto s = r.enter(); !s) return s;
        auto body = record_from_object(r, shape, object);
        r.leave();
        result = first_failure(std::move(body), r.end_object());
    } else {
        result = std::unexpected(r.wrong_type(shape.name));
    }
    // This runs after the closing check has moved the index, so an unpositioned error such as a
    // missing field is placed at the end of the object when its brace was there. Errors with a
    // position pass unchanged.
    if (!result) return std::unexpected(r.fix(std::move(result.error())));
    return result;
}

// The callback must consume exactly one value, and storing it is its own business. The list stops
// at the first element that fails.
ReadStatus read_list(Reader& r, const std::function<ReadStatus(Reader&)>& element) {
    const auto c = r.skip_white_space();
    if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
    ReadStatus result;
    if (*c == '[') {
        if (auto s = r.enter(); !s) return s;
        ReadStatus body;
        bool first = true;
        for (;;) {
            auto more = r.next_element(first);
            if (!more) {
                body = std::unexpected(more.error());
                break;
            }
            if (!*more) break;
            if (auto s = element(r); !s) {
                body = s;
                break;
            }
        }
        r.leave();
        result = first_failure(std::move(body), r.end_list());
    } else {
        result = std::unexpected(r.wrong_type("a sequence"));
    }
    if (!result) return std::unexpected(r.fix(std::move(result.error())));
    return result;
}

ReadStatus read_text(Reader& r, std::string& out, std::string_view expectation) {
    const auto c = r.skip_white_space();
    if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') {
        r.eat();
        // out is cleared before it is filled, so earlier content does not survive.
        return r.string_body(out);
    }
    return std::unexpected(r.wrong_type(expectation));
}

// out changes on success alone. max carries the limit of a narrower target: with max 255, 300 is
// reported as an invalid value, naming the number and the expectation.
ReadStatus read_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expectation) {
    const auto c = r.skip_white_space();
    if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
    Result<Number> n;
    if (*c == '-') {
        r.eat();
        // A negative number is read to its end although it cannot fit, so that the message can
        // name it.
        n = r.number(false);
    } else if (is_digit(*c)) {
        n = r.number(true);
    } else {
        return std::unexpected(r.wrong_type(expectation));
    }
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->unsigned_value <= max) {
                out = n->unsigned_value;
                return {};
            }
            return std::unexpected(r.fix(invalid_value(n->describe(), expectation)));
        case Number::Kind::Negative: return std::unexpected(r.fix(invalid_value(n->describe(), expectation)));
        // The form decides, not the value: 1.0 is refused although it is whole, and so are "-0"
        // and integers too long for 64 bits, which number reads as floating point.
        case Number::Kind::Float: return std::unexpected(r.fix(invalid_type(n->describe(), expectation)));
    }
    return {};
}

ReadStatus read_bool(Reader& r, bool& out) {
    const auto c = r.skip_white_space();
    if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
    if (*c == 't' || *c == 'f') {
        r.eat();
        // The byte in c is a copy taken before the eat, so it still tells which of the two words
        // was begun.
        if (auto s = r.expect_ident(*c == 't' ? "rue" : "alse"); !s) return s;
        out = *c == 't';
        return {};
    }
    return std::unexpected(r.wrong_type("a boolean"));
}

ReadStatus read_null_if_present(Reader& r, bool& is_null) {
    is_null = false;
    const auto c = r.skip_white_space();
    // Another value, or the end of the input, is no failure here. It stays unread, and the reader
    // of the actual value, called next, accepts or reports it.
    if (!c || *c != 'n') return {};
    r.eat();
    if (auto s = r.expect_ident("ull"); !s) return s;
    is_null = true;
    return {};
}

namespace {

// Turns a name into its place in names, so the order of names has to match what the caller makes
// of the index.
ReadStatus variant_name(Reader& r, std::span<const std::string> names, std::size_t& index) {
    std::string name;
    if (auto s = read_text(r, name, "variant identifier"); !s) return s;
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) {
        index = static_cast<std::size_t>(it - names.begin());
        return {};
    }
    std::string expected;
    if (names.empty()) {
        expected = "there are no variants";
        return std::unexpected(r.fix(message_error("unknown variant `" + name + "`, " + expected)));
    }
    // The wording follows the number of names: "expected `a`", "expected `a` or `b`", or "expected
    // one of `a`, `b`, `c`".
    if (names.size() == 1) {
        expected = "`" + names[0] + "`";
    } else if (names.size() == 2) {
        expected = "`" + names[0] + "` or `" + names[1] + "`";
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += "`" + names[i] + "`";
        }
    }
    return std::unexpected(r.fix(message_error("unknown variant `" + name + "`, expected " + expected)));
}

// The value that goes with a variant carrying no data: null and nothing else.
ReadStatus unit_value(Reader& r) {
    const auto c = r.skip_white_space();
    if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
    if (*c == 'n') {
        r.eat();
        return r.expect_ident("ull");
    }
    return std::unexpected(r.wrong_type("unit"));
}

}  // namespace

ReadStatus read_variant(Reader& r, std::span<const std::string> names, std::size_t& index) {
    const auto c = r.skip_white_space();
    if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
    // A variant has two forms, the plain name "a" and an object with that name as its single key,
    // {"a": null}.
    if (*c == '"') return variant_name(r, names, index);
    if (*c != '{') return std::unexpected(r.peek_error(Code::ExpectedSomeValue));
    if (auto s = r.enter(); !s) return s;
    // Each step runs if the one before it succeeded, so body holds the first failure. index may be
    // set already when a later step fails.
    ReadStatus body = variant_name(r, names, index);
    if (body) body = r.colon();
    if (body) body = unit_value(r);
    r.leave();
    if (!body) return body;
    const auto end = r.skip_white_space();
    if (!end) return std::unexpected(r.error(Code::EofWhileParsingObject));
    // A second member is refused here as well, since a comma is not the closing brace.
    if (*end != '}') return std::unexpected(r.error(Code::ExpectedSomeValue));
    r.eat();
    return {};
}

std::expected<void, ReadError> parse_whole(std::string_view bytes, const std::function<ReadStatus(Reader&)>& value) {
    Reader r(bytes);
    // The last chance for an error without a position to get one, for a value whose reader did not
    // call fix itself.
    if (auto s = value(r); !s) return std::unexpected(r.fix(std::move(s.error())));
    // The value has been stored by now, so a failure here comes with a filled target that the
    // caller must not use.
    return r.end_of_input();
}

}  // namespace detail

Codec<std::filesystem::path> path_codec() {
    Codec<std::filesystem::path> c;
    c.read = [](Reader& r, std::filesystem::path& out) -> ReadStatus {
        std::string text;
        if (auto s = detail::read_text(r, text, "path string"); !s) return s;
        out = std::filesystem::path(std::move(text));
        return {};
    };
    c.write = [](Writer& w, const std::filesystem::path& p) {
        // Writer::string would replace the invalid bytes, and the text would then name a different
        // file. The failure is recorded instead; no value is written, which does no harm because
        // finish returns the failure and not the text.
        if (!is_valid_utf8(p.native())) {
            w.fail("path contains invalid UTF-8 characters");
            return;
        }
        w.string(p.native());
    };
    return c;
}

// ---- Writing ------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view text) {
    // Bytes of 0x80 and above are copied as they are, so the result is valid JSON if the text is
    // valid UTF-8; that is for the caller to see to.
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
    while (!text.empty()) {
        // Runs that need no escape (nearly every text) go in whole.
        std::size_t run = 0;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data(), run);
        if (run == text.size()) break;
        const char ch = text[run];
        // Drops the run together with the character that ended it, which ch still holds.
        text.remove_prefix(run + 1);
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

Writer::Writer(Style style) : style_(style) {}

// Clearing drops the text but keeps the string's memory, so a buffer that held an earlier result
// is filled again without growing anew.
Writer::Writer(Style style, std::string buffer) : style_(style), out_(std::move(buffer)) { out_.clear(); }

void Writer::before_value() {
    // The value belongs to the key just written, which has already taken care of the comma and the
    // line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At the outermost level there is nothing to separate or indent.
    if (has_member_.empty()) return;
    // The innermost container's flag tells whether a member stands before this one. For
    // {"a":1,"b":2} it is false at "a", which sets it, so "b" gets a comma. The values 1 and 2
    // return above because they follow keys.
    if (has_member_.back()) out_ += ',';
    if (style_ == Style::Pretty) {
        out_ += '\n';
        // Two spaces for each open container.
        out_.append(2 * has_member_.size(), ' ');
    }
    has_member_.back() = true;
}

void Writer::open(char bracket) {
    // The new container is first a member of the one around it, so this has to come before the
    // push; otherwise the comma would be decided by the new, empty level.
    before_value();
    out_ += bracket;
    has_member_.push_back(false);
}

void Writer::close(char bracket) {
    // A container must be open, as the last flag is read and removed without a check. Whether the
    // bracket fits the opening one is left to the caller.
    const bool had = has_member_.back();
    has_member_.pop_back();
    // The level is gone already, so the bracket lines up with the line that opened the container.
    // An empty one stays together as {} or [] in the pretty style too.
    if (had && style_ == Style::Pretty) {
        out_ += '\n';
        out_.append(2 * has_member_.size(), ' ');
    }
    out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    // In an object the key takes the comma and the line for the whole member. It must be followed
    // by one value, which clears after_key_ again.
    before_value();
    append_quoted(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view text) {
    before_value();
    // Invalid bytes are replaced and not reported, so the output stays valid UTF-8; a value that
    // must not be altered is checked beforehand, as path_codec does.
    if (is_valid_utf8(text)) append_quoted(out_, text);
    else append_quoted(out_, to_valid_utf8(text));
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::fail(std::string message) {
    // The first message is kept, as later ones may follow from it. Writing may go on after a
    // failure, but the text is not handed out.
    if (!failure_) failure_ = std::move(message);
}

// Callable on an expiring Writer alone, because the text or the message is moved out of it.
// Whether the containers were closed is not checked.
std::expected<std::string, std::string> Writer::finish() && {
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(out_);
}

}  // namespace lumidock::json
