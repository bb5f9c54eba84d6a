#pragma once

#include <filesystem>

#include "base/io_error.h"

namespace lumidock::platform {

// An exclusive advisory lock on a file, held for as long as this object
// lives. The operating system drops it when the process ends in any way, a
// crash included, so a lock is never left behind.
class FileLock {
public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    friend IoResult<FileLock> try_lock_file(const std::filesystem::path& path);
    explicit FileLock(int handle) : handle_(handle) {}

    int handle_ = -1;
};

// Opens `path` (creating it readable and writable by this user only) and
// takes the lock without waiting. Fails with EWOULDBLOCK when another holder,
// in this process or another, has it.
IoResult<FileLock> try_lock_file(const std::filesystem::path& path);

// Whether `error` means that the lock is held elsewhere.
bool is_lock_held_elsewhere(const IoError& error);

}  // namespace lumidock::platform
