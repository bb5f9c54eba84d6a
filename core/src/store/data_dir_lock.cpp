/*
 * Gives this process exclusive hold of a data directory through a lock file and shares that hold
 * among callers within the process. lock_data_dir first looks in a process-wide registry for a
 * live lock; only without one does it lock the file and write the program name and process id into
 * it. A process that is refused reads that text back to name the holder. The registry keeps weak
 * pointers, so the lock lasts only while some caller keeps the returned shared_ptr.
 */
#include "store/data_dir_lock.h"

#include <charconv>
#include <fstream>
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

// Resolving links and relative parts lets different spellings of one directory share an entry. If
// that fails, the key is the absolute path, tidied as text only.
fs::path lock_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (ec) return fs::absolute(data_dir).lexically_normal();
    return key;
}

}  // namespace

std::optional<DataDirHolder> read_lock_holder(const fs::path& lock_file) {
    std::ifstream in(lock_file, std::ios::binary);
    // At most 256 bytes are read. A file that cannot be opened yields zero bytes, which the parser
    // answers with no holder.
    std::string text(256, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_data_dir_holder(text);
}

std::string lock_holder_text() { return fmt::format("{} {}\n", platform::this_program_name(), platform::this_process_id()); }

// Reads back what lock_holder_text writes: "dock 4321\n" gives program "dock" and pid 4321. The
// split is at the last space, and a program name that itself contains a space is refused below.
std::optional<DataDirHolder> parse_data_dir_holder(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::size_t space = text.rfind(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    const std::string_view program = text.substr(0, space);
    const std::string_view number = text.substr(space + 1);
    // A program name of printable ASCII only: the text reaches a window and
    // a terminal.
    for (char c : program)
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    long pid = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pid);
    // The number must fill the rest of the text, so "43x" is refused, as are zero and negative
    // values.
    if (error != std::errc() || end != number.data() + number.size() || pid <= 0) return std::nullopt;
    return DataDirHolder{std::string(program), pid};
}

std::string DataDirLockError::text() const {
    if (kind_ == Kind::InUse) {
        if (holder_)
            return fmt::format("the data directory {} is in use by another Lumidock ({}, process {})", dir_.string(),
                               holder_->program, holder_->pid);
        return fmt::format("the data directory {} is in use by another Lumidock", dir_.string());
    }
    return fmt::format("could not lock the data directory {}: {}", dir_.string(), source_.text());
}

std::expected<std::shared_ptr<DataDirLock>, DataDirLockError> lock_data_dir(const fs::path& data_dir) {
    if (auto created = create_private_folder(data_dir); !created)
        return std::unexpected(DataDirLockError(DataDirLockError::Kind::Io, data_dir, created.error()));

    LockRegistry& registry = lock_registry();
    // Held until the file lock is registered, so a second thread asking for the same directory
    // finds the first one's lock.
    const std::lock_guard guard(registry.mutex);
    std::erase_if(registry.locks, [](const auto& entry) { return entry.second.expired(); });
    // Creates an empty entry for a new directory. If locking fails, the entry counts as expired
    // and the next call erases it.
    std::weak_ptr<DataDirLock>& slot = registry.locks[lock_key(data_dir)];
    if (auto held = slot.lock()) return held;

    const fs::path lock_file = data_dir / kDataDirLockFileName;
    auto taken = platform::try_lock_file(lock_file);
    if (!taken) {
        if (platform::is_lock_held_elsewhere(taken.error()))
            return std::unexpected(
                DataDirLockError(DataDirLockError::Kind::InUse, data_dir, taken.error(), read_lock_holder(lock_file)));
        return std::unexpected(DataDirLockError(DataDirLockError::Kind::Io, data_dir, taken.error()));
    }
    // Only a name for messages: a lock whose name cannot be written still
    // holds the directory.
    (void)taken->replace_contents(lock_holder_text());
    auto lock = std::make_shared<DataDirLock>(std::move(*taken));
    slot = lock;
    return lock;
}

}  // namespace lumidock
