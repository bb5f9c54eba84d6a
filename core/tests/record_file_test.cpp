#include "record_file.h"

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

TEST_F(RecordFileTest, FailedMoveDeletesTheTargetAndMovesAgain) {
    // An empty folder in the file's place refuses the first move, can be
    // deleted, and the second move succeeds.
    const auto file = dir_ / "index.json";
    fs::create_directory(file);
    ASSERT_TRUE(write_atomic(file, "content"));
    EXPECT_EQ(read_file(file), "content");

    // A folder that cannot be deleted: the second move's error is returned
    // and the content stays in the temporary file.
    const auto blocked = dir_ / "blocked.json";
    fs::create_directories(blocked / "inside");
    auto r = write_atomic(blocked, "content");
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(dir_ / "blocked.json.tmp"), "content");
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

TEST_F(RecordFileTest, CreatedFolderIsPrivateToTheUser) {
    auto permissions_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    const auto folder = dir_ / "a" / "Lumidock";
    ASSERT_TRUE(create_private_folder(folder));
    EXPECT_EQ(permissions_of(folder), fs::perms::owner_all);
    // An existing folder is left as it is.
    const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    fs::create_directory(dir_ / "shared");
    fs::permissions(dir_ / "shared", shared);
    ASSERT_TRUE(create_private_folder(dir_ / "shared"));
    EXPECT_EQ(permissions_of(dir_ / "shared"), shared);

    write_file(dir_ / "file", "x");
    EXPECT_FALSE(create_private_folder(dir_ / "file" / "sub"));
}

}  // namespace
