#pragma once

// The target folder's own areas: the temporary folder for uploads in
// progress, the write probe, and the free space of its volume.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "store/storage.h"

namespace lumidock {

// The target folder joined with ".lumidock-tmp".
std::filesystem::path temp_folder_path(const Storage& storage);

// The file an upload is received into: the temporary folder joined with the
// upload id.
std::filesystem::path temp_file_path(const Storage& storage, std::string_view upload_id);

// Creates ".lumidock-tmp" (and the target folder when it is missing; every
// new level synced into its parent), taking over an older ".mervanto-tmp"
// when there is no ".lumidock-tmp" yet.
IoResult<void> create_temp_folder(const Storage& storage);

// Proves that files can be stored in the target folder: takes over an older
// ".mervanto-tmp", creates ".lumidock-tmp" (and the target folder when it is
// missing; every new level synced into its parent), makes a folder of its
// own in the target folder itself, where the device folders go, and writes
// a probe file of its own in the temporary folder (both ".write-probe-" and
// random hex digits, so that simultaneous probes never meet), and removes
// both again. A target folder that is missing and cannot be made (a folder
// above it missing or closed to this user) fails with the folder's path and
// ENOENT as its cause.
StorageResult<void> write_probe(const Storage& storage);

// Makes the names of the temporary files created so far durable: due
// before the first answer that acknowledges bytes in a new one.
IoResult<void> sync_temp_folder(const Storage& storage);

// Bytes available to this user on the volume of the target folder, asked of
// its nearest existing ancestor when the folder does not exist yet.
IoResult<std::uint64_t> target_free_space(const Storage& storage);

}  // namespace lumidock
