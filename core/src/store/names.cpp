/*
 * Turns text sent by phones into names for files and folders, and builds numbered alternatives for
 * names already taken. The filters repair invalid UTF-8 first and then judge whole code points
 * rather than bytes. Folder names collapse their white space and then go through the file name
 * rules, so a change to those rules affects both. The functions keep no state between calls.
 */
#include "store/names.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "store/storage.h"

namespace lumidock {
namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden(char32_t c) {
    switch (c) {
        case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
            return true;
        default:
            return false;
    }
}

// Compares only the part before the first dot, ignoring ASCII case: "nul.tar.gz" is reserved
// through "nul", while "CONSOLE" is not.
bool is_reserved_stem(std::string_view name) {
    const std::string_view stem = name.substr(0, name.find('.'));
    for (const auto reserved : kReservedNames)
        if (ascii_iequals(stem, reserved)) return true;
    return false;
}

// Largest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[end]` is the first byte cut off; while it is a continuation byte, the cut would split
    // a character. "aä" (61 C3 A4) with limit 2 steps back from A4 to C3 and keeps "a".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string drop_bidi_controls(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    const std::u32string chars = decode_utf8(valid).value_or(std::u32string{});
    std::string out;
    out.reserve(valid.size());
    for (const char32_t c : chars)
        if (!is_bidi_control(c)) append_utf8(out, c);
    return out;
}

std::string filter_name_chars(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    const std::u32string chars = decode_utf8(valid).value_or(std::u32string{});
    std::string out;
    out.reserve(valid.size());
    for (const char32_t c : chars) {
        if (is_control(c) || is_bidi_control(c)) continue;
        append_utf8(out, is_forbidden(c) ? U'_' : c);
    }
    return out;
}

std::string sanitize_file_name(std::string_view text, std::size_t limit) {
    // Runs before the filter, which lets slashes through: "a/b\c.jpg" becomes "c.jpg", and text
    // ending in a slash ends up as `kUnnamedFile`.
    if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text.remove_prefix(slash + 1);
    const std::string filtered = filter_name_chars(text);
    std::string_view name = trim_white_space(filtered);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    if (name.empty()) return std::string(kUnnamedFile);

    std::string result;
    // Prefixed before the cut, so the limit covers the underscore too.
    if (is_reserved_stem(name)) result = "_";
    result += name;
    return std::string(cut_at_char_boundary(result, limit));
}

std::string sanitize_folder_name(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    const std::u32string chars = decode_utf8(valid).value_or(std::u32string{});
    std::string words;
    bool pending_blank = false;
    for (const char32_t c : chars) {
        if (is_unicode_white_space(c)) {
            // Remembers the blank instead of writing it, so leading and trailing runs leave
            // nothing behind.
            pending_blank = !words.empty();
            continue;
        }
        if (pending_blank) words += ' ';
        pending_blank = false;
        append_utf8(words, c);
    }

    std::string name = sanitize_file_name(words, kFolderNameLimit);
    if (name == kUnnamedFile) return std::string(kUnnamedFolder);
    // A device named like the temporary folder would otherwise share it.
    for (const auto temp : {kTempFolderName, kLegacyTempFolderName})
        if (ascii_iequals(name, temp)) return "_" + name;
    return name;
}

// Splits at the last dot, so "a.tar.gz" gives "a.tar (2).gz". The result is not cut again: a
// 200-byte name grows to 204 bytes with " (2)".
std::string collision_name(std::string_view name, unsigned n) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + " (" + std::to_string(n) + ")";
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

}  // namespace lumidock
