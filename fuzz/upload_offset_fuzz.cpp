// The "upload-offset" header of PATCH "/uploads/{upload_id}", checked against
// a second, plain reading of the same rule: visible ASCII and tabs only,
// blanks around the number ignored, one optional "+", then decimal digits
// within 64 bits. The two must agree on every input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/handlers/chunk.h"

namespace {

std::optional<std::uint64_t> reference_reading(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    if (lumidock::parse_upload_offset(value) != reference_reading(value)) __builtin_trap();
    if (lumidock::parse_upload_offset(std::nullopt)) __builtin_trap();
    const unsigned percent = lumidock::progress_percent(reference_reading(value).value_or(size), size);
    if (percent > 100) __builtin_trap();
    return 0;
}
