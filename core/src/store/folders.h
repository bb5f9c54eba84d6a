#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "store/config.h"
#include "store/date_time.h"

namespace lumidock {

// "2024/2024-03" (month) or "2024/2024-03-07" (day).
std::filesystem::path date_folders(FolderLayout layout, const CalendarDate& date);

// The target folder joined with the device's folder name (taken as it is:
// already sanitised, or found on disk), then with the album's folder name
// unless the album sanitises to nothing. Date folders go below it.
std::filesystem::path device_album_dir(const std::filesystem::path& target_dir, std::string_view device_folder,
                                       std::optional<std::string_view> album);

}  // namespace lumidock
