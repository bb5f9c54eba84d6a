#include "store/target_folder.h"

#include <cerrno>
#include <fstream>

#include "platform/files.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

StorageError unavailable(const fs::path& folder, const std::error_code& ec) {
    return StorageError::target_unavailable(folder.string() + ": " + os_error_text(ec));
}

}  // namespace

fs::path temp_folder_path(const Storage& storage) { return storage.target_dir / kTempFolderName; }

fs::path temp_file_path(const Storage& storage, std::string_view upload_id) {
    return temp_folder_path(storage) / upload_id;
}

StorageResult<void> write_probe(const Storage& storage) {
    const fs::path temp_folder = temp_folder_path(storage);
    const fs::path legacy_folder = storage.target_dir / kLegacyTempFolderName;
    std::error_code ec;
    if (fs::is_directory(fs::status(legacy_folder, ec)) && !fs::exists(fs::symlink_status(temp_folder, ec))) {
        // Uploads begun by an earlier version resume from the new name; when
        // the move fails they are simply started again.
        (void)platform::rename_no_replace(legacy_folder, temp_folder);
    }

    ec.clear();
    fs::create_directories(temp_folder, ec);
    if (ec) return std::unexpected(unavailable(temp_folder, ec));

    const fs::path probe = temp_folder / kWriteProbeName;
    {
        errno = 0;
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (out) out << "ok";
        if (out) out.close();
        if (!out) return std::unexpected(unavailable(temp_folder, std::error_code(errno != 0 ? errno : EIO, std::system_category())));
    }
    fs::remove(probe, ec);
    return {};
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
