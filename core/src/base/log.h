#pragma once

#include <filesystem>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace lumidock::log {

// A named field of a structured log event, already rendered as text.
struct Field {
    std::string_view name;
    std::string value;
};

// Renders `text` the way a debug view shows it: in double quotes with
// backslashes, quotes and control characters escaped.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);

// "message name=value name=value": a fixed English message and its fields.
// Secrets (pairing tokens, keys, the pairing URL) never go into a field.
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

// Logs through the default spdlog logger; the process sets the sinks up.
// The caller's source file travels with the line: the desktop names the
// module of a line after it and filters by module.
inline void event(spdlog::level::level_enum level, std::string_view message, std::initializer_list<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
    auto* logger = spdlog::default_logger_raw();
    if (logger == nullptr || !logger->should_log(level)) return;
    logger->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()}, level,
                "{}", format_event(message, fields));
}
inline void debug(std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location where = std::source_location::current()) {
    event(spdlog::level::debug, m, f, where);
}
inline void info(std::string_view m, std::initializer_list<Field> f = {},
                 std::source_location where = std::source_location::current()) {
    event(spdlog::level::info, m, f, where);
}
inline void warn(std::string_view m, std::initializer_list<Field> f = {},
                 std::source_location where = std::source_location::current()) {
    event(spdlog::level::warn, m, f, where);
}
inline void error(std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location where = std::source_location::current()) {
    event(spdlog::level::err, m, f, where);
}

}  // namespace lumidock::log
