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
    // Hands the file's data and metadata to the disk.
    IoResult<void> sync();
    // Hands the file's bytes, and the length needed to read them, to the
    // disk, and waits until the disk holds them. Safe to call from another
    // thread while write_all runs: it covers at least what was written before
    // the call began.
    IoResult<void> sync_data();
    void close();

    const std::filesystem::path& path() const { return path_; }

private:
    AppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

// Creates `path` empty, cutting an existing file of that name to length 0.
IoResult<void> create_empty_file(const std::filesystem::path& path);

}  // namespace lumidock::platform
