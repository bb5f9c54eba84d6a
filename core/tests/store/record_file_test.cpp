#include "store/record_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace lumidock;
using lumidock::testing::read_file;
using lumidock::testing::write_file;

namespace {

class RecordFileTest : public ::testing::Test {
protected:

    lumidock::testing::TempFolder temp_;
    fs::path dir_ = temp_.path();
};

TEST_F(RecordFileTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
    const auto file = dir_ / "config.json";
    ASSERT_TRUE(write_atomic(file, "first"));
    EXPECT_EQ(read_file(file), "first");
    ASSERT_TRUE(write_atomic(file, "second, longer"));
    EXPECT_EQ(read_file(file), "second, longer");
    ASSERT_TRUE(write_atomic(file, ""));
    EXPECT_EQ(read_file(file), "");
    EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(RecordFileTest, StaleTemporaryFileIsOverwrittenNotAppendedTo) {
    const auto file = dir_ / "config.json";
    write_file(file, "old");
    write_file(dir_ / "config.json.tmp", "a much longer stale leftover of an earlier failed write");
    ASSERT_TRUE(write_atomic(file, "new"));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(RecordFileTest, FailedTemporaryWriteLeavesTheOldFileUntouched) {
    const auto file = dir_ / "sessions.json";
    write_file(file, "old");
    // A folder in the temporary file's place cannot be opened for writing.
    fs::create_directory(dir_ / "sessions.json.tmp");
    auto r = write_atomic(file, "new");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_invalid_data());
    EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(file), "old");
}

TEST_F(RecordFileTest, FailedMoveDeletesOnlyAFileAndMovesAgain) {
    // Only a file that stands in the move's way is deleted before a second
    // move; a folder in the file's place never is, not even an empty one:
    // the move's error is returned and the content stays in the temporary
    // file. (A drive that fails the move leaves the old file too:
    // tests/e2e/test_failing_sync.py.)
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty folder" : "folder with content");
        const auto file = dir_ / (empty ? "index.json" : "blocked.json");
        fs::create_directories(empty ? file : file / "inside");
        auto r = write_atomic(file, "content");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
        EXPECT_TRUE(fs::is_directory(file));
        EXPECT_EQ(read_file(fs::path(file.native() + ".tmp")), "content");
    }
}

TEST_F(RecordFileTest, FailedFolderSyncAfterTheMoveIsNoFailedWrite) {
    // A folder that may be written and entered but not read: the temporary
    // file is written and moved, but the folder cannot be opened for its
    // sync. The new content is in place, so the write succeeds. Root reads
    // any folder, so the write runs as another user then.
    const auto folder = dir_ / "no-read";
    fs::create_directory(folder);
    write_file(folder / "paired_devices.json", "old");
    const bool as_root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (as_root) {
        // The test's own folder is private; the other user must pass it.
        fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown((folder / "paired_devices.json").c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_EXIT(
        {
            if (as_root && (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)) {
                std::_Exit(3);
            }
            std::_Exit(write_atomic(folder / "paired_devices.json", "new") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(read_file(folder / "paired_devices.json"), "new");
}

TEST_F(RecordFileTest, MissingFileOrFolderIsAbsentButAFileOnThePathIsAnError) {
    auto missing = read_file_if_exists(dir_ / "nothing.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    auto missing_folder = read_file_if_exists(dir_ / "no" / "such" / "config.json");
    ASSERT_TRUE(missing_folder);
    EXPECT_FALSE(missing_folder->has_value());

    write_file(dir_ / "plain", "x");
    auto not_a_folder = read_file_if_exists(dir_ / "plain" / "config.json");
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().text(), "Not a directory (os error 20)");

    fs::create_directory(dir_ / "folder.json");
    auto folder = read_file_if_exists(dir_ / "folder.json");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");

    const std::string big(100000, 'x');
    write_file(dir_ / "big.json", big);
    auto content = read_file_if_exists(dir_ / "big.json");
    ASSERT_TRUE(content && content->has_value());
    EXPECT_EQ(**content, big);
}

TEST_F(RecordFileTest, WrittenFileIsPrivateToTheUserWhateverTheUmask) {
    auto permissions_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    const mode_t saved = ::umask(022);
    // A new record, a record left readable by an earlier version, and a
    // leftover temporary file readable by all.
    ASSERT_TRUE(write_atomic(dir_ / "config.json", "{}"));
    write_file(dir_ / "paired_devices.json", "old");
    fs::permissions(dir_ / "paired_devices.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                      fs::perms::others_read);
    ASSERT_TRUE(write_atomic(dir_ / "paired_devices.json", "new"));
    write_file(dir_ / "sessions.json.tmp", "stale");
    fs::permissions(dir_ / "sessions.json.tmp", fs::perms::all);
    ASSERT_TRUE(write_record_file(dir_ / "sessions.json", std::string("x"), json::text_codec(), json::Style::Compact));
    ::umask(saved);
    for (const char* name : {"config.json", "paired_devices.json", "sessions.json"}) {
        EXPECT_EQ(permissions_of(dir_ / name), fs::perms::owner_read | fs::perms::owner_write) << name;
    }
    EXPECT_EQ(read_file(dir_ / "paired_devices.json"), "new");
}

TEST_F(RecordFileTest, CreatedFolderIsPrivateToTheUser) {
    auto permissions_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    // Every level created, not only the last: the data directory is
    // created on the way to its "index" folder.
    const auto folder = dir_ / "a" / "Lumidock" / "index";
    ASSERT_TRUE(create_private_folder(folder));
    for (const auto& level : {dir_ / "a", dir_ / "a" / "Lumidock", folder}) {
        EXPECT_EQ(permissions_of(level), fs::perms::owner_all) << level;
    }
    ASSERT_TRUE(write_record_file(dir_ / "b" / "Lumidock" / "index" / "fp.json", std::string("x"),
                                  json::text_codec(), json::Style::Compact));
    for (const auto& level : {dir_ / "b", dir_ / "b" / "Lumidock", dir_ / "b" / "Lumidock" / "index"}) {
        EXPECT_EQ(permissions_of(level), fs::perms::owner_all) << level;
    }
    // An existing folder of this user's, made with the default mode, is
    // closed; one of another owner, and the folder a link points to, are left
    // as they are.
    const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
    fs::create_directory(dir_ / "shared");
    fs::permissions(dir_ / "shared", shared);
    ASSERT_TRUE(create_private_folder(dir_ / "shared"));
    EXPECT_EQ(permissions_of(dir_ / "shared"), fs::perms::owner_all);
    fs::create_directory(dir_ / "linked");
    fs::permissions(dir_ / "linked", shared);
    fs::create_directory_symlink(dir_ / "linked", dir_ / "link");
    ASSERT_TRUE(create_private_folder(dir_ / "link"));
    EXPECT_EQ(permissions_of(dir_ / "linked"), shared);
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        fs::create_directory(dir_ / "theirs");
        fs::permissions(dir_ / "theirs", shared);
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kNobody, kNobody), 0);
        ASSERT_TRUE(create_private_folder(dir_ / "theirs"));
        EXPECT_EQ(permissions_of(dir_ / "theirs"), shared);
    }

    write_file(dir_ / "file", "x");
    EXPECT_FALSE(create_private_folder(dir_ / "file" / "sub"));
}

}  // namespace
