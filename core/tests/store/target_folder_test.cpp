#include "store/target_folder.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

TEST(TempFilePath, UploadIdInTheTemporaryFolder) {
    const Storage storage{"/target", FolderLayout::Month};
    EXPECT_EQ(temp_file_path(storage, "0123abcd"), fs::path("/target/.lumidock-tmp/0123abcd"));
}

TEST(WriteProbe, CreatesTheTemporaryFolderAndLeavesNoProbe) {
    TempFolder root;
    const Storage storage{root / "gone" / "target", FolderLayout::Month};  // deleted while running
    ASSERT_TRUE(write_probe(storage));
    EXPECT_TRUE(fs::is_directory(root / "gone/target/.lumidock-tmp"));
    EXPECT_TRUE(fs::is_empty(root / "gone/target/.lumidock-tmp"));
    // Again, with everything in place.
    ASSERT_TRUE(write_probe(storage));
    EXPECT_TRUE(fs::is_empty(root / "gone/target/.lumidock-tmp"));
}

TEST(WriteProbe, TakesOverTheOlderTemporaryFolder) {
    TempFolder target;
    write_file(target / ".mervanto-tmp" / "abc", "partial upload");
    ASSERT_TRUE(write_probe(Storage{target.path(), FolderLayout::Month}));
    EXPECT_FALSE(fs::exists(target / ".mervanto-tmp"));
    EXPECT_EQ(testing::read_file(target / ".lumidock-tmp" / "abc"), "partial upload");
}

TEST(WriteProbe, LeavesTheOlderFolderWhenBothExist) {
    TempFolder target;
    write_file(target / ".mervanto-tmp" / "old", "old");
    write_file(target / ".lumidock-tmp" / "new", "new");
    ASSERT_TRUE(write_probe(Storage{target.path(), FolderLayout::Month}));
    EXPECT_EQ(testing::read_file(target / ".mervanto-tmp" / "old"), "old");
    EXPECT_EQ(testing::read_file(target / ".lumidock-tmp" / "new"), "new");
    EXPECT_FALSE(fs::exists(target / ".lumidock-tmp" / "old"));
}

TEST(WriteProbe, FailuresNameTheTemporaryFolder) {
    struct Case {
        std::string title;
        std::string file;  // a file standing where a folder belongs
        std::string target;
    };
    const Case cases[] = {
        {"temporary folder is a file", "t/.lumidock-tmp", "t"},
        {"target below a file", "t", "t/target"},
        {"temporary folder a link to nowhere", "", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder root;
        if (!c.file.empty()) write_file(root / c.file, "in the way");
        else {
            fs::create_directories(root / c.target);
            fs::create_symlink(root / "nowhere", root / c.target / ".lumidock-tmp");
        }
        const Storage storage{root / c.target, FolderLayout::Month};

        const auto probed = write_probe(storage);
        ASSERT_FALSE(probed);
        EXPECT_TRUE(probed.error().is_target_unavailable());
        const std::string prefix = "target folder not available: " + (root / c.target / ".lumidock-tmp").string() + ": ";
        EXPECT_TRUE(format_storage_error(probed.error()).starts_with(prefix)) << format_storage_error(probed.error());
        EXPECT_TRUE(format_storage_error(probed.error()).ends_with(")")) << "no OS error text";
    }
}

TEST(TargetFreeSpace, AskedOfTheNearestExistingFolder) {
    TempFolder root;
    struct Case {
        fs::path target;
        fs::path volume_of;
    };
    const Case cases[] = {
        {root.path(), root.path()},
        {root / "not" / "yet" / "there", root.path()},
        {"relative-not-there/x", "."},
    };
    for (const auto& c : cases) {
        const auto expected = platform::volume_free_space(c.volume_of);
        ASSERT_TRUE(expected);
        const auto free = target_free_space(Storage{c.target, FolderLayout::Month});
        ASSERT_TRUE(free) << c.target << ": " << free.error().text();
        // Other processes write meanwhile; the same volume is all that matters.
        const auto diff = *free > *expected ? *free - *expected : *expected - *free;
        EXPECT_LT(diff, 256u * 1024 * 1024) << c.target;
    }
}

}  // namespace
}  // namespace lumidock
