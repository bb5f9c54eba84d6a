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

// Files the upload into device (and album) and date folders under its
// sanitised name: dated by EXIF, else the capture time, else today's local
// date. The temporary file is gone afterwards unless placing failed.
StorageResult<StoredFile> finalize_upload(const Storage& storage, const std::filesystem::path& temp_file,
                                          std::string_view device_folder, std::string_view name,
                                          std::string_view expected_hash, std::optional<std::string_view> capture_time,
                                          std::optional<std::string_view> album,
                                          const platform::Clock& clock = platform::system_clock());

// Moves `source` into `folder` under `name`, or under "name (2)" and so on
// when that is taken by other content; stops at a file that already holds
// `expected_hash` and reports it as a duplicate (deleting the source only when
// it lies in the temporary folder). Never replaces an existing file.
StorageResult<PlacedFile> place_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                                     std::string_view name, std::string_view expected_hash);

}  // namespace lumidock
