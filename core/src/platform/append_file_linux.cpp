#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace lumidock::platform {

IoResult<AppendFile> AppendFile::open_existing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os(path));
    AppendFile file(fd, path, nullptr);
    // Opened by name a second time: the same file unless it was replaced in
    // between, which the identity check catches.
    const int sync_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (sync_fd < 0) return std::unexpected(IoError::last_os(path));
    file.data_sync_ = std::shared_ptr<DataSync>(new DataSync(sync_fd, path));
    struct stat written {};
    struct stat synced {};
    if (::fstat(fd, &written) != 0 || ::fstat(sync_fd, &synced) != 0) return std::unexpected(IoError::last_os(path));
    if (written.st_dev != synced.st_dev || written.st_ino != synced.st_ino) {
        return std::unexpected(IoError::os(std::make_error_code(std::errc::device_or_resource_busy), path));
    }
    return file;
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), data_sync_(std::move(other.data_sync_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        data_sync_ = std::move(other.data_sync_);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

namespace {

// Larger blocks are handed to the kernel in pieces of this size: on recent
// kernels a single write of several MiB into the page cache costs several
// times the CPU of the same bytes written 1 MiB at a time.
constexpr std::size_t kLargestWrite = 1024 * 1024;

}  // namespace

IoResult<void> AppendFile::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), std::min(bytes.size(), kLargestWrite));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os(path_));
        }
        if (n == 0) return std::unexpected(IoError::os(std::make_error_code(std::errc::io_error), path_));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<void> AppendFile::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(IoError::last_os(path_));
    return {};
}

DataSync::~DataSync() {
    if (fd_ >= 0) ::close(fd_);
}

void DataSync::start_writeback() {
    // Offset 0 and length 0: the whole file. Errors surface at the next
    // fdatasync, which is what decides whether bytes are on the disk.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

IoResult<void> DataSync::sync_data() {
    if (::fdatasync(fd_) != 0) return std::unexpected(IoError::last_os(path_));
    return {};
}

void AppendFile::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    data_sync_.reset();
}

IoResult<void> create_empty_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(IoError::last_os(path));
    ::close(fd);
    return {};
}

}  // namespace lumidock::platform
