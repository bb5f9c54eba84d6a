#include "firewall/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "firewall/firewall.h"
#include "lib/logging.h"

extern char** environ;

namespace lumidock::shell {

namespace {

// The helper's standard error, line by line into this program's log: the
// helper runs as another user and its own log file is out of the user's
// reach. Each line is one quoted field, so it cannot pass for a line of
// this program.
class HelperLines {
public:
    void feed(const char* data, std::size_t size) {
        pending_.append(data, size);
        std::size_t start = 0;
        while (true) {
            const auto end = pending_.find('\n', start);
            if (end == std::string::npos) break;
            emit(std::string_view(pending_).substr(start, end - start));
            start = end + 1;
        }
        pending_.erase(0, start);
        // A helper that never ends its line still cannot grow this without end.
        if (pending_.size() > 64 * 1024) {
            emit(pending_);
            pending_.clear();
        }
    }
    void finish() {
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
    }

private:
    static void emit(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;
        // The helper's level field says how serious its line is; a line
        // without one (pkexec's own words) is information. What a message
        // says never raises it.
        const LogLevel level = level_of_log_line(line).value_or(spdlog::level::info);
        log::event(level, "firewall helper", {{"line", log::quoted(line)}});
    }

    std::string pending_;
};

// Reads what is there now; false once the helper closed its end.
bool read_available(int fd, HelperLines& lines) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            lines.feed(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

std::expected<int, ElevatedRunFailure> LauncherElevation::run(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              std::chrono::milliseconds timeout) {
    std::vector<std::string> strings = launcher_;
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::StartFailed,
                                                  fmt::format("could not start {}: {}", strings[0], std::strerror(errno))});
    // The write end must block in the helper: only this side reads without waiting.
    ::fcntl(pipe_fds[1], F_SETFL, 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::StartFailed,
                                                  fmt::format("could not start {}: {}", strings[0], std::strerror(rc))});
    }

    const int output = pipe_fds[0];
    bool output_open = true;
    HelperLines lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (output_open) {
            struct pollfd ready {output, POLLIN, 0};
            ::poll(&ready, 1, 50);
            output_open = read_available(output, lines);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (output_open) read_available(output, lines);
            lines.finish();
            ::close(output);
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        if (done < 0 && errno != EINTR) {
            lines.finish();
            ::close(output);
            return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::StartFailed, std::strerror(errno)});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Left running; its lines still reach the log, and it is reaped
            // whenever it ends so that it leaves no zombie. Reading on keeps
            // it from dying of a closed pipe.
            std::thread([pid, output, output_open, lines = std::move(lines)]() mutable {
                if (output_open) {
                    struct pollfd ready {output, POLLIN, 0};
                    while (::poll(&ready, 1, -1) >= 0 || errno == EINTR)
                        if (!read_available(output, lines)) break;
                }
                lines.finish();
                ::close(output);
                int ignored = 0;
                ::waitpid(pid, &ignored, 0);
            }).detach();
            return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::TimedOut, {}});
        }
    }
}

HelperOutcome run_firewall_helper_elevated(ElevationApi& elevation, const std::optional<std::string>& exe,
                                           std::uint16_t port) {
    using Kind = HelperOutcome::Kind;
    if (!exe) return {Kind::Failed, "the path of this program is unknown"};
    auto exit_code = elevation.run(*exe, {"--firewall-allow", fmt::format("--firewall-port={}", port)},
                                   std::chrono::seconds(120));
    if (!exit_code) {
        if (exit_code.error().kind == ElevatedRunFailure::Kind::TimedOut)
            return {Kind::Failed, "the helper did not finish in time"};
        return {Kind::Failed, exit_code.error().text};
    }
    if (*exit_code == 0) return {Kind::Done, {}};
    if (*exit_code == kElevationDismissed) return {Kind::Cancelled, {}};
    if (*exit_code == kElevationNotAuthorized) return {Kind::Failed, "not authorized to change the firewall"};
    return {Kind::Failed, fmt::format("helper exit code {} (see the log)", *exit_code)};
}

HelperOutcome run_firewall_helper_elevated(std::uint16_t port) {
    LauncherElevation pkexec({"pkexec"});
    return run_firewall_helper_elevated(pkexec, current_exe_path(), port);
}

}  // namespace lumidock::shell
