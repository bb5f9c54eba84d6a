#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "store/date_time.h"

namespace lumidock {

// Where a stored file's date came from, most trusted first.
enum class DateSource { Exif, CaptureTime, Received };

// "Exif", "CaptureTime" or "Received": the form written to the log.
std::string_view date_source_name(DateSource source);

// Reads the date at the start of an EXIF ("2024:05:17 10:11:12") or ISO
// ("2024-05-17...") text: year of four digits from 1900, month 1 to 12, day 1
// to 31 (not checked against the month's length). None for anything else.
std::optional<CalendarDate> parse_date_prefix(std::string_view text);

struct CaptureDate {
    CalendarDate date;
    DateSource source = DateSource::Received;
};

// The date a received file is filed under: its EXIF date, else the date of the
// capture time the phone announced (as written, in the text's own offset),
// else `fallback`.
CaptureDate capture_date(const std::filesystem::path& file, std::optional<std::string_view> capture_time,
                         const CalendarDate& fallback);

}  // namespace lumidock
