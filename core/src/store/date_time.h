#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumidock {

// A date as written: dates read from EXIF text are not checked against the
// length of their month, so 30 February can occur.
struct CalendarDate {
    std::int32_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;

    friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};

// "2024-05-17" (year zero-padded to four digits).
std::string format_date(const CalendarDate& date);

// A parsed RFC 3339 date-time, with its fields as written in the text.
struct Rfc3339DateTime {
    CalendarDate date;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t nanosecond = 0;
    std::chrono::minutes utc_offset{0};
    // The same moment on the UTC time line, to the second (the fraction is
    // `nanosecond`). Whole seconds hold every year from 0000 to 9999, where a
    // system_clock time point (nanoseconds) would overflow.
    std::chrono::sys_seconds instant;
};

// Strict RFC 3339 "date-time" (a blank or "t" in place of "T" and "z" for "Z"
// are accepted, as the RFC allows). Dates must exist in the calendar.
std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text);

// "2024-05-17T10:11:12Z", with ".fraction" (nanoseconds, trailing zeros
// removed) only when the time has one. None for a year outside 0 to 9999.
std::optional<std::string> format_rfc3339_utc(std::chrono::system_clock::time_point when);

// The calendar day of `when` in UTC, and in the local time zone (UTC when the
// local offset is unknown).
CalendarDate utc_date(std::chrono::system_clock::time_point when);
CalendarDate local_date(std::chrono::system_clock::time_point when);

}  // namespace lumidock
