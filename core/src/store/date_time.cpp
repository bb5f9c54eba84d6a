#include "store/date_time.h"

#include <fmt/format.h>

#include "platform/local_time.h"

namespace lumidock {
namespace {

namespace chr = std::chrono;

// Reads exactly `digits` ASCII digits at `pos`.
std::optional<unsigned> read_digits(std::string_view text, std::size_t pos, std::size_t digits) {
    if (pos + digits > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

CalendarDate to_calendar_date(chr::sys_days days) {
    const chr::year_month_day ymd{days};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

}  // namespace

std::string format_date(const CalendarDate& date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text) {
    // full-date "T" partial-time time-offset: 2024-05-17T10:11:12.5+02:00
    const auto year = read_digits(text, 0, 4);
    const auto month = read_digits(text, 5, 2);
    const auto day = read_digits(text, 8, 2);
    const auto hour = read_digits(text, 11, 2);
    const auto minute = read_digits(text, 14, 2);
    const auto second = read_digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;

    const chr::year_month_day ymd{chr::year{static_cast<int>(*year)}, chr::month{*month}, chr::day{*day}};
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::uint32_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }

    chr::minutes offset{0};
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const auto off_hour = read_digits(text, pos + 1, 2);
        const auto off_minute = read_digits(text, pos + 4, 2);
        if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) return std::nullopt;
        offset = chr::minutes{*off_hour * 60 + *off_minute};
        if (text[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    Rfc3339DateTime out;
    out.date = {static_cast<std::int32_t>(*year), *month, *day};
    out.hour = *hour;
    out.minute = *minute;
    out.second = *second;
    out.nanosecond = nanos;
    out.utc_offset = offset;
    // A leap second (:60) lands on the first moment of the next minute.
    out.instant = chr::sys_days{ymd} + chr::hours{*hour} + chr::minutes{*minute} + chr::seconds{*second} - offset;
    return out;
}

std::optional<std::string> format_rfc3339_utc(chr::system_clock::time_point when) {
    const auto days = chr::floor<chr::days>(when);
    const chr::year_month_day ymd{days};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return std::nullopt;
    const chr::hh_mm_ss time{chr::duration_cast<chr::nanoseconds>(when - days)};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                                  time.seconds().count());
    if (const auto nanos = time.subseconds().count(); nanos != 0) {
        std::string fraction = fmt::format("{:09}", nanos);
        while (fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

CalendarDate utc_date(chr::system_clock::time_point when) { return to_calendar_date(chr::floor<chr::days>(when)); }

CalendarDate local_date(chr::system_clock::time_point when) {
    const auto offset = platform::local_utc_offset(when);
    return utc_date(offset ? when + *offset : when);
}

}  // namespace lumidock
