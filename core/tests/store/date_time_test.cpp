#include "store/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumidock {

void PrintTo(const CalendarDate& date, std::ostream* os) { *os << format_date(date); }

namespace {

namespace chr = std::chrono;

TEST(ParseRfc3339, AcceptsValidDateTimes) {
    struct Case {
        std::string text;
        CalendarDate date;
        chr::minutes offset;
        std::int64_t unix_seconds;
        std::uint32_t nanosecond;
    };
    const Case cases[] = {
        {"2024-03-01T00:30:00+09:00", {2024, 3, 1}, chr::minutes{540}, 1709220600, 0},
        {"2024-12-31T23:59:59-08:00", {2024, 12, 31}, chr::minutes{-480}, 1735718399, 0},
        {"2024-05-17T10:11:12Z", {2024, 5, 17}, chr::minutes{0}, 1715940672, 0},
        {"2024-05-17t10:11:12.25z", {2024, 5, 17}, chr::minutes{0}, 1715940672, 250'000'000},
        {"2024-05-17 10:11:12.123456789+00:00", {2024, 5, 17}, chr::minutes{0}, 1715940672, 123'456'789},
        {"2024-02-29T00:00:00-00:30", {2024, 2, 29}, chr::minutes{-30}, 1709166600, 0},
        {"1850-07-01T12:00:00Z", {1850, 7, 1}, chr::minutes{0}, -3771144000, 0},
        {"2016-12-31T23:59:60Z", {2016, 12, 31}, chr::minutes{0}, 1483228800, 0},
        // Far beyond the range of nanosecond time points.
        {"9999-12-31T23:59:59.999999999-23:59", {9999, 12, 31}, chr::minutes{-1439}, 253402387139, 999'999'999},
        {"0000-01-01T00:00:00+23:59", {0, 1, 1}, chr::minutes{1439}, -62167305540, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->date, c.date) << c.text;
        EXPECT_EQ(parsed->utc_offset, c.offset) << c.text;
        EXPECT_EQ(chr::floor<chr::seconds>(parsed->instant).time_since_epoch().count(), c.unix_seconds) << c.text;
        EXPECT_EQ(parsed->nanosecond, c.nanosecond) << c.text;
    }
}

TEST(ParseRfc3339, RejectsMalformedOrImpossibleDates) {
    for (const char* text : {
             "", "garbage", "2024-05-17", "2024-05-17T10:11:12", "2024-05-17T10:11Z", "2023-02-29T00:00:00Z",
             "2024-04-31T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-17T24:00:00Z", "2024-05-17T10:60:00Z",
             "2024-05-17T10:11:12+0200", "2024-05-17T10:11:12+24:00", "2024-05-17T10:11:12.Z",
             "2024-05-17T10:11:12Zjunk", "2024-05-17X10:11:12Z", "2024:05:17 10:11:12", "+2024-05-17T10:11:12Z",
         }) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
}

TEST(FormatRfc3339Utc, FractionOnlyWhenPresent) {
    const auto at = [](std::int64_t seconds, std::int64_t nanos = 0) {
        return chr::system_clock::time_point{chr::duration_cast<chr::system_clock::duration>(chr::seconds{seconds} + chr::nanoseconds{nanos})};
    };
    EXPECT_EQ(format_rfc3339_utc(at(1715940672)), "2024-05-17T10:11:12Z");
    EXPECT_EQ(format_rfc3339_utc(at(1715940672, 120'000'000)), "2024-05-17T10:11:12.12Z");
    EXPECT_EQ(format_rfc3339_utc(at(1715940672, 100)), "2024-05-17T10:11:12.0000001Z");
    EXPECT_EQ(format_rfc3339_utc(at(0)), "1970-01-01T00:00:00Z");
}

TEST(CalendarDays, UtcAndLocal) {
    const chr::system_clock::time_point late_evening_utc{chr::seconds{1735689000}};  // 2024-12-31T23:50:00Z
    EXPECT_EQ(utc_date(late_evening_utc), (CalendarDate{2024, 12, 31}));
    EXPECT_EQ(format_date({2024, 3, 7}), "2024-03-07");

    // The process's zone decides the local day; set one east of UTC.
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    EXPECT_EQ(local_date(late_evening_utc), (CalendarDate{2025, 1, 1}));
    if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace lumidock
