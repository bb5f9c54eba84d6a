#include "store/target_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_dir_lock_holder.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "store/target_folder_lock.h"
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

// Only a file that is not there while its folder is counts as missing;
// every other failure to look at it is an error, and says what failed.
TEST(TempFileLength, OnlyAFileAbsentFromItsFolderIsMissing) {
    struct Case {
        std::string title;
        std::function<void(const fs::path& target, const fs::path& temp_file)> arrange;
        std::optional<std::uint64_t> length;  // when read
        bool missing = false;
        std::error_code error;  // when failed
        std::string error_path;  // relative to the target folder
    };
    const std::vector<Case> cases = {
        {"present", [](const fs::path&, const fs::path& f) { write_file(f, "12345"); }, 5, false, {}, {}},
        {"empty", [](const fs::path&, const fs::path& f) { write_file(f, ""); }, 0, false, {}, {}},
        {"absent", [](const fs::path&, const fs::path& f) { fs::create_directories(f.parent_path()); }, {}, true, {}, {}},
        {"a folder of its name", [](const fs::path&, const fs::path& f) { fs::create_directories(f); }, {}, true, {}, {}},
        // The drive is away: the target folder's mount point is empty.
        {"no temporary folder", [](const fs::path&, const fs::path&) {}, {}, false,
         std::make_error_code(std::errc::no_such_file_or_directory), ".lumidock-tmp"},
        {"a file where the folder belongs", [](const fs::path& t, const fs::path&) { write_file(t / ".lumidock-tmp", ""); },
         {}, false, std::make_error_code(std::errc::not_a_directory), ".lumidock-tmp/0123456789abcdef0123456789abcdef"},
        // A name that can not be looked up, as a failing drive answers.
        {"a link that loops",
         [](const fs::path&, const fs::path& f) {
             fs::create_directories(f.parent_path());
             fs::create_symlink(f.filename(), f);
         },
         {}, false, std::make_error_code(std::errc::too_many_symbolic_link_levels),
         ".lumidock-tmp/0123456789abcdef0123456789abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder root;
        const fs::path target = root / "target";
        fs::create_directories(target);
        const fs::path temp_file = temp_file_path(Storage{target, FolderLayout::Month}, "0123456789abcdef0123456789abcdef");
        c.arrange(target, temp_file);
        const auto read = read_temp_file_length(temp_file);
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().code(), c.error) << read.error().text();
            EXPECT_EQ(read.error().path(), target / c.error_path);
            EXPECT_FALSE(is_missing_temp_file(read.error(), temp_file));
        } else {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, c.missing ? std::nullopt : c.length);
        }
    }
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

// The temporary folder of an earlier start is still writable, but the
// folder that the device folders go into is not.
TEST(WriteProbe, TheTargetFolderItselfMustTakeNewFolders) {
    TempFolder root;
    const Storage storage{root / "target", FolderLayout::Month};
    ASSERT_TRUE(write_probe(storage));
    ::chmod(storage.target_dir.c_str(), 0555);
    if (::access(storage.target_dir.c_str(), W_OK) == 0) {
        ::chmod(storage.target_dir.c_str(), 0700);
        GTEST_SKIP() << "permissions are not enforced for this user";
    }
    const auto probed = write_probe(storage);
    ::chmod(storage.target_dir.c_str(), 0700);
    ASSERT_FALSE(probed);
    EXPECT_EQ(format_storage_error(probed.error()),
              "target folder not available: " + storage.target_dir.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(probed.error().target_cause(), std::error_code(EACCES, std::system_category()));
    EXPECT_TRUE(fs::is_empty(root / "target" / ".lumidock-tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "target"), fs::directory_iterator()), 1)
        << "only the temporary folder stays";
}

// A drive that is not plugged in: the folder above the target folder is
// missing and cannot be made (procfs takes no new folders, whoever asks),
// or it is closed to this user. Said as missing, not as the parent's fault.
TEST(WriteProbe, AFolderThatIsMissingAndCannotBeMadeIsMissing) {
    TempFolder root;
    fs::create_directories(root / "media");
    ::chmod((root / "media").c_str(), 0555);
    const bool enforced = ::access((root / "media").c_str(), W_OK) != 0;
    const fs::path cases[] = {
        fs::path("/proc") / ("lumidock-no-drive-" + std::to_string(::getpid())) / "photos",
        root / "media" / "drive" / "photos",
    };
    for (const fs::path& target : cases) {
        if (!enforced && target.parent_path().parent_path() == root / "media") continue;
        SCOPED_TRACE(target);
        const auto probed = write_probe(Storage{target, FolderLayout::Month});
        ASSERT_FALSE(probed);
        EXPECT_EQ(format_storage_error(probed.error()),
                  "target folder not available: " + target.string() + ": No such file or directory (os error 2)");
        EXPECT_EQ(probed.error().target_cause(), std::errc::no_such_file_or_directory);
    }
    ::chmod((root / "media").c_str(), 0700);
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

using Kind = TargetFolderLockError::Kind;

std::shared_ptr<void> held_in_child(const Storage& storage, const fs::path& data_dir) {
    auto lock = lock_target_folder(storage, data_dir);
    if (!lock) return nullptr;
    return *lock;
}

// The folder's lock is taken where the uploads' temporary files lie, naming
// this program; a missing target folder is made for it, and a temporary
// folder of an earlier version taken over first.
TEST(TargetFolderLock, TakenInTheTemporaryFolderNamingItsHolder) {
    TempFolder root;
    write_file(root / "old" / ".mervanto-tmp" / "0123456789abcdef0123456789abcdef", "begun before");
    for (const fs::path& target : {root / "not" / "yet", root / "old"}) {
        SCOPED_TRACE(target);
        const Storage storage{target, FolderLayout::Month};
        auto lock = lock_target_folder(storage, root / "data");
        ASSERT_TRUE(lock) << lock.error().text();
        const fs::path lock_file = target / ".lumidock-tmp" / "lumidock.lock";
        const auto holder = read_lock_holder(lock_file);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->program, platform::this_program_name());
        EXPECT_EQ(holder->pid, platform::this_process_id());
    }
    EXPECT_EQ(testing::read_file(root / "old" / ".lumidock-tmp" / "0123456789abcdef0123456789abcdef"), "begun before");
    EXPECT_FALSE(fs::exists(root / "old" / ".mervanto-tmp"));
}

// A restart of the same data directory's service on its folder gets the
// lock it holds; another data directory, in this process or another, is
// refused and told who holds the folder, until the holder lets go.
TEST(TargetFolderLock, OneDataDirectoryPerFolder) {
    TempFolder root;
    const Storage storage{root / "target", FolderLayout::Month};
    {
        auto first = lock_target_folder(storage, root / "a");
        ASSERT_TRUE(first) << first.error().text();
        // The same folder and data directory, written another way.
        auto again = lock_target_folder(Storage{root / "target" / ".." / "target" / "", FolderLayout::Day},
                                        root / "a" / ".");
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, *first);

        auto other = lock_target_folder(storage, root / "b");
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().kind(), Kind::InUse);
        EXPECT_EQ(other.error().text(), "the target folder " + storage.target_dir.string() +
                                            " is in use by another Lumidock (" + platform::this_program_name() +
                                            ", process " + std::to_string(platform::this_process_id()) + ")");
    }
    EXPECT_TRUE(lock_target_folder(storage, root / "b")) << "the lock went with its last holder";

    testing::DataDirLockHolder holder([&] { return held_in_child(storage, root / "c"); });
    ASSERT_TRUE(holder.holds());
    for (const fs::path& data_dir : {root / "a", root / "c"}) {
        auto refused = lock_target_folder(storage, data_dir);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::InUse);
        ASSERT_TRUE(refused.error().holder());
        EXPECT_EQ(refused.error().holder()->pid, holder.pid());
        EXPECT_NE(refused.error().text().find(storage.target_dir.string()), std::string::npos);
    }
    holder.release();
    EXPECT_TRUE(lock_target_folder(storage, root / "a"));
}

// A folder that cannot be made or written is no lock held by anyone: the
// service's write probe says what is wrong with it.
TEST(TargetFolderLock, AnUnwritableFolderIsUnavailable) {
    TempFolder root;
    write_file(root / "file", "in the way");
    fs::create_directories(root / "closed");
    ::chmod((root / "closed").c_str(), 0500);
    const bool enforced = ::access((root / "closed").c_str(), W_OK) != 0;  // not for root
    for (const fs::path& target : {root / "file" / "target", root / "closed" / "target"}) {
        if (!enforced && target.parent_path() == root / "closed") continue;
        SCOPED_TRACE(target);
        auto lock = lock_target_folder(Storage{target, FolderLayout::Month}, root / "data");
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().kind(), Kind::Unavailable);
        EXPECT_TRUE(lock.error().text().starts_with("could not lock the target folder " + target.string() + ": "))
            << lock.error().text();
    }
    ::chmod((root / "closed").c_str(), 0700);
}

// A claim that could not be taken is taken by a later try once the folder
// is there; only a held claim counts as held.
TEST(TargetFolderClaim, TakenOnceTheFolderCanBeLocked) {
    TempFolder root;
    write_file(root / "target", "a file where the folder belongs");
    TargetFolderClaim claim(Storage{root / "target", FolderLayout::Month}, root / "data");
    auto first = claim.take();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), Kind::Unavailable);
    EXPECT_FALSE(claim.held());
    fs::remove(root / "target");
    EXPECT_TRUE(claim.take());
    EXPECT_TRUE(claim.held());
    EXPECT_TRUE(claim.take()) << "taken again while held";
}

}  // namespace
}  // namespace lumidock
