#pragma once

// The target folder's own areas: the temporary folder for uploads in
// progress, the write probe, and the free space of its volume.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "store/storage.h"

namespace lumidock {

// The target folder joined with ".lumidock-tmp".
std::filesystem::path temp_folder_path(const Storage& storage);

// The file an upload is received into: the temporary folder joined with the
// upload id.
std::filesystem::path temp_file_path(const Storage& storage, std::string_view upload_id);

// Whether a failure to look at an upload's temporary file means that the
// file is not there: no such file, while the temporary folder itself
// stands. Without the folder (a drive that is away, an unmounted share)
// nothing is proven, and any other error (EIO, ENOTCONN, EACCES...) is the
// storage failure it is: such a file may be there again once the drive is.
bool is_missing_temp_file(const IoError& error, const std::filesystem::path& temp_file);

// The length of an upload's temporary file; std::nullopt when it is missing
// (is_missing_temp_file, or something else than a regular file stands
// there). Any other failure is returned, naming the file, or the temporary
// folder when that is what is not there. Blocking.
IoResult<std::optional<std::uint64_t>> read_temp_file_length(const std::filesystem::path& temp_file);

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
//
// Before each upload (`ProbeDepth::BeforeUpload`) the target folder itself
// is not written to: the system is asked whether this user may make entries
// there (which a folder closed to the user, a read-only file system or an
// immutable folder refuse), since a folder made and removed for every
// announced file lands in the journal of every sync that follows, and costs
// the small files that phones send by the thousand. The start makes it.
enum class ProbeDepth { Whole, BeforeUpload };
StorageResult<void> write_probe(const Storage& storage, ProbeDepth depth = ProbeDepth::Whole);

// Makes the names of the temporary files created so far durable: due
// before the first answer that acknowledges bytes in a new one.
IoResult<void> sync_temp_folder(const Storage& storage);

// Bytes available to this user on the volume of the target folder, asked of
// its nearest existing ancestor when the folder does not exist yet.
IoResult<std::uint64_t> target_free_space(const Storage& storage);

}  // namespace lumidock
