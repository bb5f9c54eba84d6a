#include "store/data_dir_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_lock.h"
#include "data_dir_lock_holder.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace lumidock;

namespace {

// What another process gets when it tries the directory's lock now: 0 taken,
// 4 in use, 1 any other failure.
int claim_in_another_process(const fs::path& data_dir) {
    const pid_t child = ::fork();
    if (child == 0) {
        // A lock file opened afresh, as another program opens it: the
        // child's copy of this process's lock is the same lock.
        auto lock = platform::try_lock_file(data_dir / kDataDirLockFileName);
        if (lock) ::_exit(0);
        ::_exit(platform::is_lock_held_elsewhere(lock.error()) ? 4 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DataDirLock, HeldAgainstOtherProcessesSharedWithinThisOne) {
    lumidock::testing::TempFolder temp;
    const fs::path data_dir = temp / "Lumidock";
    {
        auto first = lock_data_dir(data_dir);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_TRUE(fs::is_regular_file(data_dir / "lumidock.lock"));
        // Another spelling of the same directory is the same directory.
        auto second = lock_data_dir(temp / "." / "Lumidock" / "");
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_EQ(first->get(), second->get());
        EXPECT_EQ(claim_in_another_process(data_dir), 4);
        first->reset();
        EXPECT_EQ(claim_in_another_process(data_dir), 4) << "held while any holder lives";
    }
    EXPECT_EQ(claim_in_another_process(data_dir), 0) << "released with the last holder";
    // And taken again here afterwards.
    EXPECT_TRUE(lock_data_dir(data_dir));
}

TEST(DataDirLock, ATakenDirectoryNamesItsHolder) {
    lumidock::testing::TempFolder temp;
    const fs::path data_dir = temp / "Lumidock";
    lumidock::testing::DataDirLockHolder other(data_dir);
    ASSERT_TRUE(other.holds());
    const pid_t child = other.pid();
    auto taken = lock_data_dir(data_dir);
    other.release();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), DataDirLockError::Kind::InUse);
    ASSERT_TRUE(taken.error().holder());
    EXPECT_EQ(taken.error().holder()->program, program_invocation_short_name);
    EXPECT_EQ(taken.error().holder()->pid, child);
    EXPECT_EQ(taken.error().text(), "the data directory " + data_dir.string() + " is in use by another Lumidock (" +
                                        program_invocation_short_name + ", process " + std::to_string(child) + ")");

    // The next holder writes its own name over the last one's.
    auto mine = lock_data_dir(data_dir);
    ASSERT_TRUE(mine) << mine.error().text();
    std::ifstream in(data_dir / "lumidock.lock");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string(program_invocation_short_name) + " " + std::to_string(::getpid()) + "\n");
}

TEST(DataDirLock, HolderIsReadOnlyFromAWellFormedName) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::string, long>> holder;
    };
    const Case cases[] = {
        {"lumidock-service 4242\n", std::pair<std::string, long>{"lumidock-service", 4242}},
        {"lumidock 7", std::pair<std::string, long>{"lumidock", 7}},
        {"", std::nullopt},  // an older holder writes nothing
        {"\n", std::nullopt},
        {"lumidock", std::nullopt},
        {" 12", std::nullopt},
        {"lumidock 0", std::nullopt},
        {"lumidock -3", std::nullopt},
        {"lumidock 12x", std::nullopt},
        {"lumi dock 12", std::nullopt},
        {"lumidock\x1b[31m 12", std::nullopt},
        {"lumidock 99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto holder = parse_data_dir_holder(c.text);
        ASSERT_EQ(holder.has_value(), c.holder.has_value());
        if (holder) {
            EXPECT_EQ(holder->program, c.holder->first);
            EXPECT_EQ(holder->pid, c.holder->second);
        }
    }
}

}  // namespace
