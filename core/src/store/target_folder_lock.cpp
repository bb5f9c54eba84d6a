#include "store/target_folder_lock.h"

#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/file_lock.h"
#include "store/target_folder.h"

namespace lumidock {

class TargetFolderLock {
public:
    explicit TargetFolderLock(platform::FileLock lock) : lock_(std::move(lock)) {}

private:
    platform::FileLock lock_;
};

namespace {

namespace fs = std::filesystem;

// The same folder however it is written: through a link, with "..", or
// with a separator at its end.
fs::path canonical_key(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) key = fs::absolute(path).lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    return key;
}

struct LockRegistry {
    std::mutex mutex;
    // By target folder and data directory.
    std::map<std::pair<fs::path, fs::path>, std::weak_ptr<TargetFolderLock>> locks;
};

LockRegistry& lock_registry() {
    static LockRegistry instance;
    return instance;
}

// What flock answers where the file system has no locks to give (a network
// share without a lock service), as against a lock that someone holds.
bool locks_unsupported(const IoError& error) {
    if (error.kind() != IoError::Kind::Os) return false;
    const int code = error.code().value();
    return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS;
}

}  // namespace

std::string TargetFolderLockError::text() const {
    switch (kind_) {
        case Kind::InUse:
            if (holder_)
                return fmt::format("the target folder {} is in use by another Lumidock ({}, process {})", dir_.string(),
                                   holder_->program, holder_->pid);
            return fmt::format("the target folder {} is in use by another Lumidock", dir_.string());
        case Kind::Unsupported:
            return fmt::format("the target folder {} cannot be locked: {}", dir_.string(), source_.text());
        case Kind::Unavailable: break;
    }
    return fmt::format("could not lock the target folder {}: {}", dir_.string(), source_.text());
}

std::expected<std::shared_ptr<TargetFolderLock>, TargetFolderLockError> lock_target_folder(const Storage& storage,
                                                                                           const fs::path& data_dir) {
    using Kind = TargetFolderLockError::Kind;
    const fs::path& dir = storage.target_dir;
    if (auto created = create_temp_folder(storage); !created)
        return std::unexpected(TargetFolderLockError(Kind::Unavailable, dir, created.error()));

    LockRegistry& registry = lock_registry();
    const std::lock_guard guard(registry.mutex);
    std::erase_if(registry.locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<TargetFolderLock>& slot = registry.locks[{canonical_key(dir), canonical_key(data_dir)}];
    if (auto held = slot.lock()) return held;

    // A lock of this folder for another data directory of this process is
    // on another descriptor of the same file, which flock refuses like
    // another program's.
    const fs::path lock_file = temp_folder_path(storage) / kTargetFolderLockFileName;
    auto taken = platform::try_lock_file(lock_file);
    if (!taken) {
        if (platform::is_lock_held_elsewhere(taken.error()))
            return std::unexpected(TargetFolderLockError(Kind::InUse, dir, taken.error(), read_lock_holder(lock_file)));
        if (locks_unsupported(taken.error()))
            return std::unexpected(TargetFolderLockError(Kind::Unsupported, dir, taken.error()));
        return std::unexpected(TargetFolderLockError(Kind::Unavailable, dir, taken.error()));
    }
    // Only a name for messages: a lock whose name cannot be written still
    // holds the folder.
    (void)taken->replace_contents(lock_holder_text());
    auto lock = std::make_shared<TargetFolderLock>(std::move(*taken));
    slot = lock;
    return lock;
}

std::expected<void, TargetFolderLockError> TargetFolderClaim::take() {
    {
        const std::lock_guard guard(mutex_);
        if (lock_ || unsupported_) return {};
    }
    // Without the claim's own lock: this waits on the disk.
    auto taken = lock_target_folder(storage_, data_dir_);
    const std::lock_guard guard(mutex_);
    if (taken) {
        lock_ = std::move(*taken);
        return {};
    }
    if (taken.error().kind() != TargetFolderLockError::Kind::Unsupported) return std::unexpected(std::move(taken.error()));
    if (!unsupported_) {
        // Nothing keeps a second data directory off the folder then; what
        // this service cannot tell apart from another's stays where it is.
        log::warn("target folder cannot be locked; another Lumidock could serve it at the same time",
                  {{"target_dir", log::quoted(storage_.target_dir)}, {"error", taken.error().text()}});
        unsupported_ = true;
    }
    return {};
}

bool TargetFolderClaim::held() const {
    const std::lock_guard guard(mutex_);
    return lock_ != nullptr;
}

}  // namespace lumidock
