#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/io_error.h"

namespace lumidock::platform {

// An existing file opened for writing at its end, closed when dropped. Used
// for the temporary file of an upload, which grows only by appending.
class AppendFile {
public:
    // Fails when the file does not exist: it is never created here.
    static IoResult<AppendFile> open_existing(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Writes every byte at the end of the file, repeating short writes; a
    // write that accepts no byte is a failure.
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
    // Starts writing to the disk what was appended since the last call,
    // without waiting for it, then waits until everything older than the
    // last `keep_dirty` bytes has reached the disk. So the disk works while
    // the rest arrives, and the final sync finds at most about `keep_dirty`
    // bytes left to write. Failures are left to the final sync to report.
    void write_behind(std::uint64_t keep_dirty);
    // Hands the file's data and metadata to the disk.
    IoResult<void> sync();
    void close();

    const std::filesystem::path& path() const { return path_; }

private:
    AppendFile(int fd, std::filesystem::path path, std::uint64_t end)
        : fd_(fd), path_(std::move(path)), end_(end), writeback_started_(end), writeback_waited_(end) {}

    int fd_ = -1;
    std::filesystem::path path_;
    // The file's length as written through this handle, and how far
    // write_behind has started and waited for the disk.
    std::uint64_t end_ = 0;
    std::uint64_t writeback_started_ = 0;
    std::uint64_t writeback_waited_ = 0;
};

// Creates `path` empty, cutting an existing file of that name to length 0.
IoResult<void> create_empty_file(const std::filesystem::path& path);

}  // namespace lumidock::platform
