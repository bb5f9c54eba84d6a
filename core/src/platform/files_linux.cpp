#include "platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace lumidock::platform {
namespace {

IoResult<void> sync_opened(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os(path));
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(IoError::os(std::error_code(saved, std::system_category()), path));
    return {};
}

}  // namespace

IoResult<void> sync_file(const std::filesystem::path& path) { return sync_opened(path, O_RDONLY); }

IoResult<void> sync_directory(const std::filesystem::path& folder) {
    return sync_opened(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

IoResult<void> sync_directory_where_supported(const std::filesystem::path& folder) {
    auto synced = sync_directory(folder);
    if (!synced && synced.error().code() == std::errc::invalid_argument) return {};
    return synced;
}

IoResult<void> create_folders_durably(const std::filesystem::path& folder, unsigned mode) {
    if (folder.empty()) return {};
    // Held from the first look until the last sync: a thread that finds a
    // level made by another must find it synced too.
    static std::mutex creating;
    const std::lock_guard lock(creating);

    std::vector<std::filesystem::path> missing;  // deepest first
    for (auto level = folder; !level.empty(); level = level.parent_path()) {
        struct stat st {};
        if (::stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(std::make_error_code(std::errc::not_a_directory), level));
            break;
        }
        // ENOTDIR: a file on the way, named by the walk further up.
        if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(IoError::last_os(level));
        missing.push_back(level);
        if (level == level.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::filesystem::path& level = *it;
        if (::mkdir(level.c_str(), static_cast<mode_t>(mode)) != 0) {
            // Made by another program meanwhile: its name is its own to sync.
            if (errno == EEXIST) continue;
            return std::unexpected(IoError::last_os(level));
        }
        if (auto synced = sync_directory_where_supported(level.parent_path()); !synced) {
            ::rmdir(level.c_str());
            return synced;
        }
    }
    return {};
}

IoResult<void> append_durably(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(IoError::last_os(path));
    const auto fail = [&] {
        const int saved = errno;
        ::close(fd);
        return std::unexpected(IoError::os(std::error_code(saved, std::system_category()), path));
    };
    struct stat before {};
    if (::fstat(fd, &before) != 0) return fail();
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return fail();
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) return fail();
    ::close(fd);
    // An empty file may be one this call created, or one created by a call
    // that ended before its folder was synced: either way the name is made
    // durable here, once per file.
    if (before.st_size == 0) return sync_directory(path.parent_path());
    return {};
}

IoResult<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last_os(path));
    return {};
}

IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last_os(to));
#endif
    // File systems without RENAME_NOREPLACE: a hard link also refuses to
    // replace, and the source name is dropped after it.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(IoError::last_os(to));
    // Last resort where neither exists: check, then move.
    if (::access(to.c_str(), F_OK) == 0) return std::unexpected(IoError::os(std::make_error_code(std::errc::file_exists), to));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os(to));
    return {};
}

IoResult<void> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os(to));
    return {};
}

IoResult<std::uint64_t> volume_free_space(const std::filesystem::path& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os(path));
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

IoResult<VolumeStats> volume_stats(const std::filesystem::path& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os(path));
    const auto unit = static_cast<std::uint64_t>(st.f_frsize);
    const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * unit;
    return VolumeStats{available, available, static_cast<std::uint64_t>(st.f_blocks) * unit, unit};
}

}  // namespace lumidock::platform
