#include "store/dates.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/exif.h"
#include "temp_folder.h"

namespace lumidock {

void PrintTo(const CalendarDate& date, std::ostream* os) { *os << format_date(date); }

namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(ParseDatePrefix, Table) {
    struct Case {
        std::string text;
        std::optional<CalendarDate> expected;
    };
    const Case cases[] = {
        {"2024:05:17 10:11:12", CalendarDate{2024, 5, 17}},
        {"2024-05-17", CalendarDate{2024, 5, 17}},
        {"2024-05-17T10:11:12+02:00", CalendarDate{2024, 5, 17}},
        {"2024-05-17 10:11", CalendarDate{2024, 5, 17}},
        {" 2024:01:05", CalendarDate{2024, 1, 5}},
        {"\xE3\x80\x80" "2024:01:05\t", CalendarDate{2024, 1, 5}},
        {"2024:05-17", CalendarDate{2024, 5, 17}},        // the separator at byte 7 is not looked at
        {"2024-05x17", CalendarDate{2024, 5, 17}},
        {"2023-02-30", CalendarDate{2023, 2, 30}},        // not checked against the month's length
        {"2024-+5-+7", CalendarDate{2024, 5, 7}},
        {"9999-12-31", CalendarDate{9999, 12, 31}},
        {"1900-01-01", CalendarDate{1900, 1, 1}},
        {"2024/05/17", std::nullopt},
        {"2024-5-17", std::nullopt},
        {"1899-12-31", std::nullopt},
        {"+202-05-17", std::nullopt},
        {"-202-05-17", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"2024-13-10", std::nullopt},
        {"2024-12-00", std::nullopt},
        {"2024-12-32", std::nullopt},
        {"2024-1a-10", std::nullopt},
        {"2024-05-1", std::nullopt},
        {"2024-05-\xC3\xA4", std::nullopt},               // a slice that ends inside a character
        {"2024-05\xC3\xA4" "17", std::nullopt},            // byte 7 must be a one-byte character
        {"2024-05-17\xFF", CalendarDate{2024, 5, 17}},     // what follows the day is ignored
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_date_prefix(c.text), c.expected) << c.text;
}

// Copies a fixture under a name without extension, as a file in the upload
// area has, so the reader has to recognise the format by content.
fs::path copy_without_extension(const TempFolder& folder, const std::string& fixture) {
    std::string name = fixture;
    std::replace(name.begin(), name.end(), '.', '_');
    const fs::path copy = folder / name;
    fs::copy_file(fs::path(LUMIDOCK_TEST_FIXTURES) / fixture, copy);
    return copy;
}

TEST(ReadExifDate, FixturesByContent) {
    TempFolder folder;
    struct Case {
        std::string fixture;
        std::optional<CalendarDate> expected;
    };
    const Case cases[] = {
        {"exif-date.jpg", CalendarDate{2021, 6, 15}},          // DateTimeOriginal wins over DateTime
        {"exif-datetime-only.jpg", CalendarDate{2019, 11, 3}},
        {"exif-date.png", CalendarDate{2020, 2, 29}},
        {"exif-date.webp", CalendarDate{2018, 12, 31}},
        // One HEIF with the EXIF item's position as a base offset, then as an
        // extent offset; then one whose EXIF exiftool added ("Exif\0\0" first).
        {"exif-date.heic", CalendarDate{2023, 7, 7}},
        {"exif-date-extent-offset.heic", CalendarDate{2023, 7, 7}},
        {"exif-date-exiftool.heic", CalendarDate{2022, 3, 4}},
        {"no-exif.jpg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_exif_date(copy_without_extension(folder, c.fixture)), c.expected) << c.fixture;
}

TEST(ReadExifDate, UnreadableOrForeignInputGivesNone) {
    TempFolder folder;
    testing::write_file(folder / "text", "2024:05:17 10:11:12 is not an image");
    testing::write_file(folder / "empty", "");
    const std::string jpeg = testing::read_file(fs::path(LUMIDOCK_TEST_FIXTURES) / "exif-date.jpg");
    testing::write_file(folder / "truncated", jpeg.substr(0, 40));
    fs::create_directory(folder / "folder");
    // HEIF: cut off inside its media data; an EXIF item whose header offset
    // points past its end.
    std::string heif = testing::read_file(fs::path(LUMIDOCK_TEST_FIXTURES) / "exif-date.heic");
    testing::write_file(folder / "truncated-heif", heif.substr(0, 0x1c0));
    const std::size_t exif_item = heif.find(std::string("\0\0\0\0MM\0*", 8));
    ASSERT_NE(exif_item, std::string::npos);
    heif.replace(exif_item, 4, "\xff\xff\xff\xf0");
    testing::write_file(folder / "bad-exif-offset", heif);

    for (const char* name : {"text", "empty", "truncated", "folder", "missing", "truncated-heif", "bad-exif-offset"})
        EXPECT_EQ(read_exif_date(folder / name), std::nullopt) << name;
}

TEST(CaptureDate, SourcesInOrder) {
    TempFolder folder;
    const fs::path with_exif = copy_without_extension(folder, "exif-date.jpg");
    const fs::path without_exif = copy_without_extension(folder, "no-exif.jpg");
    const CalendarDate fallback{2030, 1, 2};

    struct Case {
        fs::path file;
        std::optional<std::string> capture_time;
        CaptureDate expected;
    };
    const Case cases[] = {
        {with_exif, "2024-12-31T23:59:59-08:00", {{2021, 6, 15}, DateSource::Exif}},
        {without_exif, "2024-12-31T23:59:59-08:00", {{2024, 12, 31}, DateSource::CaptureTime}},
        // The day as written in the text's own offset, not converted.
        {without_exif, "2024-03-01T00:30:00+09:00", {{2024, 3, 1}, DateSource::CaptureTime}},
        {without_exif, "1850-07-01T12:00:00Z", {{1850, 7, 1}, DateSource::CaptureTime}},
        {without_exif, "2024:05:17 10:11:12", {{2024, 5, 17}, DateSource::CaptureTime}},
        {without_exif, "2023-02-30T10:00:00Z", {{2023, 2, 30}, DateSource::CaptureTime}},
        {without_exif, "garbage", {fallback, DateSource::Received}},
        {without_exif, "", {fallback, DateSource::Received}},
        {without_exif, std::nullopt, {fallback, DateSource::Received}},
        {folder / "missing", std::nullopt, {fallback, DateSource::Received}},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> capture_time =
            c.capture_time ? std::optional<std::string_view>(*c.capture_time) : std::nullopt;
        const CaptureDate got = capture_date(c.file, capture_time, fallback);
        EXPECT_EQ(got.date, c.expected.date) << c.capture_time.value_or("(none)");
        EXPECT_EQ(got.source, c.expected.source) << c.capture_time.value_or("(none)");
    }
}

TEST(DateSource, TextForms) {
    EXPECT_EQ(date_source_name(DateSource::Exif), "Exif");
    EXPECT_EQ(date_source_name(DateSource::CaptureTime), "CaptureTime");
    EXPECT_EQ(date_source_name(DateSource::Received), "Received");
}

}  // namespace
}  // namespace lumidock
