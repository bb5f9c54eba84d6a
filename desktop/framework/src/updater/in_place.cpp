// The in-place install, top to bottom: check that the verified program
// runs here, swap it in for the running executable, watch the new version
// come up, and put the previous one back when it does not.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>

#include "updater/install.h"

namespace lumidock::framework {

using Cause = InstallFailure::Cause;

InstallStatus install_in_place(const InstallRun& run) {
    const auto& update = run.update;
    const auto& exe = run.exe;
    auto package = TempPackage::create(exe.parent_path());
    if (!package) return install_failure(Cause::Local, package.error());
    if (auto ok = download_verified(run.options, run.key, update, *package, run.on_chunk); !ok)
        return install_failure(Cause::Download, ok.error());
    if (run.on_downloaded) run.on_downloaded();

    // Check.
    if (auto runnable = check_runnable_here(package->path()); !runnable)
        return install_failure(Cause::NotRunnable, runnable.error());
    if (::fchmod(package->fd(), 0755) != 0 || ::fsync(package->fd()) != 0)
        return install_failure(Cause::Local, "writing the update failed: " + system_error_text(errno));
    if (auto closed = package->close(); !closed) return install_failure(Cause::Local, closed.error());
    // The header alone says little: a shared object, a cut-off file or a
    // program that needs a library or C library version this machine
    // lacks all have good headers. Running it says whether it starts
    // here, and which version it is.
    if (auto answers =
            check_answers_version(package->path(), "lumidock " + update.version, run.options.version_check_deadline);
        !answers)
        return install_failure(Cause::NotRunnable, answers.error());

    // Swap.
    std::lock_guard swap(update_install_mutex());
    // The previous executable stays reachable under a name of its own
    // until the new one has come up.
    const std::filesystem::path previous = package->path().string() + "-previous";
    if (::link(exe.c_str(), previous.c_str()) != 0)
        return install_failure(Cause::Local, fmt::format("cannot install the update: cannot keep the previous version: {}",
                                                         system_error_text(errno)));
    if (run.on_handover) run.on_handover();
    // The running process keeps its old image; the name now leads to the
    // new one.
    if (::rename(package->path().c_str(), exe.c_str()) != 0) {
        const int error = errno;
        ::unlink(previous.c_str());
        if (error == EACCES || error == EPERM || error == EROFS || error == EBUSY)
            return install_failure(Cause::Local, fmt::format("cannot install the update: {} cannot be replaced by this "
                                                             "user ({}); update Lumidock through the system's package "
                                                             "manager",
                                                             exe.string(), system_error_text(error)));
        return install_failure(Cause::Local, fmt::format("cannot install the update: {}", system_error_text(error)));
    }
    package->keep();

    // Watch (and put back): the watcher started here outlives this process.
    if (!run.options.relaunch) {
        ::unlink(previous.c_str());
    } else if (auto started = start_after_exit(exe, previous, run.options.relaunch_args, update.version,
                                               run.options.start_window);
               !started) {
        ::rename(previous.c_str(), exe.c_str());
        return install_failure(Cause::Local, started.error());
    }
    if (run.on_installed) run.on_installed();
    end_process(run.options);
    return {};
}

namespace {

// Digits of `value` at `out` (NUL-terminated); async-signal-safe.
void put_number(char* out, long value) {
    char reversed[24];
    int n = 0;
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 22);
    for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    out[n] = '\0';
}

void put_text(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    *out = '\0';
}

long monotonic_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

}  // namespace

// Starts `exe` with `args` once this process has ended, from a watcher
// detached from it (own session). Waiting for the end matters: the new
// instance would otherwise find this one still holding the single-instance
// lock and hand its start over to a process that is about to end.
//
// The new program comes up when it writes to the descriptor named in
// LUMIDOCK_UPDATE_STARTED_FD within `start_window`. When it cannot be
// started, ends first, or stays silent, the watcher moves `previous` back
// over it (unless `previous` is empty: nothing to put back) and becomes the
// previous program, with LUMIDOCK_UPDATE_RELAUNCH_FAILED saying why.
Status start_after_exit(const std::filesystem::path& exe, const std::filesystem::path& previous,
                        const std::vector<std::string>& args, const std::string& version,
                        std::chrono::seconds start_window) {
    // Everything the children need is prepared before fork: only
    // async-signal-safe calls are allowed between fork and exec.
    std::vector<std::string> strings;
    strings.push_back(exe.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const std::string failed_prefix = std::string(kRelaunchFailedVariable) + "=";
    const std::string report_prefix = std::string(kStartReportVariable) + "=";
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with(failed_prefix) && !text.starts_with(report_prefix)) envp.push_back(*entry);
    }
    std::vector<char*> failed_envp = envp;
    std::string report_variable = report_prefix + "3";
    envp.push_back(report_variable.data());
    envp.push_back(nullptr);
    std::string failed_variable = failed_prefix + version + " " + std::string(40, '\0');
    char* const failed_reason = failed_variable.data() + failed_prefix.size() + version.size() + 1;
    failed_envp.push_back(failed_variable.data());
    failed_envp.push_back(nullptr);
    const std::string exe_text = exe.string();
    const std::string previous_text = previous.string();
    const pid_t parent = ::getpid();
    const long window_ms = static_cast<long>(start_window.count()) * 1000L;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected("could not start the new version: " + system_error_text(errno));
    const pid_t watcher = ::fork();
    if (watcher < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected("could not start the new version: " + system_error_text(error));
    }
    if (watcher > 0) {
        ::close(report[0]);
        ::close(report[1]);
        return {};
    }

    // The watcher. It has none of this process's threads, the log's writer
    // included, so it logs nothing and ends with a bare _exit, never through
    // end_process_now: what it saw reaches the log through the program it
    // starts (the previous version, put back, logs why at its start). The
    // new program starts with no signal blocked, whatever the thread that
    // forked had blocked.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    // Nothing of this process may stay open in the watcher: the
    // single-instance lock and socket would keep the new program from
    // starting as the one instance. Only the report's pipe stays.
    const unsigned low = static_cast<unsigned>(std::min(report[0], report[1]));
    const unsigned high = static_cast<unsigned>(std::max(report[0], report[1]));
    if (low > 3) ::syscall(SYS_close_range, 3u, low - 1, 0u);
    if (high > low + 1) ::syscall(SYS_close_range, low + 1, high - 1, 0u);
    ::syscall(SYS_close_range, high + 1, ~0u, 0u);
    struct timespec step {0, 20 * 1000 * 1000};
    for (int i = 0; i < 1500 && ::getppid() == parent; ++i) ::nanosleep(&step, nullptr);

    const pid_t program = ::fork();
    if (program == 0) {
        if (report[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(report[1], 3);
        }
        ::syscall(SYS_close_range, 4u, ~0u, 0u);
        ::execve(exe_text.c_str(), argv.data(), envp.data());
        char message[24] = {'x'};
        put_number(message + 1, errno);
        [[maybe_unused]] auto n = ::write(3, message, 24);
        ::_exit(127);
    }
    ::close(report[1]);

    const char* what = "exec";
    long number = 0;
    bool up = false;
    if (program < 0) {
        number = errno;
    } else {
        // Reads what the program said; true once there is an answer.
        auto read_answer = [&]() {
            char answer[24] = {0};
            const ssize_t n = ::read(report[0], answer, sizeof answer - 1);
            if (n <= 0) return false;
            if (answer[0] == '1') {
                up = true;
            } else if (answer[0] == 'x') {
                what = "exec";
                number = 0;
                for (int i = 1; answer[i] >= '0' && answer[i] <= '9'; ++i) number = number * 10 + (answer[i] - '0');
            }
            return true;
        };
        const long deadline = monotonic_ms() + window_ms;
        bool answered = false;
        bool ended = false;
        int status = 0;
        while (!answered) {
            struct pollfd wait_for {report[0], POLLIN, 0};
            if (::poll(&wait_for, 1, 100) > 0 && (wait_for.revents & POLLIN) != 0 && read_answer()) {
                answered = true;
                break;
            }
            if (::waitpid(program, &status, WNOHANG) == program) {
                ended = true;
                // What it wrote before it ended is still in the pipe.
                wait_for.revents = 0;
                if (::poll(&wait_for, 1, 0) > 0 && (wait_for.revents & POLLIN) != 0) answered = read_answer();
                break;
            }
            if (monotonic_ms() > deadline) {
                ::kill(program, SIGKILL);
                ::waitpid(program, &status, 0);
                ended = true;
                what = "timeout";
                number = window_ms / 1000;
                break;
            }
        }
        if (!up && ended && !answered && number == 0) {
            if (WIFEXITED(status)) {
                what = "exit";
                number = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                what = "signal";
                number = WTERMSIG(status);
            }
        }
    }
    if (up) ::_exit(0);
    put_text(failed_reason, what);
    char* end = failed_reason;
    while (*end != '\0') ++end;
    *end++ = ' ';
    put_number(end, number);
    ::close(report[0]);
    if (previous_text.empty() || ::rename(previous_text.c_str(), exe_text.c_str()) != 0) ::_exit(1);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(exe_text.c_str(), argv.data(), failed_envp.data());
    ::_exit(127);
}

}  // namespace lumidock::framework
