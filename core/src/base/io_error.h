#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace lumidock {

// An I/O failure as the data store reports it: either the operating system's
// error, or content that is not acceptable ("invalid data") with the reader's
// message. Every error remembers the path it concerns, for logs.
class IoError {
public:
    enum class Kind { Os, InvalidData };

    // Where the reader stopped in content it refused (lines from 1, columns
    // as byte counts), and whether the content was not even well-formed
    // (malformed) rather than well-formed but not acceptable.
    struct RefusedAt {
        bool malformed = false;
        std::size_t line = 0;
        std::size_t column = 0;
        friend bool operator==(const RefusedAt&, const RefusedAt&) = default;
    };

    static IoError os(std::error_code code, std::filesystem::path path = {});
    // errno of the last failed call.
    static IoError last_os(std::filesystem::path path = {});
    static IoError invalid_data(std::string message, std::filesystem::path path = {},
                                std::optional<RefusedAt> refused_at = std::nullopt);

    Kind kind() const { return kind_; }
    bool is_invalid_data() const { return kind_ == Kind::InvalidData; }
    bool is_not_found() const;
    const std::error_code& code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }
    // Where invalid data was refused, when the reader knew.
    const std::optional<RefusedAt>& refused_at() const { return refused_at_; }

    // "No such file or directory (os error 2)" for an OS error, the reader's
    // message for invalid data. The path is not part of it.
    std::string text() const;

    IoError with_path(std::filesystem::path path) const&;

private:
    Kind kind_ = Kind::Os;
    std::error_code code_;
    std::string message_;
    std::filesystem::path path_;
    std::optional<RefusedAt> refused_at_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The text of an OS error code as the system reports it, followed by
// " (os error N)".
std::string os_error_text(const std::error_code& code);

}  // namespace lumidock
