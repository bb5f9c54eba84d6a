#include "store/placement.h"

#include <array>
#include <cstdint>

#include "base/log.h"
#include "platform/files.h"
#include "platform/random.h"
#include "store/folders.h"
#include "store/hash.h"
#include "store/names.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

// Where placing stands with one candidate name.
enum class Claim { Placed, Taken };

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool is_already_exists(const IoError& error) {
    return error.kind() == IoError::Kind::Os && error.code() == std::errc::file_exists;
}

// A full copy of the source under a hidden name in the destination folder,
// made when the source can not be renamed there. Until it is moved onto its
// final name it is deleted when it goes out of scope, so a failure never
// leaves a half-written file among the user's photos.
class StagedCopy {
public:
    explicit StagedCopy(fs::path path) : path_(std::move(path)) {}
    StagedCopy(StagedCopy&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagedCopy& operator=(StagedCopy&&) = delete;
    ~StagedCopy() {
        std::error_code ec;
        if (!path_.empty()) fs::remove(path_, ec);
    }

    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

fs::path staging_path(const fs::path& folder) {
    std::array<std::uint8_t, 8> bytes{};
    platform::system_random().fill(bytes);
    std::string name = ".lumidock-part-";
    for (const auto b : bytes) {
        constexpr std::string_view digits = "0123456789abcdef";
        name += digits[b >> 4];
        name += digits[b & 0xF];
    }
    return folder / name;
}

IoResult<StagedCopy> stage_copy(const fs::path& source, const fs::path& folder) {
    StagedCopy copy(staging_path(folder));
    std::error_code ec;
    if (!fs::copy_file(source, copy.path(), fs::copy_options::none, ec))
        return std::unexpected(IoError::os(ec ? ec : std::make_error_code(std::errc::io_error), copy.path()));
    if (auto synced = platform::sync_file(copy.path()); !synced) return std::unexpected(synced.error());
    return copy;
}

// Moves the content onto `candidate` without ever replacing a file there:
// by renaming the source, or, where that is impossible (another volume), by
// way of a staged copy that is then renamed and the source deleted.
StorageResult<Claim> claim_candidate(const fs::path& source, const fs::path& candidate, const fs::path& folder,
                                     SourceAfter after, std::optional<StagedCopy>& staged) {
    if (staged) {
        const auto moved = platform::rename_no_replace(staged->path(), candidate);
        if (!moved) {
            if (is_already_exists(moved.error())) return Claim::Taken;
            return std::unexpected(StorageError::io(moved.error()));
        }
        staged->release();
        if (after == SourceAfter::Kept) return Claim::Placed;
        // The content is safe at the candidate; a source that can not be
        // deleted is still an error, and the next attempt finds the copy as a
        // duplicate.
        std::error_code ec;
        if (!fs::remove(source, ec) && ec) return std::unexpected(StorageError::io(IoError::os(ec, source)));
        return Claim::Placed;
    }

    if (after == SourceAfter::Kept) {
        const auto linked = platform::link_no_replace(source, candidate);
        if (linked) return Claim::Placed;
        if (is_already_exists(linked.error())) return Claim::Taken;
        // No hard links on this file system (exFAT, FAT) or another volume:
        // the source is moved after all, or copied below.
    }

    const auto renamed = platform::rename_no_replace(source, candidate);
    if (renamed) return Claim::Placed;
    if (is_already_exists(renamed.error())) return Claim::Taken;
    if (!is_regular(source) || metadata_readable(candidate)) return std::unexpected(StorageError::io(renamed.error()));

    log::debug("rename failed, copying instead", {{"error", renamed.error().text()}});
    auto copy = stage_copy(source, folder);
    if (!copy) return std::unexpected(StorageError::io(copy.error()));
    staged.emplace(std::move(*copy));
    return claim_candidate(source, candidate, folder, after, staged);
}

// Whether the existing candidate is a regular file with the expected content.
StorageResult<bool> holds_content(const fs::path& candidate, std::string_view expected_hash) {
    if (!is_regular(candidate)) return false;
    auto hash = hash_file(candidate);
    if (!hash) return std::unexpected(StorageError::io(hash.error()));
    return *hash == expected_hash;
}

}  // namespace

StorageResult<PlacedFile> place_file(const fs::path& source, const fs::path& folder, std::string_view name,
                                     std::string_view expected_hash, SourceAfter after) {
    // Every new level (device, album, year, month) is synced into its parent
    // here: the stored file's name is synced below, but a file in a folder
    // whose own name is lost in a power cut is lost with it.
    if (auto created = platform::create_folders_durably(folder); !created) {
        return std::unexpected(StorageError::target_unavailable(folder.string() + ": " + created.error().text(),
                                                                 created.error().code()));
    }
    std::error_code ec;

    const bool source_in_temp = source.parent_path().filename().native() == kTempFolderName;
    std::optional<StagedCopy> staged;

    for (unsigned n = 1; n <= kMaxCollisionNumber; ++n) {
        const fs::path candidate = folder / (n == 1 ? std::string(name) : collision_name(name, n));
        if (candidate == source) return PlacedFile{candidate, false};

        if (!metadata_readable(candidate)) {
            const auto claim = claim_candidate(source, candidate, folder, after, staged);
            if (!claim) return std::unexpected(claim.error());
            if (*claim == Claim::Placed) {
                // Best effort: the rename is done either way.
                (void)platform::sync_directory(folder);
                return PlacedFile{candidate, false};
            }
            // Someone else's file arrived there first; judge it like any other.
        }

        const auto same = holds_content(candidate, expected_hash);
        if (!same) return std::unexpected(same.error());
        if (*same) {
            if (source_in_temp && after == SourceAfter::Removed) fs::remove(source, ec);
            return PlacedFile{candidate, true};
        }
    }
    return std::unexpected(StorageError::io(IoError::invalid_data("too many name collisions", folder)));
}

StorageResult<StoredFile> finalize_upload(const Storage& storage, const fs::path& temp_file, std::string_view device_folder,
                                          std::string_view name, std::string_view expected_hash,
                                          std::optional<std::string_view> capture_time,
                                          std::optional<std::string_view> album, const platform::Clock& clock) {
    const std::string file_name = sanitize_file_name(name, kFileNameLimit);
    const CalendarDate receiving_day = local_date(clock.now());
    const CaptureDate dated = capture_date(temp_file, capture_time, receiving_day);
    const fs::path folder =
        device_album_dir(storage.target_dir, device_folder, album) / date_folders(storage.layout, dated.date);

    auto placed = place_file(temp_file, folder, file_name, expected_hash, SourceAfter::Kept);
    if (!placed) return std::unexpected(placed.error());
    return StoredFile{std::move(placed->path), placed->duplicate, dated.source};
}

void release_temp_file(const fs::path& temp_file) { (void)platform::remove_file(temp_file); }

}  // namespace lumidock
