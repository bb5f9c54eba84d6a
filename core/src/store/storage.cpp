#include "store/storage.h"

#include <cerrno>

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

TargetProblem target_problem(const std::error_code& cause) {
    if (!cause) return TargetProblem::Unknown;
    if (cause.category() != std::system_category() && cause.category() != std::generic_category())
        return TargetProblem::Other;
    switch (cause.value()) {
        case EACCES:
        case EPERM: return TargetProblem::NoPermission;
        case EROFS: return TargetProblem::ReadOnly;
        case ENOSPC:
        case EDQUOT: return TargetProblem::Full;
        case ENOTDIR:
        case EEXIST: return TargetProblem::FileInTheWay;
        case ENOENT: return TargetProblem::Missing;
        case EIO: return TargetProblem::DriveError;
        default: return TargetProblem::Other;
    }
}

}  // namespace lumidock
