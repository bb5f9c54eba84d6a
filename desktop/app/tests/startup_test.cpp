/*
 * Exercises the steps around the start and end of the desktop shell: choosing the firewall helper
 * mode, preparing the log folder, and getting logged lines to disk when the process ends abruptly.
 * The early tests call the functions directly and read log lines back through a LogCapture. The
 * later ones run code that ends its own process, so status_of_child forks a child for them and
 * hands back its wait status. What a child logged to files is read back with log_file_lines from a
 * temporary folder.
 */
#include "lib/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "lumidock/framework/process_end.h"
#include "shell_test_support.h"

namespace lumidock::shell {
namespace {

using lumidock::testing::TempFolder;
using lumidock::testing::write_file;
using testing::LogCapture;

TEST(Startup, FirewallHelperModeIsOneExactArgument) {
    struct Case {
        std::vector<std::string> args;
        bool helper;
    };
    // The flag counts at any position, but as a whole argument with exact case: a leading space,
    // an added "=1" or a missing last letter makes it an ordinary argument.
    const Case cases[] = {
        {{"lumidock"}, false},
        {{"lumidock", "--firewall-allow"}, true},
        {{"lumidock", "--autostart", "--firewall-allow", "x"}, true},
        {{"--firewall-allow"}, true},  // the program path counts too
        {{"lumidock", "--Firewall-Allow"}, false},
        {{"lumidock", "--firewall-allow=1"}, false},
        {{"lumidock", " --firewall-allow"}, false},
        {{"lumidock", "--firewall-allo"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(firewall_helper_requested(c.args), c.helper) << ::testing::PrintToString(c.args);
}

TEST(Startup, FirewallHelperLogsAndAnswersItsExitCode) {
    {
        LogCapture log;
        EXPECT_EQ(run_firewall_helper([] { return std::expected<void, std::string>(); }), 0);
        EXPECT_TRUE(log.has("Lumidock firewall helper starting"));
        EXPECT_FALSE(log.has("firewall helper failed"));
        EXPECT_FALSE(log.has("Lumidock desktop starting"));
    }
    // The error holds firewalld's own text: whatever it holds stays inside
    // one quoted field on one line.
    struct Case {
        std::string error;
        std::string logged;
    };
    // In the second row the line break inside the error comes out as a backslash and an n, so the
    // text after it, shaped like a log line, cannot start a line of its own.
    const std::vector<Case> cases = {
        {"access denied", "firewall helper failed error=\"access denied\""},
        {"INVALID_ZONE: x\n2026-01-01T00:00:00.000000Z ERROR shell: forged",
         "firewall helper failed error=\"INVALID_ZONE: x\\n2026-01-01T00:00:00.000000Z ERROR shell: forged\""},
        {"say \"hi\"\r\tback\\slash", "firewall helper failed error=\"say \\\"hi\\\"\\r\\tback\\\\slash\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        LogCapture log;
        EXPECT_EQ(run_firewall_helper([&] { return std::expected<void, std::string>(std::unexpect, c.error); }), 1);
        EXPECT_TRUE(log.has("Lumidock firewall helper starting"));
        // Comparing the whole list also demands exactly one failure line, which has() would not
        // notice.
        EXPECT_EQ(log.matching("firewall helper failed"), std::vector<std::string>{c.logged});
        for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

TEST(Startup, LogFolderIsCreatedAndCleaned) {
    TempFolder folder;
    const auto data_dir = folder / "deep" / "data";
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(prepare_log_folder(data_dir, now), data_dir / "logs");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "logs"));

    write_file(data_dir / "logs" / "desktop.log.2020-01-01", "old");
    // utimes takes seconds since the epoch. Both calls of prepare_log_folder get the same now, so
    // the file is 15 days old to the second call however long the test runs.
    const auto old = std::chrono::duration_cast<std::chrono::seconds>((now - std::chrono::hours(15 * 24)).time_since_epoch());
    timeval times[2] = {{old.count(), 0}, {old.count(), 0}};
    ASSERT_EQ(::utimes((data_dir / "logs" / "desktop.log.2020-01-01").c_str(), times), 0);
    prepare_log_folder(data_dir, now);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "logs" / "desktop.log.2020-01-01"));
}

TEST(Startup, DataDirectoryIsPrivateWhoeverMadeIt) {
    TempFolder folder;
    const auto owner_only = std::filesystem::perms::owner_all;
    auto permissions_of = [](const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    // With umask 022 a plainly created folder gets 0777 & ~022 = 0755, so the check for 0700 fails
    // unless the permissions are tightened explicitly. The umask belongs to the whole process,
    // hence the restore before the expectations.
    const mode_t saved = ::umask(022);
    // Made here, and made open before (by an earlier version or by hand).
    prepare_log_folder(folder / "fresh", std::chrono::system_clock::now());
    std::filesystem::create_directories(folder / "open" / "logs");
    prepare_log_folder(folder / "open", std::chrono::system_clock::now());
    ::umask(saved);
    for (const auto& data_dir : {folder / "fresh", folder / "open"}) {
        EXPECT_EQ(permissions_of(data_dir), owner_only) << data_dir;
        EXPECT_EQ(permissions_of(data_dir / "logs"), owner_only) << data_dir;
    }
}

// Runs `body` in a child process (its console output dropped) and answers
// its wait status; a child still there after a minute is killed and fails
// the test.
int status_of_child(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // A body is expected to end the process itself. If it returns, 99 tells that apart from
        // the codes 5 and 7, and _exit keeps the child from running on into the remaining tests.
        body();
        ::_exit(99);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // WNOHANG makes waitpid answer 0 while the child still runs, which leaves room for the
    // deadline check between polls.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the child did not end";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

std::vector<std::string> log_file_lines(const std::filesystem::path& log_folder) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(log_folder)) {
        std::istringstream text(lumidock::testing::read_file(entry.path()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
    }
    return lines;
}

// Whatever ends the process without unwinding, the lines logged just before
// reach the file: enough of them that the writer is still busy when the end
// comes.
TEST(Startup, TheLastLinesReachTheFileOnEveryEnd) {
    struct Case {
        const char* name;
        std::function<void()> end;
        bool aborted;  // else ends with 7
        std::vector<std::string> last;  // what the last lines end with, in order
    };
    // An exception leaving a std::thread calls std::terminate, so the process dies by SIGABRT;
    // that row also expects the fatal error to be logged, after the last words.
    const std::vector<Case> cases = {
        // Quit, a failed setup, a start handed over to the running instance,
        // an update's hand-over and a fatal start-up error all end here.
        {"end of the process", [] { framework::end_process_now(7); }, false, {"the last words"}},
        {"an exception nobody caught",
         [] { std::thread([] { throw std::runtime_error("the disk is on fire"); }).join(); }, true,
         {"the last words", "fatal error error=\"the disk is on fire\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto data_dir = folder / "data";
        const int status = status_of_child([&] {
            // Logging is set up after the fork because a child keeps only the thread that called
            // fork; a writer thread started in the parent would not run here.
            install_process_logging(prepare_log_folder(data_dir, std::chrono::system_clock::now()));
            for (int n = 0; n < 20'000; ++n) log::info("filler", {{"n", std::to_string(n)}});
            log::info("the last words");
            c.end();
        });
        if (c.aborted) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
        }
        const auto lines = log_file_lines(data_dir / "logs");
        ASSERT_GE(lines.size(), c.last.size());
        for (std::size_t i = 0; i < c.last.size(); ++i) {
            // With 20,002 lines and two expected endings, i = 0 picks index 20,000 and i = 1 index
            // 20,001. The size assertion above keeps the subtraction from wrapping.
            const std::string& line = lines[lines.size() - c.last.size() + i];
            EXPECT_TRUE(line.ends_with(c.last[i])) << line;
        }
        EXPECT_EQ(lines.size(), 20'000 + c.last.size()) << "lines were lost";
    }
}

// A log file that hangs (a network share gone) never keeps the process from
// ending: the drain has its bound.
TEST(Startup, AWriterThatHangsDoesNotHoldTheEnd) {
    const int status = status_of_child([] {
        auto never = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto queue = std::make_shared<LogQueue>(16, [never](const LogLine&) {
            std::unique_lock lock(never->first);
            // The predicate stays false, so not even a spurious wakeup lets the sink return.
            never->second.wait(lock, [] { return false; });
        });
        // The drain gets a time limit when the process ends. Were the wait unbounded,
        // status_of_child would kill the child after a minute and the exit code 5 would not be
        // seen.
        framework::set_process_end_drain([queue](std::chrono::milliseconds limit) { drain_log_queue(*queue, limit); });
        for (int n = 0; n < 8; ++n) queue->push(LogLine{std::chrono::system_clock::now(), "stuck\n"});
        framework::end_process_now(5);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
}

}  // namespace
}  // namespace lumidock::shell
