#include "store/folders.h"

#include <gtest/gtest.h>

namespace lumidock {
namespace {

namespace fs = std::filesystem;

TEST(DateFolders, MonthAndDayLayouts) {
    struct Case {
        FolderLayout layout;
        CalendarDate date;
        fs::path expected;
    };
    const Case cases[] = {
        {FolderLayout::Month, {2024, 3, 7}, "2024/2024-03"},
        {FolderLayout::Day, {2024, 3, 7}, "2024/2024-03-07"},
        {FolderLayout::Day, {2023, 2, 30}, "2023/2023-02-30"},
        {FolderLayout::Month, {850, 12, 1}, "0850/0850-12"},
    };
    for (const auto& c : cases) EXPECT_EQ(date_folders(c.layout, c.date), c.expected) << c.expected;
}

TEST(DeviceAlbumDir, AlbumFolderOnlyWhenItNamesSomething) {
    const fs::path target = "/target";
    struct Case {
        std::optional<std::string> album;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/target/Anna's Phone"},
        {"Summer 2024", "/target/Anna's Phone/Summer 2024"},
        {"  Summer \t 2024 ", "/target/Anna's Phone/Summer 2024"},
        {"unnamed", "/target/Anna's Phone"},
        {"Ger\xC3\xA4t", "/target/Anna's Phone"},
        {"   ", "/target/Anna's Phone"},
        {"", "/target/Anna's Phone"},
        {"../../etc", "/target/Anna's Phone/etc"},
        {".lumidock-tmp", "/target/Anna's Phone/_.lumidock-tmp"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> album = c.album ? std::optional<std::string_view>(*c.album) : std::nullopt;
        EXPECT_EQ(device_album_dir(target, "Anna's Phone", album), c.expected) << c.album.value_or("(none)");
    }
}

}  // namespace
}  // namespace lumidock
