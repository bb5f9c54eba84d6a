#include "store/dates.h"

#include <charconv>

#include "base/text.h"
#include "store/exif.h"

namespace lumidock {
namespace {

bool is_char_boundary(std::string_view text, std::size_t pos) {
    return pos == text.size() || (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80);
}

// A whole decimal field: digits with an optional leading sign ("-" only when
// `allow_minus`), nothing else.
template <typename T>
std::optional<T> parse_field(std::string_view field, bool allow_minus) {
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || (allow_minus && field.front() == '-'))) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty() || field.front() == '+' || field.front() == '-') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    return negative ? static_cast<T>(-value) : value;
}

}  // namespace

std::string_view date_source_name(DateSource source) {
    switch (source) {
        case DateSource::Exif: return "Exif";
        case DateSource::CaptureTime: return "CaptureTime";
        case DateSource::Received: return "Received";
    }
    return "Received";
}

std::optional<CalendarDate> parse_date_prefix(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    const std::string_view t = trim_white_space(valid);
    if (t.size() < 10) return std::nullopt;
    for (const std::size_t boundary : {0u, 4u, 5u, 7u, 8u, 10u})
        if (!is_char_boundary(t, boundary)) return std::nullopt;
    if (t[4] != ':' && t[4] != '-') return std::nullopt;
    if (static_cast<unsigned char>(t[7]) >= 0x80) return std::nullopt;

    const auto year = parse_field<std::int32_t>(t.substr(0, 4), true);
    const auto month = parse_field<unsigned>(t.substr(5, 2), false);
    const auto day = parse_field<unsigned>(t.substr(8, 2), false);
    if (!year || !month || !day) return std::nullopt;
    if (*year < 1900 || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    return CalendarDate{*year, *month, *day};
}

CaptureDate capture_date(const std::filesystem::path& file, std::optional<std::string_view> capture_time,
                         const CalendarDate& fallback) {
    if (const auto exif = read_exif_date(file)) return {*exif, DateSource::Exif};
    if (capture_time) {
        // The day as the phone wrote it: a photo taken at 00:30 in Tokyo belongs
        // to that day, whatever UTC or this PC's zone say.
        if (const auto parsed = parse_rfc3339(*capture_time)) return {parsed->date, DateSource::CaptureTime};
        if (const auto prefix = parse_date_prefix(*capture_time)) return {*prefix, DateSource::CaptureTime};
    }
    return {fallback, DateSource::Received};
}

}  // namespace lumidock
