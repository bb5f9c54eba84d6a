#pragma once

#include <filesystem>

#include "base/io_error.h"

namespace lumidock::platform {

// Removes `folder` only when it is an empty folder: never a file, a link or
// anything that still holds an entry.
IoResult<void> remove_empty_folder(const std::filesystem::path& folder);

}  // namespace lumidock::platform
