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

IoResult<void> restrict_folder_to_owner(const std::filesystem::path& folder) {
    // Through a descriptor, so that what is checked is what is changed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) return {};
        return std::unexpected(IoError::last_os(folder));
    }
    struct stat info {};
    int rc = ::fstat(fd, &info);
    if (rc == 0 && info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        rc = ::fchmod(fd, info.st_mode & S_IRWXU);
    }
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(IoError::os(std::error_code(saved, std::system_category()), folder));
    return {};
}

}  // namespace lumidock::platform
