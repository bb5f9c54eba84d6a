#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/io_error.h"

namespace lumidock::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

// Closing the descriptor releases the lock: it belongs to this open file
// description alone.
FileLock::~FileLock() {
    if (handle_ >= 0) ::close(handle_);
}

IoResult<FileLock> try_lock_file(const std::filesystem::path& path) {
    // O_NOFOLLOW: a link planted under the name is never followed to create
    // or lock another file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return std::unexpected(IoError::last_os(path));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        return std::unexpected(IoError::os(std::error_code(saved, std::system_category()), path));
    }
    return FileLock(fd);
}

IoResult<void> FileLock::replace_contents(std::string_view text) const {
    // The path is not kept: an error names the descriptor's file.
    const std::filesystem::path self = "/proc/self/fd/" + std::to_string(handle_);
    if (::ftruncate(handle_, 0) != 0) return std::unexpected(IoError::last_os(self));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::pwrite(handle_, text.data() + written, text.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(IoError::last_os(self));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::string this_program_name() { return program_invocation_short_name; }

long this_process_id() { return static_cast<long>(::getpid()); }

bool is_lock_held_elsewhere(const IoError& error) {
    return error.kind() == IoError::Kind::Os && error.code() == std::errc::operation_would_block;
}

}  // namespace lumidock::platform
