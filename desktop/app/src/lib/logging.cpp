/*
 * Filters log messages by module and level, formats them, and sends them to the console at once
 * and to a daily file through a bounded queue. The module is derived from the source path of the
 * logging call, so the filter's directives follow the folder layout. Logging starts in two steps:
 * hold_logging prints lines and also keeps them in memory, then install_logging hands the kept
 * lines to the file queue and replaces the default logger. The queue's own thread does the file
 * writes, so a logging call does not wait for the disk. At shutdown, finish gives that thread a
 * limited time to write what is left.
 */
#include "lib/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "base/log.h"

namespace lumidock::shell {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips spaces and tabs only. The result is a view into the argument, and blank text gives an
// empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Accepts these six names in any case. Another spelling, such as "warning", gives none, and that
// makes parse_log_filter reject the whole text.
std::optional<LogLevel> parse_level(std::string_view text) {
    const std::string name = lowered(text);
    if (name == "trace") return spdlog::level::trace;
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warn") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    if (name == "off") return spdlog::level::off;
    return std::nullopt;
}

bool valid_module_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A directive covers its own module and those nested below it: "mdns" covers "mdns" and
// "mdns::socket" but not "mdnsx", because the match must end at "::".
bool covers(std::string_view directive_module, std::string_view module) {
    if (module.size() < directive_module.size() || module.substr(0, directive_module.size()) != directive_module)
        return false;
    return module.size() == directive_module.size() || module.substr(directive_module.size(), 2) == "::";
}

// Each name is five characters wide, which level_of_log_line relies on when it cuts the field out
// again. Levels without a case of their own, such as critical, read as "ERROR".
std::string_view level_name(LogLevel level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

std::string_view level_colour(LogLevel level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// Rounds down to the whole second, also before 1970, so that it agrees with the microseconds
// format_log_line computes. gmtime_r fills a local struct, so threads do not share a buffer.
std::tm utc_calendar(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(time));
    std::tm calendar{};
    ::gmtime_r(&seconds, &calendar);
    return calendar;
}

// Path components after the last occurrence of `marker`, or none.
std::optional<std::string_view> after(std::string_view file, std::string_view marker) {
    const auto at = file.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return file.substr(at + marker.size());
}

std::string module_path(std::string_view relative) {
    // Cuts the extension only when the last dot lies in the file name; a dot in a folder name has
    // a slash after it and stays. "http/http1.cpp" becomes "http::http1".
    if (const auto dot = relative.rfind('.'); dot != std::string_view::npos && relative.find('/', dot) == std::string_view::npos)
        relative = relative.substr(0, dot);
    std::string out;
    for (const char c : relative) {
        if (c == '/')
            out += "::";
        else
            out += c;
    }
    return out;
}

}  // namespace

// Falls back to the base level when no directive covers the module. With
// "info,core=warn,core::store=debug", the module "core::store::devices" gets debug, "core::log"
// gets warn and "mdns" gets info.
LogLevel LogFilter::level_for(std::string_view module) const {
    LogLevel level = base;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [name, module_level] : modules) {
        // The longest match wins; between equals, the later directive.
        if (covers(name, module) && (!found || name.size() >= best)) {
            level = module_level;
            best = name.size();
            found = true;
        }
    }
    return level;
}

bool LogFilter::enabled(std::string_view module, LogLevel level) const {
    const LogLevel threshold = level_for(module);
    // Off is the highest value in spdlog's order, so the comparison alone would still let through
    // a message that itself carries the level off.
    return threshold != spdlog::level::off && level >= threshold;
}

// The logger's own level is set to this, so spdlog discards early what no directive could accept;
// the exact decision per module is left to the sink.
LogLevel LogFilter::lowest() const {
    LogLevel lowest = base;
    for (const auto& entry : modules)
        if (entry.second < lowest) lowest = entry.second;
    return lowest;
}

// One bad directive rejects the whole text, while empty ones are skipped, so "info, mdns=debug,"
// is valid: base info, one module at debug, and an empty last piece. A word without "=" must be a
// level and sets the base; a later one replaces it.
std::optional<LogFilter> parse_log_filter(std::string_view directives) {
    LogFilter filter;
    std::string_view rest = directives;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view directive = trimmed(rest.substr(0, comma));
        if (!directive.empty()) {
            const auto equals = directive.find('=');
            if (equals == std::string_view::npos) {
                const auto level = parse_level(directive);
                if (!level) return std::nullopt;
                filter.base = *level;
            } else {
                const std::string_view module = trimmed(directive.substr(0, equals));
                const auto level = parse_level(trimmed(directive.substr(equals + 1)));
                if (!valid_module_name(module) || !level) return std::nullopt;
                filter.modules.emplace_back(std::string(module), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return filter;
}

// An unset, blank or malformed variable leads to the default filter. That constant must itself
// parse, because the result is dereferenced without a check.
LogFilter log_filter_from(std::optional<std::string_view> variable) {
    if (variable && !trimmed(*variable).empty()) {
        if (auto filter = parse_log_filter(*variable)) return std::move(*filter);
    }
    return *parse_log_filter(kDefaultLogFilter);
}

// Example results: "core/src/store/devices.cpp" gives "core::store::devices" and
// "desktop/app/src/lib/logging.cpp" gives "shell::logging". Directives are matched against these
// names, so moving a source file can change which directive applies to it.
std::string module_of_source(std::string_view file) {
    if (auto core = after(file, "core/src/")) {
        const std::string module = module_path(*core);
        // The mdns files share the one name "mdns", except the announcement, which falls through
        // and becomes "core::mdns::announcement".
        if (module.starts_with("mdns::") && module != "mdns::announcement") return "mdns";
        if (module == "http::http" || module.starts_with("http::http1") || module.starts_with("http::http2") ||
            module == "http::connection")
            return "http";
        return "core::" + module;
    }
    if (auto shell = after(file, "desktop/app/src/")) {
        std::string_view relative = *shell;
        if (relative.starts_with("lib/")) relative.remove_prefix(4);
        return "shell::" + module_path(relative);
    }
    if (auto framework = after(file, "desktop/framework/")) {
        std::string_view relative = *framework;
        // Folders below the framework are dropped: only the file name counts.
        if (const auto slash = relative.rfind('/'); slash != std::string_view::npos) relative.remove_prefix(slash + 1);
        return "framework::" + module_path(relative);
    }
    // An empty name tells module_of to use the logger's name instead.
    return {};
}

std::string module_of(const spdlog::details::log_msg& message) {
    if (message.source.filename != nullptr) {
        std::string module = module_of_source(message.source.filename);
        if (!module.empty()) return module;
    }
    // spdlog's name is a view that need not end in a NUL, so its length is passed along.
    return std::string(message.logger_name.data(), message.logger_name.size());
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view module,
                            std::string_view text, bool colour) {
    const std::tm calendar = utc_calendar(time);
    // Subtracting the rounded-down second keeps this between 0 and 999999 even before 1970: a
    // quarter second before the epoch gives 750000, not a negative number.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            time - std::chrono::floor<std::chrono::seconds>(time))
                            .count();
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", calendar.tm_year + 1900,
                  calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec,
                  static_cast<long long>(micros));
    std::string line;
    // An uncoloured line adds 36 characters to module and text: 27 for the stamp, 5 for the level,
    // 3 spaces and a colon.
    line.reserve(text.size() + module.size() + 48);
    if (colour) line += "\x1b[2m";
    line += stamp;
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_name(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += "\x1b[2m";
    line += module;
    line += ':';
    if (colour) line += "\x1b[0m";
    line += ' ';
    line += text;
    return line;
}

// Carries no time and no colour; the level goes to journal_line along with the text.
std::string format_journal_line(LogLevel level, std::string_view module, std::string_view text) {
    std::string body(module);
    body += ": ";
    body += text;
    return log::journal_line(level, body);
}

// Reads back the uncoloured form of format_log_line. A coloured line starts with an escape
// sequence, so it gives none.
std::optional<LogLevel> level_of_log_line(std::string_view line) {
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ", then the level padded to five characters.
    constexpr std::string_view kStampShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // The 7 are the space, the five-character level and the space after it; this check keeps the
    // reads at up to at + 6 inside the line.
    if (line.size() < kStampShape.size() + 7) return std::nullopt;
    for (std::size_t i = 0; i < kStampShape.size(); ++i) {
        const char want = kStampShape[i];
        const char c = line[i];
        // A 'd' in the shape stands for a digit, and other characters must match exactly. Ranges
        // are not checked, so month 99 would pass.
        if (want == 'd' ? (c < '0' || c > '9') : c != want) return std::nullopt;
    }
    const std::size_t at = kStampShape.size();
    if (line[at] != ' ' || line[at + 6] != ' ') return std::nullopt;
    const std::string_view field = line.substr(at + 1, 5);
    for (const LogLevel level : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
                                 spdlog::level::err})
        if (field == level_name(level)) return level;
    return std::nullopt;
}

// Uses the UTC date, like the stamps inside the file, so a new file begins at midnight UTC and not
// at local midnight.
std::string log_file_name(std::chrono::system_clock::time_point time) {
    const std::tm calendar = utc_calendar(time);
    char name[64];
    std::snprintf(name, sizeof name, "desktop.log.%04d-%02d-%02d", calendar.tm_year + 1900, calendar.tm_mon + 1,
                  calendar.tm_mday);
    return name;
}

// Age is judged by the time of last modification, not by the date in the name. Errors are not
// reported: a folder that cannot be opened is left alone, and an entry that cannot be examined is
// skipped.
void remove_old_logs(const std::filesystem::path& folder, std::chrono::system_clock::time_point cutoff) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    // The descriptor belongs to the listing, and closedir closes it.
    const int dir_fd = ::dirfd(listing);
    constexpr std::string_view prefix = "desktop.log";
    const auto cutoff_ns = std::chrono::floor<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        struct stat info{};
        // The entry itself, never what a link points to.
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const long long written =
            static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + static_cast<long long>(info.st_mtim.tv_nsec);
        // A file written exactly at the cutoff is kept.
        if (written >= cutoff_ns) continue;
        // unlinkat without AT_REMOVEDIR refuses a folder, which is meant.
        (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

DailyLogFile::DailyLogFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

DailyLogFile::~DailyLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The file is chosen by the line's own time, not the current time, so a line queued before
// midnight UTC still lands in its own day's file. There is no lock here; install_logging has only
// the queue's thread call this.
void DailyLogFile::write(const LogLine& line) {
    std::string name = log_file_name(line.time);
    if (fd_ < 0 || name != open_name_) {
        if (fd_ >= 0) ::close(fd_);
        // The folder must already exist. Appending keeps what an earlier run wrote that day, and
        // the mode limits a new file to its owner.
        fd_ = ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // After a failed open the name is cleared and the line is lost; the next line tries to
        // open the file again.
        open_name_ = fd_ >= 0 ? std::move(name) : std::string();
        if (fd_ < 0) return;
    }
    const char* data = line.text.data();
    std::size_t left = line.text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        // An interrupted write is repeated; another error gives up the rest of this line. A short
        // write continues after the bytes already taken.
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The thread starts inside the initialiser list and uses the other members at once, so thread_
// must be declared after everything write_loop touches.
LogQueue::LogQueue(std::size_t capacity, Writer writer)
    : capacity_(capacity), writer_(std::move(writer)), thread_([this] { write_loop(); }) {}

// Waits without a time limit until the lines already queued are written. Call finish first where
// the wait must be bounded, though the join here still waits for a slow writer.
LogQueue::~LogQueue() {
    {
        std::unique_lock lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Never waits for room: when the queue is full or finishing, the line is counted as dropped and
// refused. Capacity covers waiting lines only, since a batch being written has already left
// lines_.
bool LogQueue::push(LogLine line) {
    {
        std::unique_lock lock(mutex_);
        if (finishing_ || lines_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        lines_.push_back(std::move(line));
    }
    wake_.notify_one();
    return true;
}

// The first limit bounds the wait for the lock, the second the wait for the thread to end. True
// means that the queued lines have been passed to the writer. False from the first limit leaves
// the queue running, as finishing_ was not set.
bool LogQueue::finish(std::chrono::milliseconds handover, std::chrono::milliseconds drain) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(handover)) return false;
    finishing_ = true;
    wake_.notify_all();
    return done_.wait_for(lock, drain, [this] { return ended_; });
}

std::uint64_t LogQueue::dropped() const {
    std::unique_lock lock(mutex_);
    return dropped_;
}

void LogQueue::write_loop() {
    std::deque<LogLine> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return finishing_ || !lines_.empty(); });
        // Ends only once nothing is left, so lines queued before finishing_ was set are still
        // written.
        if (lines_.empty() && finishing_) break;
        // Swapping with the empty batch takes all waiting lines in order, and the writing then
        // happens without the lock, so push is not held up by the disk.
        batch.swap(lines_);
        lock.unlock();
        for (const LogLine& line : batch) writer_(line);
        batch.clear();
        lock.lock();
    }
    // Set with the lock held, so finish cannot miss the change between its check and its wait.
    ended_ = true;
    done_.notify_all();
}

namespace {

// The console's form of a line, written at once; no console: nothing.
void write_to_console(std::FILE* console, bool colour, bool journal, const spdlog::details::log_msg& message,
                      std::string_view module) {
    if (console == nullptr) return;
    const std::string_view text(message.payload.data(), message.payload.size());
    std::string line = journal ? format_journal_line(message.level, module, text)
                               : format_log_line(message.time, message.level, module, text, colour);
    // The line break joins the text first, so the whole line goes out in a single fwrite.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
}

// The file's form of a line: never coloured.
LogLine file_line(const spdlog::details::log_msg& message, std::string_view module) {
    const std::string_view text(message.payload.data(), message.payload.size());
    std::string line = format_log_line(message.time, message.level, module, text, false);
    line += '\n';
    // The text is a copy: spdlog's message only borrows its payload for the duration of the call,
    // while this line is written later by another thread.
    return LogLine{message.time, std::move(line)};
}

}  // namespace

ShellSink::ShellSink(LogFilter filter, std::FILE* console, bool colour, std::shared_ptr<LogQueue> queue, bool journal)
    : filter_(std::move(filter)), console_(console), colour_(colour), journal_(journal), queue_(std::move(queue)) {}

void ShellSink::sink_it_(const spdlog::details::log_msg& message) {
    const std::string module = module_of(message);
    if (!filter_.enabled(module, message.level)) return;
    write_to_console(console_, colour_, journal_, message, module);
    // The result of push is ignored: with a full queue, the line is missing from the file but has
    // already been printed on the console.
    if (queue_) queue_->push(file_line(message, module));
}

// Flushes the console only; lines for the file are written by the queue's thread in its own time.
void ShellSink::flush_() {
    if (console_ != nullptr) std::fflush(console_);
}

HeldLogSink::HeldLogSink(LogFilter filter, std::FILE* console, bool colour, bool journal)
    : filter_(std::move(filter)), console_(console), colour_(colour), journal_(journal) {}

// Leaves the sink empty, so the same line is not handed over twice.
std::vector<LogLine> HeldLogSink::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
}

void HeldLogSink::sink_it_(const spdlog::details::log_msg& message) {
    const std::string module = module_of(message);
    if (!filter_.enabled(module, message.level)) return;
    write_to_console(console_, colour_, journal_, message, module);
    // The earliest lines are the ones kept; once the limit is reached, later ones go to the
    // console only.
    if (held_.size() < kHeldLogLines) held_.push_back(file_line(message, module));
}

void HeldLogSink::flush_() {
    if (console_ != nullptr) std::fflush(console_);
}

void hold_logging(const LoggingSetup& setup) {
    auto sink = std::make_shared<HeldLogSink>(setup.filter, setup.console, setup.colour, setup.journal);
    auto logger = std::make_shared<spdlog::logger>("lumidock", std::move(sink));
    // A new spdlog logger starts at info, so without this, debug and trace lines would never reach
    // the sink.
    logger->set_level(setup.filter.lowest());
    spdlog::set_default_logger(std::move(logger));
}

std::shared_ptr<LogQueue> install_logging(const LoggingSetup& setup) {
    auto file = std::make_shared<DailyLogFile>(setup.log_folder);
    // The writer shares ownership of the file, which therefore stays open as long as the queue
    // needs it.
    auto queue = std::make_shared<LogQueue>(setup.queue_capacity, [file](const LogLine& line) { file->write(line); });
    if (auto* previous = spdlog::default_logger_raw(); previous != nullptr) {
        for (const auto& sink : previous->sinks()) {
            // Finds the sink that hold_logging installed; other sinks are passed over. The held
            // lines are queued before the new logger is set, so they come ahead of its lines in
            // the file.
            if (auto held = std::dynamic_pointer_cast<HeldLogSink>(sink)) {
                for (auto& line : held->take()) queue->push(std::move(line));
            }
        }
    }
    auto sink = std::make_shared<ShellSink>(setup.filter, setup.console, setup.colour, queue, setup.journal);
    auto logger = std::make_shared<spdlog::logger>("lumidock", std::move(sink));
    logger->set_level(setup.filter.lowest());
    spdlog::set_default_logger(std::move(logger));
    // The caller shares the queue with the sink and can call finish on it at shutdown. Lines
    // logged after that still reach the console but count as dropped for the file.
    return queue;
}

// A variable that is set but empty does not turn colour off; a non-empty value does, even "0".
// Output that is not a terminal is never coloured.
bool console_colour_from(std::optional<std::string_view> no_color, bool console_is_terminal) {
    return console_is_terminal && (!no_color || no_color->empty());
}

}  // namespace lumidock::shell
