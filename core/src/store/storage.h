#pragma once

// What every placement operation works on: the target folder with its
// layout, the names the system keeps there, and the storage error.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/io_error.h"
#include "store/config.h"

namespace lumidock {

// Uploads in progress, one file per upload id, directly in the target folder.
inline constexpr std::string_view kTempFolderName = ".lumidock-tmp";
// The temporary folder's name in earlier versions; taken over when found.
inline constexpr std::string_view kLegacyTempFolderName = ".mervanto-tmp";
// Written and deleted again in the temporary folder to prove it is writable;
// each probe adds "-" and random hex digits of its own.
inline constexpr std::string_view kWriteProbeName = ".write-probe";

struct Storage {
    std::filesystem::path target_dir;
    FolderLayout layout = FolderLayout::Month;
};

// A failure of the target folder: it (or a folder in it) could not be
// created or written, or another I/O step of placing or hashing failed.
class StorageError {
public:
    // The text is the folder's path, ": " and the system's error text; the
    // system's error itself goes with it where there is one.
    static StorageError target_unavailable(std::string text, std::error_code cause = {}) {
        return StorageError(TargetUnavailable{std::move(text), cause});
    }
    static StorageError io(IoError error) { return StorageError(std::move(error)); }

    bool is_target_unavailable() const { return std::holds_alternative<TargetUnavailable>(value_); }
    // The I/O error of an Io failure; only valid when !is_target_unavailable().
    const IoError& io_error() const { return std::get<IoError>(value_); }
    // The system's error why the target folder cannot be used; empty when
    // not known or not a TargetUnavailable failure.
    std::error_code target_cause() const;
    // "target folder not available: {text}" or "io error: {I/O error text}".
    std::string text() const;

private:
    struct TargetUnavailable {
        std::string text;
        std::error_code cause;
    };
    explicit StorageError(std::variant<TargetUnavailable, IoError> value) : value_(std::move(value)) {}

    std::variant<TargetUnavailable, IoError> value_;
};

std::string format_storage_error(const StorageError& error);

// Why files cannot be stored in the target folder, as a person is told it,
// from the system's error: the same answer in every program and language.
enum class TargetProblem {
    Unknown,       // no error known (the folder cannot be written)
    NoPermission,  // EACCES, EPERM
    ReadOnly,      // EROFS
    Full,          // ENOSPC, EDQUOT
    FileInTheWay,  // ENOTDIR, EEXIST
    Missing,       // ENOENT: missing, and it cannot be made there
    DriveError,    // EIO
    Other,         // any other error: the system's own text
};
TargetProblem target_problem(const std::error_code& cause);

template <typename T>
using StorageResult = std::expected<T, StorageError>;

}  // namespace lumidock
