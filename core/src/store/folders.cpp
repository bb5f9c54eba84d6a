#include "store/folders.h"

#include <fmt/format.h>

#include "store/names.h"

namespace lumidock {

std::filesystem::path date_folders(FolderLayout layout, const CalendarDate& date) {
    const std::filesystem::path year = fmt::format("{:04}", date.year);
    if (layout == FolderLayout::Day) return year / format_date(date);
    return year / fmt::format("{:04}-{:02}", date.year, date.month);
}

std::filesystem::path device_album_dir(const std::filesystem::path& target_dir, std::string_view device_folder,
                                       std::optional<std::string_view> album) {
    std::filesystem::path folder = target_dir / device_folder;
    if (album) {
        const std::string album_folder = sanitize_folder_name(*album);
        if (album_folder != kUnnamedFolder) folder /= album_folder;
    }
    return folder;
}

}  // namespace lumidock
