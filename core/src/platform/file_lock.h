#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

    // Replaces the locked file's contents with `text`, for whoever finds the
    // lock taken to read.
    IoResult<void> replace_contents(std::string_view text) const;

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

// The short name of this process's program ("lumidock") and its process id.
std::string this_program_name();
long this_process_id();

}  // namespace lumidock::platform
