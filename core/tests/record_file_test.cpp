#include "record_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace lumidock;

namespace {

class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("record_file_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const fs::path& p, std::string_view text) {
        std::ofstream out(p, std::ios::binary);
        out << text;
    }

    fs::path dir_;
};

TEST_F(RecordFileTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
    const auto file = dir_ / "config.json";
    ASSERT_TRUE(write_atomic(file, "first"));
    EXPECT_EQ(read(file), "first");
    ASSERT_TRUE(write_atomic(file, "second, longer"));
    EXPECT_EQ(read(file), "second, longer");
    ASSERT_TRUE(write_atomic(file, ""));
    EXPECT_EQ(read(file), "");
    EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(RecordFileTest, StaleTemporaryFileIsOverwrittenNotAppendedTo) {
    const auto file = dir_ / "config.json";
    write(file, "old");
    write(dir_ / "config.json.tmp", "a much longer stale leftover of an earlier failed write");
    ASSERT_TRUE(write_atomic(file, "new"));
    EXPECT_EQ(read(file), "new");
    EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(RecordFileTest, FailedTemporaryWriteLeavesTheOldFileUntouched) {
    const auto file = dir_ / "sessions.json";
    write(file, "old");
    // A folder in the temporary file's place cannot be opened for writing.
    fs::create_directory(dir_ / "sessions.json.tmp");
    auto r = write_atomic(file, "new");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_invalid_data());
    EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(read(file), "old");
}

TEST_F(RecordFileTest, FailedMoveDeletesTheTargetAndMovesAgain) {
    // An empty folder in the file's place refuses the first move, can be
    // deleted, and the second move succeeds.
    const auto file = dir_ / "index.json";
    fs::create_directory(file);
    ASSERT_TRUE(write_atomic(file, "content"));
    EXPECT_EQ(read(file), "content");

    // A folder that cannot be deleted: the second move's error is returned
    // and the content stays in the temporary file.
    const auto blocked = dir_ / "blocked.json";
    fs::create_directories(blocked / "inside");
    auto r = write_atomic(blocked, "content");
    ASSERT_FALSE(r);
    EXPECT_EQ(read(dir_ / "blocked.json.tmp"), "content");
}

TEST_F(RecordFileTest, MissingFileOrFolderIsAbsentButAFileOnThePathIsAnError) {
    auto missing = read_file_if_exists(dir_ / "nothing.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    auto missing_folder = read_file_if_exists(dir_ / "no" / "such" / "config.json");
    ASSERT_TRUE(missing_folder);
    EXPECT_FALSE(missing_folder->has_value());

    write(dir_ / "plain", "x");
    auto not_a_folder = read_file_if_exists(dir_ / "plain" / "config.json");
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().text(), "Not a directory (os error 20)");

    fs::create_directory(dir_ / "folder.json");
    auto folder = read_file_if_exists(dir_ / "folder.json");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");

    const std::string big(100000, 'x');
    write(dir_ / "big.json", big);
    auto content = read_file_if_exists(dir_ / "big.json");
    ASSERT_TRUE(content && content->has_value());
    EXPECT_EQ(**content, big);
}

TEST_F(RecordFileTest, CreatedFolderIsPrivateToTheUser) {
    const auto folder = dir_ / "a" / "Lumidock";
    ASSERT_TRUE(create_private_folder(folder));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing folder is left as it is.
    fs::create_directory(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(create_private_folder(dir_ / "shared"));
    ASSERT_EQ(::stat((dir_ / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    write(dir_ / "file", "x");
    EXPECT_FALSE(create_private_folder(dir_ / "file" / "sub"));
}

}  // namespace
