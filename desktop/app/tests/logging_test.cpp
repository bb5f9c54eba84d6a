/*
 * Tests logging from its parts up to the whole: day files and their clean-up, the filter list,
 * module names, the line format, the queue, and last the logger as installed. The parts are mostly
 * driven by tables with fixed UTC times, so they don't depend on the time zone of the machine. In
 * the installed tests a log call passes the filter and ends up on a console stream and in the
 * day's file; the queue returned by the installation must be finished before either is read. Those
 * tests replace spdlog's process-wide default logger, so their fixture puts the former one back.
 */
#include "lib/logging.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "platform/known_folders.h"
#include "store/config.h"
#include "temp_folder.h"

namespace lumidock::shell {
namespace {

using namespace std::chrono_literals;
using lumidock::testing::read_file;
using lumidock::testing::TempFolder;
using lumidock::testing::write_file;
using Clock = std::chrono::system_clock;

// Builds the time from a day count since the epoch, with no time zone involved: utc(2025, 3, 9,
// 12, 34, 56) is 20156 days plus 45296 seconds, or 1741523696. The month must be 1 to 12, as the
// conversion to days is unspecified otherwise.
Clock::time_point utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
    const auto days = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
    return Clock::time_point(days) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

// Gives a file or directory a chosen age. lutimes changes a symbolic link itself and not its
// target. A failed ASSERT leaves only this helper, so the calling test carries on with the failure
// recorded.
void set_mtime(const std::filesystem::path& path, Clock::time_point when) {
    const auto since = when.time_since_epoch();
    timeval times[2];
    // The first element is the access time and the second the modification time; both get the same
    // whole second, and any fraction is dropped.
    times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// Checks both sides of midnight: 23:59:59.999 still belongs to its day, and one second after
// 23:59:59 on 31 December the year in the name changes too.
TEST(LogFiles, NamedByTheUtcDay) {
    EXPECT_EQ(log_file_name(utc(2025, 3, 9, 0, 0, 0)), "desktop.log.2025-03-09");
    EXPECT_EQ(log_file_name(utc(2025, 3, 9, 23, 59, 59) + 999ms), "desktop.log.2025-03-09");
    EXPECT_EQ(log_file_name(utc(2025, 12, 31, 23, 59, 59) + 1s), "desktop.log.2026-01-01");
}

// The file is chosen by the time stored in each line, not by the clock, so the line stamped
// exactly 00:00:00 starts the new day's file. The text is written as given, which is why each line
// brings its own newline.
TEST(LogFiles, LinesGoToTheFileOfTheirDay) {
    TempFolder folder;
    {
        // The inner scope ends this writer before the next one opens the same day's file, as
        // between two runs of the program.
        DailyLogFile file(folder.path());
        file.write({utc(2025, 3, 9, 23, 59, 59), "one\n"});
        file.write({utc(2025, 3, 10, 0, 0, 0), "two\n"});
        file.write({utc(2025, 3, 10, 8, 0, 0), "three\n"});
    }
    {
        DailyLogFile again(folder.path());  // a later start appends
        again.write({utc(2025, 3, 10, 9, 0, 0), "four\n"});
    }
    EXPECT_EQ(read_file(folder / "desktop.log.2025-03-09"), "one\n");
    EXPECT_EQ(read_file(folder / "desktop.log.2025-03-10"), "two\nthree\nfour\n");
}

// A file goes only if its name starts with exactly "desktop.log", case included, and its
// modification time is before the limit. The date in the name plays no part:
// desktop.log.2020-01-02 stays because it was modified 13 days ago. The rows at 13 and 15 days
// require the retention to lie between the two.
TEST(LogCleanUp, RemovesOnlyOldDesktopLogFiles) {
    TempFolder folder;
    const auto now = Clock::now();
    struct Entry {
        const char* name;
        std::chrono::hours age;
        // Creates a directory instead of a file: even an old one with a matching name must stay.
        bool folder;
        bool stays;
    };
    const Entry entries[] = {
        {"desktop.log.2020-01-01", 15 * 24h, false, false},
        {"desktop.log", 15 * 24h, false, false},
        {"desktop.logfoo", 15 * 24h, false, false},
        {"desktop.log.2020-01-02", 13 * 24h, false, true},
        {"desktop.log.today", 0h, false, true},
        {"desktop.lo", 15 * 24h, false, true},
        {"Desktop.log.2020-01-01", 15 * 24h, false, true},
        {"app.log", 15 * 24h, false, true},
        {"desktop.log.folder", 15 * 24h, true, true},
    };
    for (const Entry& e : entries) {
        if (e.folder)
            std::filesystem::create_directory(folder / e.name);
        else
            write_file(folder / e.name, "x");
        // Must come after the entry is created, since creating or writing it sets the modification
        // time to the present.
        set_mtime(folder / e.name, now - e.age);
    }
    // Uses the same now as the ages above, so the time spent creating the entries doesn't shift
    // the limit.
    remove_old_logs(folder.path(), now - kLogRetention);
    for (const Entry& e : entries) EXPECT_EQ(std::filesystem::exists(folder / e.name), e.stays) << e.name;
}

// There is nothing to compare: the test passes if the call returns, and an exception escaping from
// it would be reported as a failure.
TEST(LogCleanUp, MissingFolderIsNoFailure) {
    TempFolder folder;
    remove_old_logs(folder / "absent", Clock::now());
}

// A bare level applies to modules without an entry of their own, and module=level also covers what
// lies below it after "::", so shell=debug does not reach shellfish. The longest matching name
// wins: with "info,core=error,core::http=debug", core::http::server passes at debug while
// core::store::config is refused at warn. One bad directive discards the whole list: in
// "debug,mdns=loud" the valid debug has no effect either.
TEST(LogFilter, Directives) {
    struct Case {
        // Null stands for an unset variable and is handed on as nullopt, while "" is handed on as
        // a set but empty list.
        const char* variable;
        const char* module;
        LogLevel level;
        bool passes;
    };
    const Case cases[] = {
        // Default list.
        {nullptr, "shell::app", spdlog::level::info, true},
        {nullptr, "shell::app", spdlog::level::debug, false},
        {nullptr, "mdns", spdlog::level::info, false},
        {nullptr, "mdns", spdlog::level::warn, true},
        {nullptr, "http", spdlog::level::info, false},
        {nullptr, "core::mdns::announcement", spdlog::level::info, true},
        // A valid list replaces the default.
        {"debug", "mdns", spdlog::level::debug, true},
        {"warn,shell=debug", "shell::app", spdlog::level::debug, true},
        {"warn,shell=debug", "shell", spdlog::level::debug, true},
        {"warn,shell=debug", "shellfish", spdlog::level::info, false},
        {"warn,shell=debug", "core::http::server", spdlog::level::info, false},
        {"info,core=error,core::http=debug", "core::http::server", spdlog::level::debug, true},
        {"info,core=error,core::http=debug", "core::store::config", spdlog::level::warn, false},
        {"INFO, mdns = TRACE ,", "mdns", spdlog::level::trace, true},
        {"mdns=debug", "shell::app", spdlog::level::info, true},
        {"off", "shell::app", spdlog::level::err, false},
        // Any invalid directive keeps the whole default.
        {"debug,mdns=loud", "shell::app", spdlog::level::debug, false},
        {"debug,mdns=loud", "mdns", spdlog::level::info, false},
        {"verbose", "shell::app", spdlog::level::info, true},
        {"=debug", "shell::app", spdlog::level::debug, false},
        {"a b=debug", "shell::app", spdlog::level::debug, false},
        {"", "mdns", spdlog::level::info, false},
    };
    for (const Case& c : cases) {
        // Names the row in failure messages. The null check is needed because a std::string must
        // not be built from a null pointer.
        SCOPED_TRACE(std::string(c.variable ? c.variable : "<unset>") + " " + c.module);
        const LogFilter filter =
            log_filter_from(c.variable ? std::optional<std::string_view>(c.variable) : std::nullopt);
        EXPECT_EQ(filter.enabled(c.module, c.level), c.passes);
    }
}

// The name comes from the path around src, and a lib folder is left out:
// desktop/app/src/lib/app.cpp gives shell::app. Some protocol sources share the short names mdns
// and http, which the default filter keeps quieter. So responder.cpp is refused at info, while
// announcement.cpp, as core::mdns::announcement, passes. A path without a known layout gives an
// empty name.
TEST(LogModules, NamedAfterTheSourceFile) {
    EXPECT_EQ(module_of_source("/w/core/src/mdns/responder.cpp"), "mdns");
    EXPECT_EQ(module_of_source("/w/core/src/mdns/announcement.cpp"), "core::mdns::announcement");
    EXPECT_EQ(module_of_source("/w/core/src/http/http2_session.cpp"), "http");
    EXPECT_EQ(module_of_source("/w/core/src/http/connection.cpp"), "http");
    EXPECT_EQ(module_of_source("/w/core/src/http/server.cpp"), "core::http::server");
    EXPECT_EQ(module_of_source("/w/core/src/service/handlers/chunk.cpp"), "core::service::handlers::chunk");
    EXPECT_EQ(module_of_source("/w/core/src/store/config.cpp"), "core::store::config");
    EXPECT_EQ(module_of_source("/w/desktop/app/src/lib/app.cpp"), "shell::app");
    EXPECT_EQ(module_of_source("/w/desktop/app/src/firewall/firewall_linux.cpp"), "shell::firewall::firewall_linux");
    EXPECT_EQ(module_of_source("/w/desktop/framework/src/window.cpp"), "framework::window");
    EXPECT_EQ(module_of_source("elsewhere.cpp"), "");
}

TEST(LogLines, TimeLevelModuleMessage) {
    // The extra 789 ns must be cut off, leaving .123456. Levels are padded on the left to five
    // characters, which is why INFO has two spaces before it and ERROR one.
    const auto time = utc(2025, 3, 9, 12, 34, 56) + 123456us + 789ns;
    EXPECT_EQ(format_log_line(time, spdlog::level::info, "shell::app", "started a=1", false),
              "2025-03-09T12:34:56.123456Z  INFO shell::app: started a=1");
    EXPECT_EQ(format_log_line(time, spdlog::level::err, "mdns", "x", false), "2025-03-09T12:34:56.123456Z ERROR mdns: x");
    const std::string coloured = format_log_line(time, spdlog::level::warn, "m", "x", true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find("WARN"), std::string::npos);
}

// Another process's lines (the firewall helper's) are logged at the level
// their own field gives: what the message says never raises it.
TEST(LogLines, LevelIsReadFromTheLevelField) {
    // The same instant as the stamp in the table below, 2025-03-09T12:34:56.123456Z.
    const auto time = Clock::time_point(std::chrono::seconds(1741523696)) + std::chrono::microseconds(123456);
    for (const auto level : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
                             spdlog::level::err}) {
        // The message contains the word ERROR between spaces, just as the level field would have
        // it, so a plain search through the line would report the wrong level.
        const std::string line = format_log_line(time, level, "shell::firewall::firewalld_api", "m a=\" ERROR \"", false);
        EXPECT_EQ(level_of_log_line(line), level) << line;
    }
    struct Case {
        const char* line;
        std::optional<LogLevel> level;
    };
    // The level counts only in its fixed place: a 27-character stamp with microseconds, a space,
    // the level padded to five characters, and another space. Hence a stamp without microseconds,
    // a lower-case level, ERRORS, one space too many before INFO, or a line that ends right after
    // ERROR all give no level.
    const std::vector<Case> cases = {
        {"2025-03-09T12:34:56.123456Z  INFO shell::firewall: added zone=\" ERROR \"", spdlog::level::info},
        {"2025-03-09T12:34:56.123456Z  WARN shell: x ERROR y", spdlog::level::warn},
        {"2025-03-09T12:34:56.123456Z ERROR shell: x", spdlog::level::err},
        {"2025-03-09T12:34:56.123456Z DEBUG shell: x WARN", spdlog::level::debug},
        // No time stamp and level where they belong: no level of its own.
        {"Error executing command as another user: Not authorized ERROR ", std::nullopt},
        {"forged ERROR line", std::nullopt},
        {" ERROR shell: x", std::nullopt},
        {"2025-03-09T12:34:56Z ERROR shell: x", std::nullopt},
        {"2025-03-09T12:34:56.123456Z error shell: x", std::nullopt},
        {"2025-03-09T12:34:56.123456Z ERRORS shell: x", std::nullopt},
        {"2025-03-09T12:34:56.123456Z   INFO shell: x", std::nullopt},
        {"2025-03-09T12:34:56.123456Z ERROR", std::nullopt},
        {"x2025-03-09T12:34:56.123456Z ERROR shell: x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(level_of_log_line(c.line), c.level) << c.line;
}

TEST(LogColour, OnlyOnATerminalAndUnlessNoColorIsNonEmpty) {
    struct Case {
        std::optional<std::string_view> no_color;
        bool terminal;
        bool colour;
    };
    // Covers all six combinations. An empty variable counts as unset, and without a terminal there
    // is no colour whatever the variable says.
    const Case cases[] = {
        {std::nullopt, true, true}, {"", true, true},   {"1", true, false},
        {std::nullopt, false, false}, {"", false, false}, {"1", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console_colour_from(c.no_color, c.terminal), c.colour)
            << (c.no_color ? std::string(*c.no_color) : "unset") << " terminal=" << c.terminal;
}

TEST(LogQueue, DropsNewLinesWhenFullWithoutWaiting) {
    // The promises and the list are declared before the queue, so they outlive it and the
    // references its callback holds stay valid.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_taken;
    std::vector<std::string> written;
    // Only the callback touches this flag. It limits the signal and the wait to the first line; a
    // second set_value on the same promise would throw.
    bool first = true;
    // The capacity of 3 counts waiting lines, not the one the writer has already taken.
    LogQueue queue(3, [&](const LogLine& line) {
        if (first) {
            first = false;
            first_taken.set_value();
            released.wait();  // a disk that does not answer
        }
        written.push_back(line.text);
    });
    ASSERT_TRUE(queue.push({Clock::now(), "0"}));
    first_taken.get_future().wait();
    // The writer holds line 0; three more fit, the rest are dropped at once.
    const auto start = std::chrono::steady_clock::now();
    int accepted = 0;
    for (int i = 1; i <= 10; ++i) accepted += queue.push({Clock::now(), std::to_string(i)}) ? 1 : 0;
    // A generous bound: the writer stays blocked until the release below, so a push that waited
    // for room would never return.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(queue.dropped(), 7u);
    release.set_value();
    // The writer has to be released first, or finish could not succeed. Once it returns true,
    // everything accepted has been written and the list can be compared.
    EXPECT_TRUE(queue.finish(100ms, 5s));
    EXPECT_EQ(written, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(LogQueue, FinishGivesUpAfterItsLimit) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LogQueue queue(10, [&](const LogLine&) { released.wait(); });
    queue.push({Clock::now(), "stuck"});
    // The writer is still blocked on its only line, so finish must report false instead of waiting
    // for it.
    EXPECT_FALSE(queue.finish(100ms, 200ms));
    // Lets the blocked callback return before the queue is destroyed at the end of the test.
    release.set_value();
}

// The logger as the process installs it: core lines and shell lines pass the
// same filter to the console (coloured or not) and the day's file (never).
class InstalledLogging : public ::testing::Test {
protected:
    // The default logger is global to the process. Left in place, it would go on writing to this
    // test's console stream and folder during later tests.
    void TearDown() override { spdlog::set_default_logger(previous_); }

    // Installs logging with a temporary file as its console; a null filter selects the default
    // list. The caller must finish the returned queue before it reads the output.
    std::shared_ptr<LogQueue> install(const char* filter, bool colour) {
        console_ = std::tmpfile();
        LoggingSetup setup;
        setup.log_folder = folder_.path();
        setup.filter = log_filter_from(filter ? std::optional<std::string_view>(filter) : std::nullopt);
        setup.colour = colour;
        setup.console = console_;
        return install_logging(setup);
    }

    // Reads the console from its start and closes it, so call it once per test, after the last log
    // call.
    std::string console_text() {
        // Flushing and rewinding come before the first read, since the stream was last used for
        // writing and stands at its end.
        std::fflush(console_);
        std::rewind(console_);
        std::string text;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, console_)) text.append(buffer, n);
        std::fclose(console_);
        return text;
    }

    std::string file_text() { return read_file(folder_ / log_file_name(Clock::now())); }

    TempFolder folder_;
    std::FILE* console_ = nullptr;
    // Taken when the fixture is constructed, before the test body installs its own logger.
    std::shared_ptr<spdlog::logger> previous_ = spdlog::default_logger();
};

TEST_F(InstalledLogging, ColouredConsolePlainFile) {
    auto queue = install(nullptr, true);
    // Fields follow the message as key=value, so this line ends in "answer=42".
    log::info("something happened", {{"answer", "42"}});
    log::debug("not shown");
    ASSERT_TRUE(queue->finish(100ms, 5s));
    const std::string console = console_text();
    const std::string file = file_text();
    EXPECT_NE(console.find("\x1b["), std::string::npos);
    EXPECT_NE(console.find("something happened answer=42"), std::string::npos);
    // Looks for the bare escape character, so that no kind of colour sequence can slip into the
    // file.
    EXPECT_EQ(file.find("\x1b"), std::string::npos);
    EXPECT_NE(file.find(" INFO lumidock: something happened answer=42\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("not shown"), std::string::npos);
}

// The counterpart to the test before: the list "debug" lets through the kind of line that the
// default list refuses.
TEST_F(InstalledLogging, VariableOpensDebugWithoutColour) {
    auto queue = install("debug", false);
    log::debug("now shown");
    ASSERT_TRUE(queue->finish(100ms, 5s));
    const std::string console = console_text();
    EXPECT_EQ(console.find("\x1b"), std::string::npos);
    EXPECT_NE(console.find("DEBUG lumidock: now shown"), std::string::npos) << console;
    EXPECT_NE(file_text().find("now shown"), std::string::npos);
}

// On the journal's stream, console lines carry its priority instead of a
// stamp and a level, and no colour; the day's file keeps its own form.
TEST_F(InstalledLogging, JournalConsoleHasPrioritiesTheFileItsStamps) {
    // The setup is filled in by hand because install() doesn't set the journal field.
    console_ = std::tmpfile();
    LoggingSetup setup;
    setup.log_folder = folder_.path();
    setup.filter = log_filter_from("debug");
    // Colour is requested on purpose: the journal form must win, and the expected text has no
    // escape sequences.
    setup.colour = true;
    setup.journal = true;
    setup.console = console_;
    auto queue = install_logging(setup);
    log::debug("looking");
    log::info("something happened", {{"answer", "42"}});
    log::warn("low disk");
    log::error("failed");
    ASSERT_TRUE(queue->finish(100ms, 5s));
    // Compares the complete console text, so a stray stamp or level name would fail too. The
    // numbers are syslog priorities: 7 for debug, 6 for info, 4 for warning and 3 for error.
    EXPECT_EQ(console_text(),
              "<7>lumidock: looking\n<6>lumidock: something happened answer=42\n<4>lumidock: low disk\n"
              "<3>lumidock: failed\n");
    const std::string file = file_text();
    EXPECT_NE(file.find(" WARN lumidock: low disk\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("<4>"), std::string::npos) << file;
}

// The order of a start: the data directory is resolved (a legacy one
// migrated) before the log folder can exist. What is logged meanwhile is on
// the console at once and in the file once there is one, ahead of the later
// lines and through the same filter.
TEST_F(InstalledLogging, LinesBeforeTheFileReachItWhenInstalled) {
    // A populated legacy folder is what makes resolve_data_dir migrate, and so log a line while
    // there is no log file yet.
    const auto legacy = folder_ / "roaming" / "Mervanto";
    write_file(legacy / "config.json", "{}");
    console_ = std::tmpfile();
    // Has no log folder at this stage, so lines can go only to the console and into the held
    // store.
    LoggingSetup held;
    held.filter = log_filter_from(std::nullopt);
    held.colour = false;
    held.console = console_;
    hold_logging(held);
    // The fixed folder list points the roaming folder into the temporary one, so the real user
    // profile is not touched.
    const auto data_dir = resolve_data_dir(platform::FixedKnownFolders({{platform::KnownFolder::RoamingAppData, folder_ / "roaming"}}));
    // The default list refuses debug, so this line must not turn up in the file when the held
    // lines are passed on.
    log::debug("held but filtered");
    EXPECT_EQ(data_dir, folder_ / "roaming" / "Lumidock");

    // Copying keeps the filter, the colour and above all the same console stream; only the log
    // folder is added.
    LoggingSetup setup = held;
    setup.log_folder = folder_.path();
    auto queue = install_logging(setup);
    log::info("after the file exists");
    ASSERT_TRUE(queue->finish(100ms, 5s));
    const std::string file = file_text();
    const auto migrated = file.find(": migrated data directory from=" + legacy.string());
    EXPECT_NE(migrated, std::string::npos) << file;
    EXPECT_LT(migrated, file.find("after the file exists"));
    EXPECT_EQ(file.find("held but filtered"), std::string::npos);
    const std::string console = console_text();
    EXPECT_NE(console.find("migrated data directory"), std::string::npos) << console;
    // The first and the last match being the same means that the line was printed once: handing
    // held lines to the file must not repeat them on the console.
    EXPECT_EQ(console.find("migrated data directory"), console.rfind("migrated data directory"));
}

}  // namespace
}  // namespace lumidock::shell
