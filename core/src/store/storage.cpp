#include "store/storage.h"

namespace lumidock {

std::string StorageError::text() const {
    if (const auto* target = std::get_if<TargetUnavailable>(&value_)) return "target folder not available: " + target->text;
    return "io error: " + std::get<IoError>(value_).text();
}

std::error_code StorageError::target_cause() const {
    if (const auto* target = std::get_if<TargetUnavailable>(&value_)) return target->cause;
    return {};
}

std::string format_storage_error(const StorageError& error) { return error.text(); }

}  // namespace lumidock
