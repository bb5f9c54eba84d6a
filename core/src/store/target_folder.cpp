#include "store/target_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/random.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

StorageError unavailable(const fs::path& folder, const std::error_code& ec) {
    return StorageError::target_unavailable(folder.string() + ": " + os_error_text(ec), ec);
}

// A target folder that is not there and could not be made because a folder
// above it is missing or closed to this user (a drive under /media that is
// not plugged in) is missing: that, not the parent's permissions, is what
// the person is told. Any other failure stays what it is.
bool missing_and_not_made(const fs::path& target, const std::error_code& made) {
    if (made.category() != std::system_category() && made.category() != std::generic_category()) return false;
    switch (made.value()) {
        case ENOENT:
        case EACCES:
        case EPERM:
        case EROFS: break;
        default: return false;
    }
    struct stat info{};
    return ::stat(target.c_str(), &info) != 0 && errno == ENOENT;
}

// A name of this probe's own: announcements run at the same time, and one
// deleting a shared name while another creates it fails the other on some
// file systems (FUSE, network shares).
fs::path probe_path(const fs::path& temp_folder) {
    std::array<std::uint8_t, 8> bytes{};
    platform::system_random().fill(bytes);
    std::string name(kWriteProbeName);
    name += '-';
    for (const auto b : bytes) {
        constexpr std::string_view digits = "0123456789abcdef";
        name += digits[b >> 4];
        name += digits[b & 0xF];
    }
    return temp_folder / name;
}

}  // namespace

fs::path temp_folder_path(const Storage& storage) { return storage.target_dir / kTempFolderName; }

fs::path temp_file_path(const Storage& storage, std::string_view upload_id) {
    return temp_folder_path(storage) / upload_id;
}

bool is_missing_temp_file(const IoError& error, const fs::path& temp_file) {
    if (!error.is_not_found()) return false;
    std::error_code ec;
    return fs::is_directory(fs::status(temp_file.parent_path(), ec));
}

IoResult<std::optional<std::uint64_t>> read_temp_file_length(const fs::path& temp_file) {
    const auto failure = [&temp_file](const std::error_code& ec) -> IoResult<std::optional<std::uint64_t>> {
        const IoError error = IoError::os(ec, temp_file);
        if (is_missing_temp_file(error, temp_file)) return std::optional<std::uint64_t>{};
        if (!error.is_not_found()) return std::unexpected(error);
        // The folder is not there either: say so of the folder, which is
        // what a user can look for.
        const fs::path folder = temp_file.parent_path();
        std::error_code folder_ec;
        (void)fs::status(folder, folder_ec);
        return std::unexpected(IoError::os(folder_ec ? folder_ec : ec, folder));
    };
    std::error_code ec;
    const auto status = fs::status(temp_file, ec);
    if (ec) return failure(ec);
    if (!fs::is_regular_file(status)) return std::optional<std::uint64_t>{};
    const auto size = fs::file_size(temp_file, ec);
    if (ec) return failure(ec);
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(size));
}

IoResult<void> create_temp_folder(const Storage& storage) {
    const fs::path temp_folder = temp_folder_path(storage);
    const fs::path legacy_folder = storage.target_dir / kLegacyTempFolderName;
    std::error_code ec;
    if (fs::is_directory(fs::status(legacy_folder, ec)) && !fs::exists(fs::symlink_status(temp_folder, ec))) {
        // Uploads begun by an earlier version resume from the new name; when
        // the move fails they are simply started again.
        if (platform::rename_no_replace(legacy_folder, temp_folder)) {
            (void)platform::sync_directory_where_supported(storage.target_dir);
        }
    }
    // Synced into its parent when new: the temporary files in it are
    // acknowledged to the phone, and their names must outlast a power cut.
    return platform::create_folders_durably(temp_folder);
}

StorageResult<void> write_probe(const Storage& storage, ProbeDepth depth) {
    const fs::path temp_folder = temp_folder_path(storage);
    std::error_code ec;
    if (auto created = create_temp_folder(storage); !created) {
        if (missing_and_not_made(storage.target_dir, created.error().code()))
            return std::unexpected(unavailable(storage.target_dir, std::make_error_code(std::errc::no_such_file_or_directory)));
        return std::unexpected(unavailable(temp_folder, created.error().code()));
    }

    // Placed files go into new device, album and date folders in the target
    // folder itself, not into the temporary folder: a target folder that
    // takes no new entries (its mode changed after the temporary folder was
    // made) fails here, before a phone sends a byte. A folder of the
    // probe's own, made and removed again; nothing is synced for it.
    if (depth == ProbeDepth::Whole) {
        const fs::path folder_probe = probe_path(storage.target_dir);
        if (::mkdir(folder_probe.c_str(), 0700) != 0) {
            return std::unexpected(unavailable(storage.target_dir, std::error_code(errno, std::system_category())));
        }
        fs::remove(folder_probe, ec);
    } else if (::faccessat(AT_FDCWD, storage.target_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return std::unexpected(unavailable(storage.target_dir, std::error_code(errno, std::system_category())));
    }

    const fs::path probe = probe_path(temp_folder);
    {
        errno = 0;
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (out) out << "ok";
        if (out) out.close();
        if (!out) {
            const std::error_code failed(errno != 0 ? errno : EIO, std::system_category());
            // Created but not written (a full disk): a name of its own would
            // otherwise stay behind for good.
            fs::remove(probe, ec);
            return std::unexpected(unavailable(temp_folder, failed));
        }
    }
    fs::remove(probe, ec);
    return {};
}

IoResult<void> sync_temp_folder(const Storage& storage) {
    return platform::sync_directory_where_supported(temp_folder_path(storage));
}

IoResult<std::uint64_t> target_free_space(const Storage& storage) {
    fs::path folder = storage.target_dir;
    std::error_code ec;
    while (!fs::exists(fs::status(folder, ec))) {
        fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) {
            folder = ".";
            break;
        }
        folder = std::move(parent);
    }
    return platform::volume_free_space(folder);
}

}  // namespace lumidock
