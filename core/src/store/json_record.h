#pragma once

// The strict JSON record reader and the two writers shared by every record
// file and request body.
//
// A record type is described once, declaratively, and the same description
// reads and writes it:
//
//     struct Config { std::filesystem::path target_dir; std::string server_name;
//                     std::uint16_t preferred_port = 8737; FolderLayout folder_layout{}; };
//
//     const json::Codec<Config>& config_codec() {
//         static const auto codec = json::record<Config>("Config", {
//             json::field("target_dir", &Config::target_dir),
//             json::field("server_name", &Config::server_name),
//             json::field("preferred_port", &Config::preferred_port, json::has_default),
//             json::field("folder_layout", &Config::folder_layout, folder_layout_codec(), json::has_default),
//         });
//         return codec;
//     }
//
//     auto config = json::parse(bytes, config_codec());        // std::expected<Config, ReadError>
//     auto text = json::render(config, config_codec(), json::Style::Pretty);
//
// What the reader accepts: one JSON value surrounded by white space only; a
// record as an object (any key order, unknown keys skipped, a known key twice
// rejected, required fields present) or as an array of its field values in
// order (defaulted fields may be left off at the end); integers
// only within their type's range and without fraction or exponent; `null`
// only for optional values; nesting at most 128 levels. Messages and
// positions are those of the widespread serde_json reader, so files written
// by earlier installations are judged the same way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumidock::json {

// A rejection: the reader's message and where it stopped (lines from 1,
// columns as byte counts within the line).
struct ReadError {
    std::string message;
    std::size_t line = 0;  // 0 while no position is attached
    std::size_t column = 0;
    // The input is not JSON at all, as opposed to JSON that is not the
    // record asked for.
    bool syntax = false;

    // "missing field `target_dir` at line 1 column 2"; the message alone when
    // no position is attached.
    std::string text() const;
};

using ReadStatus = std::expected<void, ReadError>;

// Parser state over one input; only the reading primitives below use it.
class Reader;

enum class Style {
    // Every member and element on a line of its own, two spaces per level.
    Pretty,
    // No white space at all.
    Compact,
};

class Writer {
public:
    explicit Writer(Style style);
    // Writes into `buffer`, which is cleared first; its memory is reused.
    Writer(Style style, std::string buffer);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    // A text value. Text that is not valid UTF-8 is written with U+FFFD in
    // place of each invalid sequence, so that a written file stays readable.
    void string(std::string_view text);
    void unsigned_integer(std::uint64_t value);
    void boolean(bool value);
    void null();

    // Marks the rendering as failed; the first message is kept.
    void fail(std::string message);

    // The text, or the first failure's message.
    std::expected<std::string, std::string> finish() &&;

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    Style style_;
    std::string out_;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> has_member_;
    bool after_key_ = false;
    std::optional<std::string> failure_;
};

// How a value of type V is read and written.
template <typename V>
struct Codec {
    std::function<ReadStatus(Reader&, V&)> read;
    std::function<void(Writer&, const V&)> write;
    // Optional values: `null` accepted, and a record field holding an absent
    // value may be left out, and is not written.
    bool optional = false;
    std::function<bool(const V&)> absent;
};

// How a record field may be left out.
enum class Presence {
    Required,
    // Left out: the value of a default-constructed record stays.
    Defaulted,
    // Left out of an object, or `null`: absent. In the array form it must
    // be given (`null` for absent).
    Optional,
};

namespace detail {

// Type-erased record description used by the reading loop.
struct FieldShape {
    std::string name;
    Presence presence = Presence::Required;
    std::function<ReadStatus(Reader&, void*)> read;
};

struct RecordShape {
    std::string name;  // "struct Config"
    std::vector<FieldShape> fields;
};

ReadStatus read_record(Reader& reader, const RecordShape& shape, void* object);
ReadStatus read_list(Reader& reader, const std::function<ReadStatus(Reader&)>& element);
// `expectation` names the value for a wrong type: "a string", "path string".
ReadStatus read_text(Reader& reader, std::string& out, std::string_view expectation);
// `expectation`: "u8", "u16", "u32" or "u64".
ReadStatus read_unsigned(Reader& reader, std::uint64_t& out, std::uint64_t max, std::string_view expectation);
ReadStatus read_bool(Reader& reader, bool& out);
// Consumes a `null` when one comes next; `is_null` tells whether it did.
ReadStatus read_null_if_present(Reader& reader, bool& is_null);
// A unit variant: the name as a string, or an object with exactly that key
// whose value is `null`.
ReadStatus read_variant(Reader& reader, std::span<const std::string> names, std::size_t& index);

std::expected<void, ReadError> parse_whole(std::string_view bytes, const std::function<ReadStatus(Reader&)>& value);

template <typename U>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<U, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<U, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
    else return "u64";
}

template <typename>
inline constexpr bool always_false = false;

template <typename V>
struct is_optional : std::false_type {};
template <typename V>
struct is_optional<std::optional<V>> : std::true_type {};

}  // namespace detail

// ---- Codecs of the plain value types -------------------------------------

// A JSON string; wrong types are reported as "expected a string".
inline Codec<std::string> text_codec() {
    Codec<std::string> c;
    c.read = [](Reader& r, std::string& out) { return detail::read_text(r, out, "a string"); };
    c.write = [](Writer& w, const std::string& v) { w.string(v); };
    return c;
}

// A path as a JSON string ("expected path string"). A path that is not valid
// UTF-8 cannot be written: "path contains invalid UTF-8 characters".
Codec<std::filesystem::path> path_codec();

// An integer from 0 to the type's maximum ("u16" and so on).
template <typename U>
Codec<U> unsigned_codec() {
    static_assert(std::is_unsigned_v<U> && !std::is_same_v<U, bool>);
    Codec<U> c;
    c.read = [](Reader& r, U& out) {
        std::uint64_t v = 0;
        auto status = detail::read_unsigned(r, v, static_cast<std::uint64_t>(static_cast<U>(-1)), detail::unsigned_name<U>());
        if (status) out = static_cast<U>(v);
        return status;
    };
    c.write = [](Writer& w, const U& v) { w.unsigned_integer(v); };
    return c;
}

inline Codec<bool> bool_codec() {
    Codec<bool> c;
    c.read = [](Reader& r, bool& out) { return detail::read_bool(r, out); };
    c.write = [](Writer& w, const bool& v) { w.boolean(v); };
    return c;
}

// `null` or the inner value; as a record field it may also be left out.
template <typename V>
Codec<std::optional<V>> optional_of(Codec<V> inner) {
    Codec<std::optional<V>> c;
    c.optional = true;
    c.read = [inner](Reader& r, std::optional<V>& out) -> ReadStatus {
        bool is_null = false;
        if (auto s = detail::read_null_if_present(r, is_null); !s) return s;
        if (is_null) {
            out.reset();
            return {};
        }
        V value{};
        if (auto s = inner.read(r, value); !s) return s;
        out = std::move(value);
        return {};
    };
    c.write = [inner](Writer& w, const std::optional<V>& v) {
        if (v) inner.write(w, *v);
        else w.null();
    };
    c.absent = [](const std::optional<V>& v) { return !v.has_value(); };
    return c;
}

// A JSON array ("expected a sequence").
template <typename V>
Codec<std::vector<V>> list_of(Codec<V> element) {
    Codec<std::vector<V>> c;
    c.read = [element](Reader& r, std::vector<V>& out) -> ReadStatus {
        std::vector<V> items;
        auto s = detail::read_list(r, [&](Reader& er) -> ReadStatus {
            V item{};
            if (auto es = element.read(er, item); !es) return es;
            items.push_back(std::move(item));
            return {};
        });
        if (s) out = std::move(items);
        return s;
    };
    c.write = [element](Writer& w, const std::vector<V>& v) {
        w.begin_array();
        for (const auto& item : v) element.write(w, item);
        w.end_array();
    };
    return c;
}

// An enumeration of unit variants, each with its JSON name (case-sensitive):
// "unknown variant `week`, expected `month` or `day`".
template <typename E>
Codec<E> variants(std::initializer_list<std::pair<std::string, E>> list) {
    auto table = std::make_shared<std::vector<std::pair<std::string, E>>>(list);
    auto names = std::make_shared<std::vector<std::string>>();
    for (const auto& [name, value] : *table) names->push_back(name);
    Codec<E> c;
    c.read = [table, names](Reader& r, E& out) -> ReadStatus {
        std::size_t index = 0;
        if (auto s = detail::read_variant(r, *names, index); !s) return s;
        out = (*table)[index].second;
        return {};
    };
    c.write = [table](Writer& w, const E& v) {
        for (const auto& [name, value] : *table) {
            if (value == v) {
                w.string(name);
                return;
            }
        }
        w.fail("unknown enumeration value");
    };
    return c;
}

// The codec a field of type V gets when none is named.
template <typename V>
Codec<V> default_codec() {
    if constexpr (std::is_same_v<V, std::string>) return text_codec();
    else if constexpr (std::is_same_v<V, std::filesystem::path>) return path_codec();
    else if constexpr (std::is_same_v<V, bool>) return bool_codec();
    else if constexpr (std::is_unsigned_v<V>) return unsigned_codec<V>();
    else if constexpr (detail::is_optional<V>::value) return optional_of(default_codec<typename V::value_type>());
    else static_assert(detail::always_false<V>, "name a codec for this field type");
}

// ---- Records ---------------------------------------------------------------

template <typename T>
struct Field {
    std::string name;
    Presence presence = Presence::Required;
    std::function<ReadStatus(Reader&, T&)> read;
    std::function<void(Writer&, const T&)> write;
    std::function<bool(const T&)> absent;  // empty: always written
};

// Marks a field that may be left out; the record's own initial value stays.
struct HasDefault {};
inline constexpr HasDefault has_default{};

template <typename T, typename M>
Field<T> field(std::string name, M T::*member, Codec<M> codec) {
    Field<T> f;
    f.name = std::move(name);
    f.presence = codec.optional ? Presence::Optional : Presence::Required;
    f.read = [member, read = codec.read](Reader& r, T& object) { return read(r, object.*member); };
    f.write = [member, write = codec.write](Writer& w, const T& object) { write(w, object.*member); };
    if (codec.absent) f.absent = [member, absent = codec.absent](const T& object) { return absent(object.*member); };
    return f;
}

template <typename T, typename M>
Field<T> field(std::string name, M T::*member) {
    return field(std::move(name), member, default_codec<M>());
}

template <typename T, typename M>
Field<T> field(std::string name, M T::*member, Codec<M> codec, HasDefault) {
    Field<T> f = field(std::move(name), member, std::move(codec));
    f.presence = Presence::Defaulted;
    return f;
}

template <typename T, typename M>
Field<T> field(std::string name, M T::*member, HasDefault tag) {
    return field(std::move(name), member, default_codec<M>(), tag);
}

// A record named `name` ("expected struct Config"), written as an object with
// its fields in the given order.
template <typename T>
Codec<T> record(std::string name, std::vector<Field<T>> fields) {
    static_assert(std::is_default_constructible_v<T>);
    auto shape = std::make_shared<detail::RecordShape>();
    shape->name = "struct " + name;
    for (const auto& f : fields) {
        shape->fields.push_back(detail::FieldShape{
            f.name, f.presence, [read = f.read](Reader& r, void* object) { return read(r, *static_cast<T*>(object)); }});
    }
    auto writers = std::make_shared<std::vector<Field<T>>>(std::move(fields));
    Codec<T> c;
    c.read = [shape](Reader& r, T& out) -> ReadStatus {
        T fresh{};
        if (auto s = detail::read_record(r, *shape, &fresh); !s) return s;
        out = std::move(fresh);
        return {};
    };
    c.write = [writers](Writer& w, const T& value) {
        w.begin_object();
        for (const auto& f : *writers) {
            if (f.absent && f.absent(value)) continue;
            w.key(f.name);
            f.write(w, value);
        }
        w.end_object();
    };
    return c;
}

// ---- Whole documents -------------------------------------------------------

// Reads `bytes` as exactly one value of the codec's type.
template <typename V>
std::expected<V, ReadError> parse(std::string_view bytes, const Codec<V>& codec) {
    V value{};
    auto s = detail::parse_whole(bytes, [&](Reader& r) { return codec.read(r, value); });
    if (!s) return std::unexpected(std::move(s.error()));
    return value;
}

// The text of `value`, without a line break at the end; or the message of a
// value that cannot be written.
template <typename V>
std::expected<std::string, std::string> render(const V& value, const Codec<V>& codec, Style style) {
    Writer w(style);
    codec.write(w, value);
    return std::move(w).finish();
}

// The same into `out`, reusing its memory: a large file saved again and
// again (an index) then does not allocate and fill fresh memory each time.
// On failure `out` is left empty.
template <typename V>
std::expected<void, std::string> render_into(std::string& out, const V& value, const Codec<V>& codec, Style style) {
    Writer w(style, std::move(out));
    out = std::string();
    codec.write(w, value);
    auto text = std::move(w).finish();
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
}

// Appends `text` as a JSON string literal: quotation mark, backslash and the
// control characters escaped (\b \t \n \f \r, otherwise \u00xx), everything
// else, "/" and non-ASCII included, unchanged.
void append_quoted(std::string& out, std::string_view text);

}  // namespace lumidock::json
