#pragma once

// One Lumidock per data directory: whoever serves a data directory holds the
// lock file "lumidock.lock" in it, so that two programs never write the same
// record files or answer phones with the same identity on two ports.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/io_error.h"

namespace lumidock {

inline constexpr std::string_view kDataDirLockFileName = "lumidock.lock";

// Held while it lives; shared by everything of this process that serves the
// same directory.
class DataDirLock;

class DataDirLockError {
public:
    enum class Kind { InUse, Io };

    DataDirLockError(Kind kind, std::filesystem::path dir, IoError source)
        : kind_(kind), dir_(std::move(dir)), source_(std::move(source)) {}

    Kind kind() const { return kind_; }
    const std::filesystem::path& dir() const { return dir_; }
    // "the data directory {dir} is in use by another Lumidock", or
    // "could not lock the data directory {dir}: {error}".
    std::string text() const;

private:
    Kind kind_;
    std::filesystem::path dir_;
    IoError source_;
};

// Creates the data directory when missing (private to the user) and takes its
// lock. Within one process a directory's lock is taken once and shared: a
// second claim while the first is held gets the same lock, so that a backend
// restarted in the same process never stands in its own way. The lock goes
// with the last holder.
std::expected<std::shared_ptr<DataDirLock>, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace lumidock
