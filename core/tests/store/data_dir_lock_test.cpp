#include "store/data_dir_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_lock.h"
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

}  // namespace
