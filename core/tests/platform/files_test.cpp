#include "platform/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

TEST(CreateFoldersDurably, MakesEveryMissingLevelAndStopsAtTheFirstFault) {
    struct Case {
        std::string title;
        std::string existing_folder;  // made before, when not empty
        std::string file_in_the_way;  // a file standing where a level belongs
        std::string wanted;
        std::string failing_level;  // empty: success
    };
    const std::vector<Case> cases = {
        {"nothing there", "", "", "a/b/c/d", ""},
        {"some levels there", "a/b", "", "a/b/c/d", ""},
        {"all there", "a/b/c/d", "", "a/b/c/d", ""},
        {"a file as the deepest level", "a/b/c", "a/b/c/d", "a/b/c/d", "a/b/c/d"},
        {"a file on the way", "", "a/b", "a/b/c/d", "a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder root;
        if (!c.existing_folder.empty()) fs::create_directories(root / c.existing_folder);
        if (!c.file_in_the_way.empty()) {
            fs::create_directories((root / c.file_in_the_way).parent_path());
            write_file(root / c.file_in_the_way, "in the way");
        }
        const auto made = platform::create_folders_durably(root / c.wanted, 0750);
        if (c.failing_level.empty()) {
            ASSERT_TRUE(made) << made.error().text();
            EXPECT_TRUE(fs::is_directory(root / c.wanted));
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().path(), root / c.failing_level);
            EXPECT_EQ(made.error().code(), std::errc::not_a_directory);
            std::error_code ec;
            EXPECT_FALSE(fs::is_directory(root / c.wanted, ec));
        }
    }
}

TEST(CreateFoldersDurably, NewLevelsGetTheModeLessTheUmask) {
    TempFolder root;
    const mode_t saved = ::umask(027);
    const auto made = platform::create_folders_durably(root / "x" / "y", 0777);
    ::umask(saved);
    ASSERT_TRUE(made) << made.error().text();
    for (const auto& level : {root / "x", root / "x" / "y"}) {
        EXPECT_EQ(fs::status(level).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
            << level;
    }
}

}  // namespace
}  // namespace lumidock
