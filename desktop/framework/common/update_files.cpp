// What the updater leaves in the program's folder and hands to the next
// start: plain C++, so that the shell and its tests over the fake reach it
// without the GTK backend.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "lumidock/framework/updater.h"

namespace lumidock::framework {

std::mutex& update_install_mutex() {
    static std::mutex mutex;
    return mutex;
}

void remove_update_leftovers(const std::filesystem::path& folder) {
    std::filesystem::path dir = folder;
    if (dir.empty()) {
        std::error_code error;
        dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
        if (error) return;
    }
    std::lock_guard swap(update_install_mutex());
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(kUpdateLeftoverPrefix)) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored) || it->is_symlink(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

std::filesystem::path default_package_download_dir() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return cache;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
    return {};
}

void remove_package_download_leftovers(const std::filesystem::path& parent) {
    const std::filesystem::path dir = parent.empty() ? default_package_download_dir() : parent;
    if (dir.empty()) return;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(kPackageDownloadPrefix)) continue;
        std::error_code ignored;
        // A link is removed as a link: nothing it points to goes with it.
        if (it->is_symlink(ignored)) {
            std::filesystem::remove(it->path(), ignored);
        } else {
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

std::optional<FailedRelaunch> failed_relaunch() {
    const char* value = std::getenv(std::string(kRelaunchFailedVariable).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    // "<version> <what> <number>", written by the process that watched the
    // new version's start.
    std::istringstream fields{std::string(value)};
    FailedRelaunch failed;
    std::string what;
    std::string number_text;
    fields >> failed.version >> what >> number_text;
    int number = 0;
    auto [end, parse_error] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
    if (failed.version.empty() || parse_error != std::errc() || end != number_text.data() + number_text.size()) {
        failed.error = "unknown error";
    } else if (what == "exec") {
        failed.error = std::string("it could not be started: ") + std::strerror(number);
    } else if (what == "exit") {
        failed.error = "it ended with exit code " + std::to_string(number) + " before it came up";
    } else if (what == "signal") {
        const char* name = ::sigabbrev_np(number);
        failed.error = "it was ended by signal " + (name != nullptr ? "SIG" + std::string(name) : std::to_string(number)) +
                       " before it came up";
    } else if (what == "timeout") {
        failed.error = "it did not come up within " + std::to_string(number) + " s";
    } else {
        failed.error = "unknown error";
    }
    return failed;
}

namespace {

int& start_report_fd() {
    static int fd = -1;
    return fd;
}

}  // namespace

void take_update_start_report() {
    const std::string name(kStartReportVariable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return;
    const std::string_view text(value);
    int fd = -1;
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), fd);
    ::unsetenv(name.c_str());
    if (failed != std::errc() || end != text.data() + text.size() || fd < 3) return;
    // Children of this process (the firewall helper, opened folders) must
    // not hold the report open: the watcher would wait for them.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
    start_report_fd() = fd;
}

void report_update_started() {
    const int fd = std::exchange(start_report_fd(), -1);
    if (fd < 0) return;
    const char up = '1';
    while (::write(fd, &up, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& process_args) {
    if (process_args.empty()) return {};
    return {process_args.begin() + 1, process_args.end()};
}

bool installed_by_package_manager(const std::filesystem::path& executable, const std::string& dpkg_query) {
    if (::access(executable.parent_path().c_str(), W_OK) != 0) return true;
    // Root can write /usr/bin, but a file that dpkg installed must change
    // only through dpkg. dpkg-query is dpkg's interface for asking who owns
    // a file; its database is not ours to read. Without dpkg-query no
    // package manager of that kind is there.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string path = executable.string();
    std::vector<char*> argv{const_cast<char*>(dpkg_query.c_str()), const_cast<char*>("--search"),
                            const_cast<char*>("--"), const_cast<char*>(path.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, dpkg_query.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lumidock::framework
