#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/io_error.h"

namespace lumidock::platform {

// A second handle on an AppendFile's file, only for syncing its data. It
// holds the file open on its own, so a sync may still run after the
// AppendFile was closed, and nobody need wait for it. Being a separate
// open of the file, it and the AppendFile are each told of a failed
// write-back: one of them reporting it does not hide it from the other.
class DataSync {
public:
    DataSync(const DataSync&) = delete;
    DataSync& operator=(const DataSync&) = delete;
    ~DataSync();

    // Hands the file's bytes, and the length needed to read them, to the
    // disk, and waits until the disk holds them. Safe to call from another
    // thread while the AppendFile writes: it covers at least what was
    // written before the call began.
    IoResult<void> sync_data();
    // Asks the kernel to start writing the file's changed bytes to the disk
    // now, without waiting for them. Only a head start for the next
    // sync_data, which still reports any failure; may block briefly while
    // the disk's queue is full.
    void start_writeback();

private:
    friend class AppendFile;
    DataSync(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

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
    // Syncs this file's data from another thread; opened with the file and
    // set while it is open.
    const std::shared_ptr<DataSync>& data_sync() const { return data_sync_; }
    void close();

    const std::filesystem::path& path() const { return path_; }

private:
    AppendFile(int fd, std::filesystem::path path, std::shared_ptr<DataSync> data_sync)
        : fd_(fd), path_(std::move(path)), data_sync_(std::move(data_sync)) {}

    int fd_ = -1;
    std::filesystem::path path_;
    std::shared_ptr<DataSync> data_sync_;
};

// Creates `path` empty, cutting an existing file of that name to length 0.
IoResult<void> create_empty_file(const std::filesystem::path& path);

}  // namespace lumidock::platform
