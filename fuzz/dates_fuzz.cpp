// Dates from phones: the capture time of an announcement, read as an RFC 3339
// date-time or by its date prefix, and the folders that a stored file's date
// makes. Every date that is read lies in its ranges, a date-time read is the
// same moment when written in UTC and read again, and the date folders are
// always two plain components.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "store/config.h"
#include "store/date_time.h"
#include "store/dates.h"
#include "store/folders.h"

namespace {

void check_in_ranges(const lumidock::CalendarDate& date) {
    if (date.year < 0 || date.year > 9999 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31)
        __builtin_trap();
}

void check_folders(const lumidock::CalendarDate& date) {
    for (const auto layout : {lumidock::FolderLayout::Month, lumidock::FolderLayout::Day}) {
        const std::filesystem::path folders = lumidock::date_folders(layout, date);
        std::size_t parts = 0;
        for (const auto& part : folders) {
            const std::string& name = part.native();
            if (name.empty() || name.find_first_not_of("0123456789-") != std::string::npos) __builtin_trap();
            ++parts;
        }
        if (parts != 2) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto prefix = lumidock::parse_date_prefix(text);
    if (prefix) {
        check_in_ranges(*prefix);
        if (prefix->year < 1900) __builtin_trap();
    }

    const auto moment = lumidock::parse_rfc3339(text);
    if (moment) {
        check_in_ranges(moment->date);
        if (moment->hour > 23 || moment->minute > 59 || moment->second > 60 || moment->nanosecond > 999'999'999)
            __builtin_trap();
        // Back on the text's own offset, the moment falls on the date as written.
        const auto local = std::chrono::floor<std::chrono::days>(moment->instant + moment->utc_offset);
        const std::chrono::year_month_day day{local};
        const lumidock::CalendarDate written{static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                                             static_cast<unsigned>(day.day())};
        if (moment->second != 60 && written != moment->date) __builtin_trap();
        // Within the range of the system clock, writing it in UTC and reading it again gives the same moment.
        constexpr auto kClockRange = std::chrono::hours{24 * 365 * 250};
        if (std::chrono::abs(moment->instant.time_since_epoch()) < kClockRange) {
            const auto at = std::chrono::system_clock::time_point{moment->instant.time_since_epoch()} +
                            std::chrono::nanoseconds{moment->nanosecond};
            const auto utc = lumidock::format_rfc3339_utc(at);
            if (!utc) __builtin_trap();
            const auto again = lumidock::parse_rfc3339(*utc);
            if (!again || again->instant != moment->instant || again->nanosecond != moment->nanosecond)
                __builtin_trap();
        }
    }

    // The file does not exist, so the date comes from the text or the fallback.
    const lumidock::CalendarDate fallback{2020, 1, 2};
    const auto dated = lumidock::capture_date("/nonexistent/lumidock-fuzz", text, fallback);
    check_in_ranges(dated.date);
    check_folders(dated.date);
    const bool from_text = moment || prefix;
    if (from_text != (dated.source == lumidock::DateSource::CaptureTime)) __builtin_trap();
    if (!from_text && dated.date != fallback) __builtin_trap();
    if (moment && dated.date != moment->date) __builtin_trap();
    return 0;
}
