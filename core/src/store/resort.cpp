#include "store/resort.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "platform/remove_folder.h"
#include "store/dates.h"
#include "store/folders.h"
#include "store/placement.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

// The named components of a path; the empty element that a trailing
// separator produces is left out, so "/t/" and "/t" are the same folder.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path)
        if (!part.empty()) out.push_back(part);
    return out;
}

bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// The part of `path` below `base`, compared by whole components ("/a/bc" is
// not below "/a/b"); none when it is not below or nothing is left.
std::optional<std::vector<fs::path>> relative_below(const fs::path& path, const fs::path& base) {
    const auto parts = components(path);
    const auto base_parts = components(base);
    if (parts.size() <= base_parts.size() || !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
        return std::nullopt;
    return std::vector<fs::path>(parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), parts.end());
}

CalendarDate modification_day(const fs::path& file, const platform::Clock& clock) {
    std::error_code ec;
    const auto modified = fs::last_write_time(file, ec);
    if (ec) return utc_date(clock.now());
    return utc_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(modified)));
}

// Removes each folder that the moves left empty, and its parents as far as
// they became empty too, never the target folder or anything outside it.
void remove_emptied_folders(std::vector<fs::path> folders, const fs::path& target_dir) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    // Deepest first: a folder sorts after the folder that contains it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        fs::path folder = *it;
        while (!same_folder(folder, target_dir) && relative_below(folder, target_dir)) {
            if (!platform::remove_empty_folder(folder)) break;
            fs::path parent = folder.parent_path();
            if (parent.empty() || parent == folder) break;
            folder = std::move(parent);
        }
    }
}

}  // namespace

ResortReport& ResortReport::operator+=(const ResortReport& other) {
    moved += other.moved;
    unchanged += other.unchanged;
    missing += other.missing;
    errors += other.errors;
    return *this;
}

std::string to_string(const ResortReport& report) {
    return fmt::format("ResortReport {{ moved: {}, unchanged: {}, missing: {}, errors: {} }}", report.moved,
                       report.unchanged, report.missing, report.errors);
}

ResortReport resort_device_files(const Storage& storage, std::vector<IndexEntry>& entries, const platform::Clock& clock) {
    ResortReport report;
    std::vector<fs::path> left_folders;

    for (IndexEntry& entry : entries) {
        const fs::path stored = entry.stored_path;
        std::error_code looked;
        const auto status = fs::status(stored, looked);
        if (looked && looked != std::errc::no_such_file_or_directory && looked != std::errc::not_a_directory) {
            // Not missing: a drive that fails (or a file that can not be
            // read) is told as the error it is.
            log::warn("resort failed", {{"path", log::quoted(stored)}, {"error", os_error_text(looked)}});
            ++report.errors;
            continue;
        }
        if (!fs::is_regular_file(status)) {
            ++report.missing;
            continue;
        }
        const auto relative = relative_below(stored, storage.target_dir);
        if (!relative) {
            ++report.missing;
            continue;
        }
        // The device folder as found on disk, so files stay with their device
        // even if its record was renamed.
        const std::string device_folder = to_valid_utf8(relative->front().native());

        const std::optional<std::string_view> capture_time =
            entry.capture_time ? std::optional<std::string_view>(*entry.capture_time) : std::nullopt;
        const std::optional<std::string_view> album =
            entry.album ? std::optional<std::string_view>(*entry.album) : std::nullopt;
        const CalendarDate date = capture_date(stored, capture_time, modification_day(stored, clock)).date;
        const fs::path destination =
            device_album_dir(storage.target_dir, device_folder, album) / date_folders(storage.layout, date);

        if (same_folder(stored.parent_path(), destination)) {
            ++report.unchanged;
            continue;
        }

        const std::string name = stored.has_filename() ? to_valid_utf8(stored.filename().native()) : entry.name;
        auto placed = place_file(stored, destination, name, entry.hash);
        if (!placed) {
            log::warn("resort failed", {{"path", log::quoted(stored)}, {"error", format_storage_error(placed.error())}});
            ++report.errors;
            continue;
        }
        left_folders.push_back(stored.parent_path());
        entry.stored_path = std::move(placed->path);
        ++report.moved;
    }

    remove_emptied_folders(std::move(left_folders), storage.target_dir);
    return report;
}

}  // namespace lumidock
