#include "store/data_dir_lock.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/file_lock.h"
#include "store/record_file.h"

namespace lumidock {

class DataDirLock {
public:
    explicit DataDirLock(platform::FileLock lock) : lock_(std::move(lock)) {}

private:
    platform::FileLock lock_;
};

namespace {

namespace fs = std::filesystem;

struct LockRegistry {
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<DataDirLock>> locks;
};

LockRegistry& lock_registry() {
    static LockRegistry instance;
    return instance;
}

fs::path lock_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (ec) return fs::absolute(data_dir).lexically_normal();
    return key;
}

}  // namespace

std::string DataDirLockError::text() const {
    if (kind_ == Kind::InUse) return fmt::format("the data directory {} is in use by another Lumidock", dir_.string());
    return fmt::format("could not lock the data directory {}: {}", dir_.string(), source_.text());
}

std::expected<std::shared_ptr<DataDirLock>, DataDirLockError> lock_data_dir(const fs::path& data_dir) {
    if (auto created = create_private_folder(data_dir); !created)
        return std::unexpected(DataDirLockError(DataDirLockError::Kind::Io, data_dir, created.error()));

    LockRegistry& registry = lock_registry();
    const std::lock_guard guard(registry.mutex);
    std::erase_if(registry.locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<DataDirLock>& slot = registry.locks[lock_key(data_dir)];
    if (auto held = slot.lock()) return held;

    auto taken = platform::try_lock_file(data_dir / kDataDirLockFileName);
    if (!taken) {
        const auto kind = platform::is_lock_held_elsewhere(taken.error()) ? DataDirLockError::Kind::InUse
                                                                          : DataDirLockError::Kind::Io;
        return std::unexpected(DataDirLockError(kind, data_dir, taken.error()));
    }
    auto lock = std::make_shared<DataDirLock>(std::move(*taken));
    slot = lock;
    return lock;
}

}  // namespace lumidock
