#pragma once

#include <filesystem>

#include "base/io_error.h"

namespace lumidock::platform {

// Creates `path` as a new, empty file that only the current user may read or
// write, so that content written into it later is never readable by others,
// not even for a moment. Whatever had that name before (a leftover file, a
// symbolic link planted there) is removed, never followed.
IoResult<void> create_private_file(const std::filesystem::path& path);

// Takes the group's and others' permissions away from `folder` when the
// current user owns it. A folder of another owner, a symbolic link and a
// missing folder are left as they are.
IoResult<void> restrict_folder_to_owner(const std::filesystem::path& folder);

}  // namespace lumidock::platform
