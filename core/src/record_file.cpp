#include "record_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/files.h"

namespace lumidock {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    return path.parent_path() / (path.filename().native() + ".tmp");
}

IoResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    errno = 0;
    File file(std::fopen(path.c_str(), "wbe"));
    if (!file) return std::unexpected(IoError::last_os(path));
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        return std::unexpected(IoError::last_os(path));
    }
    // Closing flushes the buffer; a full disk shows up here at the latest.
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) return std::unexpected(IoError::last_os(path));
    return {};
}

// Makes the completed move durable. A file system that cannot sync folders
// (EINVAL) has nothing more to offer, and the move itself has succeeded.
IoResult<void> sync_folder_of(const std::filesystem::path& path) {
    auto synced = platform::sync_directory(path.parent_path());
    if (!synced && synced.error().code() == std::errc::invalid_argument) return {};
    return synced;
}

}  // namespace

IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_path(path);
    if (auto written = write_whole_file(temporary, bytes); !written) return written;
    // Without this, a power cut shortly after the move can leave the file
    // empty: the rename may reach the disk before the data does.
    if (auto synced = platform::sync_file(temporary); !synced) return synced;

    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        ec.clear();
        std::filesystem::rename(temporary, path, ec);
        if (ec) return std::unexpected(IoError::os(ec, path));
    }
    return sync_folder_of(path);
}

IoResult<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    errno = 0;
    File file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        // ENOTDIR (a file where a folder should be) is deliberately not
        // "missing": the configuration is then unreadable, not absent.
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(IoError::last_os(path));
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        content.append(buffer, n);
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) return std::unexpected(IoError::last_os(path));
            break;
        }
    }
    return std::optional<std::string>(std::move(content));
}

IoResult<void> create_private_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(IoError::os(ec, parent));
    }
    const bool created = std::filesystem::create_directory(folder, ec);
    if (ec) return std::unexpected(IoError::os(ec, folder));
    if (created) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
        if (ec) return std::unexpected(IoError::os(ec, folder));
    }
    return {};
}

}  // namespace lumidock
