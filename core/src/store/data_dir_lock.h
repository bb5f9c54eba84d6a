#pragma once

// One Lumidock per data directory: whoever serves a data directory holds the
// lock file "lumidock.lock" in it, so that two programs never write the same
// record files or answer phones with the same identity on two ports. The
// holder writes its program's name and process id into the file ("lumidock
// 1234"), so that a program that finds the directory taken can say by whom;
// a file without them (an older holder) names no one.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/io_error.h"

namespace lumidock {

inline constexpr std::string_view kDataDirLockFileName = "lumidock.lock";

// Held while it lives; shared by everything of this process that serves the
// same directory.
class DataDirLock;

// The program that holds a data directory (or a target folder), as its lock
// file names it.
struct DataDirHolder {
    std::string program;  // "lumidock", "lumidock-service"
    long pid = 0;
};

// The holder that the lock file "text" names; none for an empty or foreign
// text.
std::optional<DataDirHolder> parse_data_dir_holder(std::string_view text);
// What the lock file at `lock_file` names, read without its lock: a holder
// that has not written yet (or an older one that never does) names no one.
std::optional<DataDirHolder> read_lock_holder(const std::filesystem::path& lock_file);
// "{program} {pid}" of this process, for the lock files it holds.
std::string lock_holder_text();

class DataDirLockError {
public:
    enum class Kind { InUse, Io };

    DataDirLockError(Kind kind, std::filesystem::path dir, IoError source, std::optional<DataDirHolder> holder = {})
        : kind_(kind), dir_(std::move(dir)), source_(std::move(source)), holder_(std::move(holder)) {}

    Kind kind() const { return kind_; }
    const std::filesystem::path& dir() const { return dir_; }
    // InUse: who holds it, when its lock file says so.
    const std::optional<DataDirHolder>& holder() const { return holder_; }
    // "the data directory {dir} is in use by another Lumidock" (with
    // " ({program}, process {pid})" when the holder is known), or
    // "could not lock the data directory {dir}: {error}".
    std::string text() const;

private:
    Kind kind_;
    std::filesystem::path dir_;
    IoError source_;
    std::optional<DataDirHolder> holder_;
};

// Creates the data directory when missing (private to the user) and takes its
// lock. Within one process a directory's lock is taken once and shared: a
// second claim while the first is held gets the same lock, so that a backend
// restarted in the same process never stands in its own way. The lock goes
// with the last holder.
std::expected<std::shared_ptr<DataDirLock>, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace lumidock
