#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/io_error.h"

namespace lumidock::platform {

// Flushes a file's data and metadata to the disk.
IoResult<void> sync_file(const std::filesystem::path& path);
// Makes a completed rename or creation inside `folder` durable.
IoResult<void> sync_directory(const std::filesystem::path& folder);
// The same, counting a file system that cannot sync folders (EINVAL) as
// done: it has nothing more to offer.
IoResult<void> sync_directory_where_supported(const std::filesystem::path& folder);

// Creates `folder` and every missing level above it, top-down, each with
// `mode` (less the umask), and syncs every new level into its parent before
// the next one is made, so that no new folder's name is lost in a power cut
// once this returns. A level that exists already costs no sync. When a
// parent can not be synced, the level just made is removed again (when
// still empty), so that the next attempt creates and syncs it anew instead
// of trusting a name that may not be on the disk. Creations in this process
// are serialised, so a folder another thread is still syncing is never
// taken as finished. The error names the level at fault.
IoResult<void> create_folders_durably(const std::filesystem::path& folder, unsigned mode = 0777);

// Appends `bytes` at the end of the file at `path`, creating it (readable
// by this user only) when missing, and hands its data to the disk before it
// returns. When this created the file, its folder is synced too, so the new
// name survives a power cut as well.
IoResult<void> append_durably(const std::filesystem::path& path, std::string_view bytes);

// Deletes the file (or symbolic link) at `path`; a folder there is left
// alone and reported as an error.
IoResult<void> remove_file(const std::filesystem::path& path);

// Moves `from` to `to` only when `to` does not exist; the check and the move
// are one step, so two movers can never replace each other's file. Fails with
// EEXIST when `to` exists.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file at `from` the second name `to`, only when `to` does not
// exist (EEXIST otherwise). Fails where the file system has no hard links.
IoResult<void> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Free bytes available to this user on the volume that holds `path` (which
// must exist).
IoResult<std::uint64_t> volume_free_space(const std::filesystem::path& path);

// The figures of the volume that holds `path` (which must exist).
struct VolumeStats {
    std::uint64_t free = 0;          // bytes free for this user
    std::uint64_t available = 0;     // the same
    std::uint64_t total = 0;         // size of the volume
    std::uint64_t cluster_size = 0;  // allocation unit
};
IoResult<VolumeStats> volume_stats(const std::filesystem::path& path);

}  // namespace lumidock::platform
