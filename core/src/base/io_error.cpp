#include "base/io_error.h"

#include <cerrno>
#include <cstring>

namespace lumidock {

IoError IoError::os(std::error_code code, std::filesystem::path path) {
    IoError e;
    e.kind_ = Kind::Os;
    e.code_ = code;
    e.path_ = std::move(path);
    return e;
}

IoError IoError::last_os(std::filesystem::path path) {
    return os(std::error_code(errno, std::system_category()), std::move(path));
}

IoError IoError::invalid_data(std::string message, std::filesystem::path path, std::optional<RefusedAt> refused_at) {
    IoError e;
    e.kind_ = Kind::InvalidData;
    e.code_ = std::make_error_code(std::errc::invalid_argument);
    e.message_ = std::move(message);
    e.path_ = std::move(path);
    e.refused_at_ = refused_at;
    return e;
}

bool IoError::is_not_found() const {
    // A file standing where a folder should be (ENOTDIR) is a real error, not
    // an absent file.
    return kind_ == Kind::Os && code_ == std::errc::no_such_file_or_directory;
}

std::string IoError::text() const {
    if (kind_ == Kind::InvalidData) return message_;
    return os_error_text(code_);
}

IoError IoError::with_path(std::filesystem::path path) const& {
    IoError e = *this;
    e.path_ = std::move(path);
    return e;
}

std::string os_error_text(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return std::string(std::strerror(code.value())) + " (os error " + std::to_string(code.value()) + ")";
    }
    return code.message();
}

}  // namespace lumidock
