#pragma once

// Moving a finished, verified upload to its place in the target folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "store/dates.h"
#include "store/storage.h"

namespace lumidock {

// Where an upload's content now lies: the placed file, or the identical file
// that was already there (`duplicate`).
struct StoredFile {
    std::filesystem::path path;
    bool duplicate = false;
    DateSource date_source = DateSource::Received;
};

struct PlacedFile {
    std::filesystem::path path;
    bool duplicate = false;
};

// What placing leaves of the source besides the placed file. `Kept` places
// it by a hard link where the file system has them, so that the caller can
// record the placed file before the source goes (`release_temp_file`); a
// stop in between then leaves the source for another attempt, which finds
// the placed file as a duplicate.
enum class SourceAfter { Removed, Kept };

// Files the upload into device (and album) and date folders under its
// sanitised name: dated by EXIF, else the capture time, else today's local
// date. The temporary file may still be there afterwards (`SourceAfter::Kept`):
// the caller removes it with `release_temp_file` once the stored file is
// recorded.
StorageResult<StoredFile> finalize_upload(const Storage& storage, const std::filesystem::path& temp_file,
                                          std::string_view device_folder, std::string_view name,
                                          std::string_view expected_hash, std::optional<std::string_view> capture_time,
                                          std::optional<std::string_view> album,
                                          const platform::Clock& clock = platform::system_clock());

// Moves `source` into `folder` under `name`, or under "name (2)" and so on
// when that is taken by other content; stops at a file that already holds
// `expected_hash` and reports it as a duplicate (deleting the source only when
// it lies in the temporary folder and `after` is `Removed`). Never replaces
// an existing file.
StorageResult<PlacedFile> place_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                                     std::string_view name, std::string_view expected_hash,
                                     SourceAfter after = SourceAfter::Removed);

// Removes an upload's temporary file after its placed file was recorded;
// one that is already gone is fine, and one that can not be removed is left
// to the sweep of the temporary folder.
void release_temp_file(const std::filesystem::path& temp_file);

}  // namespace lumidock
