#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumidock::platform {

IoResult<void> create_private_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os(path));
    // O_EXCL with O_NOFOLLOW: if anything reappeared under the name in the
    // meantime the creation fails instead of writing through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return std::unexpected(IoError::last_os(path));
    // The umask may have taken the owner's write permission away; the mode
    // must be exactly owner read and write.
    const int rc = ::fchmod(fd, S_IRUSR | S_IWUSR);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(IoError::os(std::error_code(saved, std::system_category()), path));
    return {};
}

}  // namespace lumidock::platform
