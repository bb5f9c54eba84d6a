#include "firewall/elevation.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "firewall/firewall.h"

extern char** environ;

namespace lumidock::shell {

std::expected<int, ElevatedRunFailure> LauncherElevation::run(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              std::chrono::milliseconds timeout) {
    std::vector<std::string> strings = launcher_;
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::StartFailed,
                                                  fmt::format("could not start {}: {}", strings[0], std::strerror(rc))});

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        if (done < 0 && errno != EINTR)
            return std::unexpected(
                ElevatedRunFailure{ElevatedRunFailure::Kind::StartFailed, std::strerror(errno)});
        if (std::chrono::steady_clock::now() >= deadline) {
            // Left running; reaped whenever it ends so that it leaves no zombie.
            std::thread([pid] {
                int ignored = 0;
                ::waitpid(pid, &ignored, 0);
            }).detach();
            return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::TimedOut, {}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
