// Names from phones (file names, album names, device names) turned into names
// on the volume. Whatever the bytes, the result is one plain, non-empty,
// valid UTF-8 path component within its byte limit, with no control or
// reserved character, no reserved device name, and never the temporary
// folder; a name taken already gets an alternative of the same kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "store/names.h"
#include "store/storage.h"

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_reserved_char(char32_t c) {
    return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

bool is_reserved_device(std::string_view name) {
    static constexpr std::string_view reserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    const std::string_view stem = name.substr(0, name.find('.'));
    for (const auto r : reserved)
        if (lumidock::ascii_iequals(stem, r)) return true;
    return false;
}

// What every name that is joined to a folder must be.
void check_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") __builtin_trap();
    const auto chars = lumidock::decode_utf8(name);
    if (!chars) __builtin_trap();
    for (const char32_t c : *chars) {
        if (c == U'/' || c == U'\\' || is_control(c) || is_reserved_char(c)) __builtin_trap();
    }
    if (is_reserved_device(name)) __builtin_trap();
}

void check_file_name(std::string_view text, std::size_t limit) {
    const std::string name = lumidock::sanitize_file_name(text, limit);
    check_plain_name(name);
    if (name != lumidock::kUnnamedFile && name.size() > limit) __builtin_trap();
    // Only a cut may leave a trailing dot or blank, and a cut keeps a full limit's worth but for one character.
    if ((name.back() == '.' || name.back() == ' ') && name.size() + 4 <= limit) __builtin_trap();
    for (const unsigned n : {2u, lumidock::kMaxCollisionNumber}) check_plain_name(lumidock::collision_name(name, n));
}

void check_folder_name(std::string_view text) {
    const std::string name = lumidock::sanitize_folder_name(text);
    check_plain_name(name);
    if (name.size() > lumidock::kFolderNameLimit) __builtin_trap();
    if (lumidock::ascii_iequals(name, lumidock::kTempFolderName) ||
        lumidock::ascii_iequals(name, lumidock::kLegacyTempFolderName))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_file_name(text, lumidock::kFileNameLimit);
    check_file_name(text, 8);
    check_folder_name(text);

    const std::string filtered = lumidock::filter_name_chars(text);
    const auto chars = lumidock::decode_utf8(filtered);
    if (!chars) __builtin_trap();
    for (const char32_t c : *chars)
        if (is_control(c) || is_reserved_char(c)) __builtin_trap();
    return 0;
}
