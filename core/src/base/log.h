#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/formatter.h>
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

// The systemd journal's form of a console line: the sd-daemon priority
// prefix ("<3>" error and critical, "<4>" warning, "<6>" info, "<7>" debug
// and trace), then the text, and the same prefix after each line end inside
// it. No time stamp and no source position: the journal records both of its
// own, and filters by the priority.
std::string_view journal_priority_prefix(spdlog::level::level_enum level);
std::string journal_line(spdlog::level::level_enum level, std::string_view text);

// Whether the variable JOURNAL_STREAM ("device:inode", in decimal) names the
// stream with that device and inode: systemd sets it for the standard output
// and error it connects to the journal, and a child whose streams were
// redirected inherits it with names that no longer match.
bool journal_stream_names(std::string_view variable, std::uint64_t device, std::uint64_t inode);

// A console sink's formatter that writes journal_line and a line end.
class JournalFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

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
