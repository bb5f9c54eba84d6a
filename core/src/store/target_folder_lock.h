#pragma once

// One data directory per target folder: whoever serves a target folder holds
// the lock file "lumidock.lock" in its temporary folder, naming its program
// and process as the data directory's lock does ("lumidock-service 1234").
// Two services that serve one folder at the same time would place into the
// same folders and take each other's write probes away. So a service that
// finds its target folder held stops before it sweeps or writes anything
// there. Data directories that take turns on a folder leave each other's
// unfinished uploads alone: a sweep knows its own by their upload ids.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "store/data_dir_lock.h"
#include "store/storage.h"

namespace lumidock {

inline constexpr std::string_view kTargetFolderLockFileName = "lumidock.lock";

// Held while it lives; shared by every state of the same data directory in
// this process that serves the same folder.
class TargetFolderLock;

class TargetFolderLockError {
public:
    // InUse: another program (or another data directory of this one) holds
    // it. Unavailable: the folder or its lock file cannot be made (a missing
    // drive, no permission). Unsupported: its file system takes no locks.
    enum class Kind { InUse, Unavailable, Unsupported };

    TargetFolderLockError(Kind kind, std::filesystem::path dir, IoError source,
                          std::optional<DataDirHolder> holder = {})
        : kind_(kind), dir_(std::move(dir)), source_(std::move(source)), holder_(std::move(holder)) {}

    Kind kind() const { return kind_; }
    const std::filesystem::path& dir() const { return dir_; }
    // InUse: who holds it, when its lock file says so.
    const std::optional<DataDirHolder>& holder() const { return holder_; }
    // "the target folder {dir} is in use by another Lumidock" (with
    // " ({program}, process {pid})" when the holder is known), "could not
    // lock the target folder {dir}: {error}", or "the target folder {dir}
    // cannot be locked: {error}".
    std::string text() const;

private:
    Kind kind_;
    std::filesystem::path dir_;
    IoError source_;
    std::optional<DataDirHolder> holder_;
};

// Creates the temporary folder (and the target folder when missing, taking
// over an older ".mervanto-tmp" as the write probe does) and takes its lock
// for `data_dir`. Within this process a claim of the same folder for the same
// data directory gets the lock already held, so that a backend restarted on
// its folder never stands in its own way; a claim for another data directory
// is refused as another program's would be.
std::expected<std::shared_ptr<TargetFolderLock>, TargetFolderLockError> lock_target_folder(
    const Storage& storage, const std::filesystem::path& data_dir);

// A service's claim on its target folder while it serves it: taken at its
// start, and again before an upload while the folder could not be locked (a
// drive that comes back later).
class TargetFolderClaim {
public:
    TargetFolderClaim(Storage storage, std::filesystem::path data_dir)
        : storage_(std::move(storage)), data_dir_(std::move(data_dir)) {}
    TargetFolderClaim(const TargetFolderClaim&) = delete;
    TargetFolderClaim& operator=(const TargetFolderClaim&) = delete;

    // Takes the lock unless held already. A file system that takes no locks
    // (some network shares) is served without one, and not asked again: the
    // first such answer is logged (WARN "target folder cannot be locked")
    // and this succeeds from then on. Blocking.
    std::expected<void, TargetFolderLockError> take();

    // Only a held claim may sweep away leftover write probes, which could
    // be those of another service serving the folder at the same time.
    bool held() const;

private:
    const Storage storage_;
    const std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    std::shared_ptr<TargetFolderLock> lock_;
    bool unsupported_ = false;
};

}  // namespace lumidock
