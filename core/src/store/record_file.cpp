#include "store/record_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "platform/private_file.h"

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
// (EINVAL) has nothing more to offer. Any other failure is only logged: the
// new content is in place under the file's name already, and a caller told
// that the write failed would keep its old state against the file's new one.
void sync_folder_of(const std::filesystem::path& path) {
    auto synced = platform::sync_directory(path.parent_path());
    if (!synced && synced.error().code() != std::errc::invalid_argument) {
        log::warn("could not sync folder after replacing file",
                  {{"path", log::quoted(path)}, {"error", synced.error().text()}});
    }
}

// Whether a move onto `path` that failed with `error` may succeed once the
// file there is deleted. A move replaces an existing file in one step, so a
// failure mostly says that the drive or the folder is failing (EIO,
// ENOTCONN, ENOSPC, EROFS, ESTALE, EACCES or EPERM on the folder), and
// deleting the record cannot help. Left are file systems that refuse to
// replace a name that exists (EEXIST, from some network and FUSE file
// systems) or a file held open elsewhere (EBUSY or ETXTBSY, from a share
// whose server has the file open). A folder in the way (EISDIR, ENOTEMPTY)
// is never deleted, so there is nothing to try again for.
bool deleting_may_help(int error) { return error == EEXIST || error == EBUSY || error == ETXTBSY; }

}  // namespace

IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_path(path);
    // Records hold paired phones, sessions and every phone's index: owner
    // only from the first byte on, whatever the umask.
    if (auto created = platform::create_private_file(temporary); !created) return created;
    if (auto written = write_whole_file(temporary, bytes); !written) return written;
    // Without this, a power cut shortly after the move can leave the file
    // empty: the rename may reach the disk before the data does.
    if (auto synced = platform::sync_file(temporary); !synced) return synced;

    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const IoError moved = IoError::last_os(path);
        // On a failing drive or folder the old record and the new content
        // in the temporary file stay as they are: deleting the record would
        // turn a failed save into a lost one.
        if (!deleting_may_help(moved.code().value())) return std::unexpected(moved);
        // remove_file deletes only a file: a folder standing at the path
        // (even an empty one) is never the record, and stays.
        if (!platform::remove_file(path)) return std::unexpected(moved);
        if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(IoError::last_os(path));
    }
    sync_folder_of(path);
    return {};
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
    // The missing levels: each is made private, so that no folder on the way
    // to the record (the data directory above all) is left open to other
    // users.
    std::vector<std::filesystem::path> missing;
    for (auto level = folder; !level.empty(); level = level.parent_path()) {
        if (std::filesystem::is_directory(level, ec)) break;
        missing.push_back(level);
        if (level == level.parent_path()) break;
    }
    if (!missing.empty()) {
        // Each new level is synced into its parent as it is made: a record
        // written into a folder whose own name is lost in a power cut is
        // lost with it (the "index" folder in the data directory above all).
        if (auto created = platform::create_folders_durably(folder, 0700); !created) return created;
        for (const auto& level : missing) {
            // The mode asked of mkdir is cut by the umask; private means
            // exactly the owner's rights.
            std::filesystem::permissions(level, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                         ec);
            if (ec) return std::unexpected(IoError::os(ec, level));
        }
    }
    // A folder of ours made open by an earlier version or another program
    // (the data directory created with the default mode) is closed again.
    return platform::restrict_folder_to_owner(folder);
}

}  // namespace lumidock
