#pragma once

// The desktop's logging: one filter by module in front of two outputs, the
// console (coloured unless NO_COLOR) and a file per UTC day in the log
// folder, written by a thread of its own behind a bounded queue that drops
// new lines rather than make a caller wait. The core logs through the same
// process-wide logger, so its lines take the same way.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace lumidock::shell {

using LogLevel = spdlog::level::level_enum;

inline constexpr std::string_view kLogFilterVariable = "LUMIDOCK_LOG";
inline constexpr std::string_view kDefaultLogFilter = "info,mdns=warn,http=warn";
inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr std::chrono::seconds kLogRetention{1'209'600};  // 14 days

// Directives separated by commas: a level ("info") for every module, or a
// module, "=" and a level ("mdns=warn") for that module and the modules below
// it ("core" covers "core::http"). The most specific module wins; a list
// without a bare level leaves the others at INFO. Levels: trace, debug, info,
// warn, error, off, in any case.
struct LogFilter {
    LogLevel base = spdlog::level::info;
    std::vector<std::pair<std::string, LogLevel>> modules;

    LogLevel level_for(std::string_view module) const;
    bool enabled(std::string_view module, LogLevel level) const;
    // The lowest level any module passes.
    LogLevel lowest() const;
};

// None when any directive is invalid.
std::optional<LogFilter> parse_log_filter(std::string_view directives);
// The variable's list when it is set, not empty and wholly valid; else the
// default list.
LogFilter log_filter_from(std::optional<std::string_view> variable);

// The module of a source file: the mDNS responder's own files are "mdns", the
// HTTP protocol and connection files "http", other core files
// "core::<folder>::<name>", the shell's "shell::<name>" (its firewall files
// "shell::firewall::<name>"), the framework's "framework::<name>".
std::string module_of_source(std::string_view file);
// The line's module: from its source file, else the logger's name.
std::string module_of(const spdlog::details::log_msg& message);

// "2025-03-09T12:34:56.123456Z  INFO module: message name=value", with ANSI
// colours when asked for; no line end. For the journal:
// "<6>module: message name=value".
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view module,
                            std::string_view text, bool colour);
std::string format_journal_line(LogLevel level, std::string_view module, std::string_view text);
// The level of an uncoloured line of that form, read from its level field
// alone (what the message says plays no part); none when the line does not
// begin with a time stamp and a level.
std::optional<LogLevel> level_of_log_line(std::string_view line);

// "desktop.log.YYYY-MM-DD" of the UTC day of `time`.
std::string log_file_name(std::chrono::system_clock::time_point time);

// Deletes, as files, the entries of `folder` whose name begins with the 11
// bytes "desktop.log" and whose last write lies before `cutoff`. Folders stay,
// unreadable entries are skipped, nothing is reported.
void remove_old_logs(const std::filesystem::path& folder, std::chrono::system_clock::time_point cutoff);

struct LogLine {
    std::chrono::system_clock::time_point time;
    std::string text;  // with its line end
};

// Appends each line to the file of its UTC day in `folder`, opening the next
// file when the day changes. A file that cannot be opened loses its lines.
class DailyLogFile {
public:
    explicit DailyLogFile(std::filesystem::path folder);
    ~DailyLogFile();
    DailyLogFile(const DailyLogFile&) = delete;
    DailyLogFile& operator=(const DailyLogFile&) = delete;

    void write(const LogLine& line);

private:
    std::filesystem::path folder_;
    std::string open_name_;
    int fd_ = -1;
};

// A bounded queue with a writer thread. push never waits for the writer: a
// line that finds the queue full is dropped.
class LogQueue {
public:
    using Writer = std::function<void(const LogLine&)>;

    LogQueue(std::size_t capacity, Writer writer);
    // Finishes (without limit) and joins the writer.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // False when the line was dropped (queue full or finished).
    bool push(LogLine line);
    // Tells the writer to end once everything queued is written: waits at
    // most `handover` to deliver that, then at most `drain` for the writer to
    // end. True when everything was written.
    bool finish(std::chrono::milliseconds handover, std::chrono::milliseconds drain);
    std::uint64_t dropped() const;

private:
    void write_loop();

    const std::size_t capacity_;
    Writer writer_;
    mutable std::timed_mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any done_;
    std::deque<LogLine> lines_;
    bool finishing_ = false;
    bool ended_ = false;
    std::uint64_t dropped_ = 0;
    std::thread thread_;
};

// The one sink of the process-wide logger: filter, console, queue.
class ShellSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // `console` may be null (no console output); `queue` may be null.
    ShellSink(LogFilter filter, std::FILE* console, bool colour, std::shared_ptr<LogQueue> queue,
              bool journal = false);

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    const LogFilter filter_;
    std::FILE* console_;
    const bool colour_;
    const bool journal_;
    std::shared_ptr<LogQueue> queue_;
};

// The sink of the logger that runs before the log folder exists (the data
// directory is resolved, and a legacy one migrated, before it): lines go to
// the console at once and are held for the file, which install_logging then
// writes them to first. At most kHeldLogLines are held.
inline constexpr std::size_t kHeldLogLines = 1'000;
class HeldLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    HeldLogSink(LogFilter filter, std::FILE* console, bool colour, bool journal = false);
    std::vector<LogLine> take();

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    const LogFilter filter_;
    std::FILE* console_;
    const bool colour_;
    const bool journal_;
    std::vector<LogLine> held_;
};

struct LoggingSetup {
    std::filesystem::path log_folder;
    LogFilter filter;
    bool colour = true;
    // The console is the systemd journal's stream: its lines carry the
    // journal's priority prefix instead of a time stamp and a level.
    bool journal = false;
    std::FILE* console = stdout;
    std::size_t queue_capacity = kLogQueueCapacity;
};

// Installs the process-wide logger that holds its lines (HeldLogSink); the
// setup's folder is not used.
void hold_logging(const LoggingSetup& setup);

// Installs the process-wide logger and returns its file queue (kept by the
// process for its whole life). The lines a held logger kept go to the file
// first.
std::shared_ptr<LogQueue> install_logging(const LoggingSetup& setup);

// Colours only on a terminal: a console sent to a file or a pipe (a
// session's log, `lumidock > file`) would keep the escape codes. NO_COLOR
// set to a non-empty text switches them off on a terminal too.
bool console_colour_from(std::optional<std::string_view> no_color, bool console_is_terminal);

}  // namespace lumidock::shell
