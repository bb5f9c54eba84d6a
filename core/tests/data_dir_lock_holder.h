#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "store/data_dir_lock.h"

namespace lumidock::testing {

// Another process that holds a data directory's lock, as a second Lumidock
// program would, until release() or the end of this object. Given `take`,
// it holds whatever that takes (a target folder's lock) instead: what `take`
// answers stays held, none means it could not be taken.
class DataDirLockHolder {
public:
    using Take = std::function<std::shared_ptr<void>()>;

    explicit DataDirLockHolder(const std::filesystem::path& data_dir)
        : DataDirLockHolder([data_dir]() -> std::shared_ptr<void> {
              auto lock = lock_data_dir(data_dir);
              if (!lock) return nullptr;
              return *lock;
          }) {}

    explicit DataDirLockHolder(const Take& take) {
        int to_parent[2];
        if (::pipe(to_parent) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::shared_ptr<void> lock = take();
            const char byte = lock ? 1 : 0;
            (void)!::write(to_parent[1], &byte, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(to_parent[1]);
        char byte = 0;
        // The child answers once it holds the lock or failed to take it.
        held_ = pid_ > 0 && ::read(to_parent[0], &byte, 1) == 1 && byte == 1;
        ::close(to_parent[0]);
    }
    ~DataDirLockHolder() { release(); }
    DataDirLockHolder(const DataDirLockHolder&) = delete;
    DataDirLockHolder& operator=(const DataDirLockHolder&) = delete;

    bool holds() const { return held_; }
    pid_t pid() const { return pid_; }

    // Ends the holder; its lock goes with it.
    void release() {
        if (pid_ <= 0 || ended_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
    bool ended_ = false;
};

}  // namespace lumidock::testing
