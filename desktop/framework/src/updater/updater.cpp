// The updater facility: feed, download, signature, install.

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "lumidock/framework/updater.h"
#include "updater/packagekit.h"

namespace lumidock::framework {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// One transfer: HTTPS only (also after redirects), time-outs, a floor
// speed and a limit on the size of the body. `sink` takes each chunk; false
// aborts the transfer.
struct Transfer {
    std::string url;
    std::string ca_file;
    long total_timeout_s = 0;  // 0: none (a stalled body is caught by the floor speed)
    std::uint64_t max_bytes = 0;
    // Below this average speed over the window the transfer fails.
    std::uint64_t min_speed = 1;
    std::chrono::seconds speed_window{60};
    // A deadline from the announced length at the minimum speed, plus the
    // window; `unannounced_deadline` without a length.
    bool length_deadline = false;
    std::chrono::seconds unannounced_deadline{600};
    std::function<bool(const char*, std::size_t, std::optional<std::uint64_t> total)> sink;

    std::uint64_t received = 0;
    bool too_large = false;
    bool sink_failed = false;
    bool too_slow = false;
    std::optional<std::chrono::seconds> deadline_passed;
    std::chrono::steady_clock::time_point started;
    std::optional<FloorSpeed> floor;
    CURL* curl = nullptr;

    static int progress(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Transfer*>(user);
        const auto now = std::chrono::steady_clock::now();
        // curl's own low-speed limit looks at the last few seconds only: a
        // server that sends a burst now and then would pass it for hours.
        if (!self->floor->held(now, self->received)) {
            self->too_slow = true;
            return 1;
        }
        if (self->length_deadline) {
            std::optional<std::uint64_t> announced;
            if (download_total > 0) announced = static_cast<std::uint64_t>(download_total);
            const auto allowed =
                download_deadline(announced, self->min_speed, self->speed_window, self->unannounced_deadline);
            if (now - self->started > allowed) {
                self->deadline_passed = allowed;
                return 1;
            }
        }
        return 0;
    }

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        self->received += n;
        if (self->max_bytes != 0 && self->received > self->max_bytes) {
            self->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        std::optional<std::uint64_t> total;
        curl_off_t length = -1;
        if (curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            total = static_cast<std::uint64_t>(length);
        if (!self->sink(data, n, total)) {
            self->sink_failed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }

    Status run() {
        init_curl_once();
        CurlHandle handle(curl_easy_init());
        if (!handle) return std::unexpected(std::string("could not start an HTTP transfer"));
        curl = handle.get();
        char error[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        started = std::chrono::steady_clock::now();
        floor.emplace(min_speed, speed_window, started);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        if (total_timeout_s > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, total_timeout_s);
        if (max_bytes != 0) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Lumidock-Updater");
        if (!ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        const CURLcode code = curl_easy_perform(curl);
        curl = nullptr;
        if (too_large || code == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(fmt::format("{} is larger than {} bytes", url, max_bytes));
        if (too_slow)
            return std::unexpected(fmt::format("{}: the download was too slow (less than {} bytes/s over {} s)", url,
                                               min_speed, speed_window.count()));
        if (deadline_passed)
            return std::unexpected(fmt::format("{}: the download did not finish within {} s", url,
                                               deadline_passed->count()));
        if (code != CURLE_OK) {
            if (sink_failed && code == CURLE_WRITE_ERROR) return std::unexpected(std::string("writing the download failed"));
            return std::unexpected(fmt::format("{}: {}", url, error[0] != 0 ? error : curl_easy_strerror(code)));
        }
        return {};
    }
};

Status check_https_url(const std::string& url) {
    if (auto parsed = check_absolute_url(url); !parsed)
        return std::unexpected(fmt::format("invalid update feed address {}: {}", url, parsed.error()));
    if (!url.starts_with("https://") && !url.starts_with("HTTPS://"))
        return std::unexpected(fmt::format("the update feed address {} is not an https address", url));
    return {};
}

std::string system_error_text(int error) { return std::strerror(error); }

// A file beside the executable that is removed unless it was installed.
class TempPackage {
public:
    static std::expected<TempPackage, std::string> create(const std::filesystem::path& dir,
                                                          const std::string& suffix = "") {
        TempPackage package;
        std::string pattern = (dir / (".lumidock-update-XXXXXX" + suffix)).string();
        // mkstemp creates the file with mode 0600: nobody else can swap it.
        const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EACCES || error == EPERM || error == EROFS)
                return std::unexpected(fmt::format(
                    "cannot install the update: the folder {} is not writable for this user; "
                    "update Lumidock through the system's package manager",
                    dir.string()));
            return std::unexpected(
                fmt::format("cannot create the update file in {}: {}", dir.string(), system_error_text(error)));
        }
        package.fd_ = fd;
        package.path_ = pattern;
        return package;
    }
    TempPackage() = default;
    TempPackage(TempPackage&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), keep_(other.keep_) {
        other.path_.clear();
    }
    TempPackage& operator=(TempPackage&&) = delete;
    ~TempPackage() {
        if (fd_ >= 0) ::close(fd_);
        if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    Status close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected("writing the update failed: " + system_error_text(errno));
        return {};
    }
    void keep() { keep_ = true; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
    bool keep_ = false;
};

// A folder only this user can enter, removed with its content.
class PrivateFolder {
public:
    static std::expected<PrivateFolder, std::string> create(std::filesystem::path parent) {
        if (parent.empty()) parent = default_package_download_dir();
        if (parent.empty()) return std::unexpected(std::string("cannot download the update: no cache folder"));
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        std::string pattern = (parent / (std::string(kPackageDownloadPrefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(
                fmt::format("cannot download the update into {}: {}", parent.string(), system_error_text(errno)));
        PrivateFolder folder;
        folder.path_ = pattern;
        return folder;
    }
    PrivateFolder() = default;
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() { remove(); }
    void remove() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

Status write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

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

    // The watcher. The new program starts with no signal blocked, whatever
    // the thread that forked had blocked.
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

std::string elf_machine_text(unsigned machine) { return fmt::format("ELF machine {}", machine); }

void default_end_process() {
    if (auto logger = spdlog::default_logger_raw()) logger->flush();
    ::_exit(0);
}

class CurlUpdater final : public Updater {
public:
    CurlUpdater(UpdaterOptions options, MinisignPublicKey key) : options_(std::move(options)), key_(key) {}

    std::expected<std::optional<AvailableUpdate>, std::string> check() override {
        std::string last_error = "no update feed address";
        for (const auto& endpoint : options_.settings.endpoints) {
            auto result = check_endpoint(endpoint);
            if (result) return result;
            last_error = result.error();
        }
        return std::unexpected(last_error);
    }

    Status download_and_install(const AvailableUpdate& update,
                                std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
                                std::function<void()> on_downloaded, std::function<void()> on_handover) override {
        if (auto ok = check_https_url(update.download_url); !ok) return ok;
        if (update.install_path == InstallPath::ByHand)
            return std::unexpected(
                fmt::format("Lumidock {} is available; install it with the system's package manager", update.version));
        auto exe = executable();
        if (!exe) return std::unexpected(exe.error());
        // The copy is checked again: the check and the install may lie apart.
        if (update.install_path != install_path_for(*exe))
            return std::unexpected(std::string("the update was found for another kind of installation"));
        if (update.install_path == InstallPath::SystemPackage)
            return install_package(update, *exe, on_chunk, on_downloaded, on_handover);
        return replace_executable(update, *exe, on_chunk, on_downloaded, on_handover);
    }

private:
    std::expected<std::filesystem::path, std::string> executable() const {
        if (!options_.executable.empty()) return options_.executable;
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::unexpected("the path of the running program is unknown: " + error.message());
        return exe;
    }

    InstallPath install_path_for(const std::filesystem::path& exe) const {
        const bool packaged = options_.installed_package ? *options_.installed_package : installed_by_package_manager(exe);
        if (!packaged) return InstallPath::ReplaceExecutable;
        return packagekit_available() ? InstallPath::SystemPackage : InstallPath::ByHand;
    }

    // Downloads into `package` and checks the signature and the version it
    // binds.
    Status download_verified(const AvailableUpdate& update, TempPackage& package,
                             const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) {
        Transfer transfer;
        transfer.url = update.download_url;
        transfer.ca_file = options_.ca_file;
        transfer.max_bytes = options_.max_package_bytes;
        transfer.min_speed = options_.min_download_speed;
        transfer.speed_window = options_.download_speed_window;
        transfer.length_deadline = true;
        transfer.unannounced_deadline = options_.unannounced_deadline;
        Status written;
        transfer.sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t> total) {
            written = write_all(package.fd(), data, n);
            if (!written) return false;
            if (on_chunk) on_chunk(n, total);
            return true;
        };
        if (auto ok = transfer.run(); !ok) {
            if (!written) return std::unexpected("writing the update failed: " + written.error());
            return ok;
        }
        auto signature = decode_signature(update.signature);
        if (!signature) return std::unexpected(signature.error());
        if (auto bound = check_signed_version(*signature, update.version); !bound) return bound;
        if (auto verified = verify_minisign_file(package.path(), *signature, key_); !verified)
            return std::unexpected(verified.error());
        return {};
    }

    void end_process() {
        if (options_.end_process) {
            options_.end_process();
        } else {
            default_end_process();
        }
    }

    Status replace_executable(const AvailableUpdate& update, const std::filesystem::path& exe,
                              const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                              const std::function<void()>& on_downloaded, const std::function<void()>& on_handover) {
        auto package = TempPackage::create(exe.parent_path());
        if (!package) return std::unexpected(package.error());
        if (auto ok = download_verified(update, *package, on_chunk); !ok) return ok;
        if (on_downloaded) on_downloaded();
        if (auto runnable = check_runnable_here(package->path()); !runnable) return runnable;

        if (::fchmod(package->fd(), 0755) != 0 || ::fsync(package->fd()) != 0)
            return std::unexpected("writing the update failed: " + system_error_text(errno));
        if (auto closed = package->close(); !closed) return closed;
        // The header alone says little: a shared object, a cut-off file or a
        // program that needs a library or C library version this machine
        // lacks all have good headers. Running it says whether it starts
        // here, and which version it is.
        if (auto answers = check_answers_version(package->path(), "lumidock " + update.version,
                                                 options_.version_check_deadline);
            !answers)
            return answers;

        std::lock_guard swap(update_install_mutex());
        // The previous executable stays reachable under a name of its own
        // until the new one has come up.
        const std::filesystem::path previous = package->path().string() + "-previous";
        if (::link(exe.c_str(), previous.c_str()) != 0)
            return std::unexpected(fmt::format("cannot install the update: cannot keep the previous version: {}",
                                               system_error_text(errno)));
        if (on_handover) on_handover();
        // The running process keeps its old image; the name now leads to the
        // new one.
        if (::rename(package->path().c_str(), exe.c_str()) != 0) {
            const int error = errno;
            ::unlink(previous.c_str());
            if (error == EACCES || error == EPERM || error == EROFS || error == EBUSY)
                return std::unexpected(fmt::format(
                    "cannot install the update: {} cannot be replaced by this user ({}); "
                    "update Lumidock through the system's package manager",
                    exe.string(), system_error_text(error)));
            return std::unexpected(fmt::format("cannot install the update: {}", system_error_text(error)));
        }
        package->keep();

        if (!options_.relaunch) {
            ::unlink(previous.c_str());
        } else if (auto started =
                       start_after_exit(exe, previous, options_.relaunch_args, update.version, options_.start_window);
                   !started) {
            ::rename(previous.c_str(), exe.c_str());
            return started;
        }
        end_process();
        return {};
    }

    Status install_package(const AvailableUpdate& update, const std::filesystem::path& exe,
                           const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                           const std::function<void()>& on_downloaded, const std::function<void()>& on_handover) {
        // A folder of this user's own (mode 0700) that the installer, which
        // runs as root, reads from; removed with everything in it.
        auto folder = PrivateFolder::create(options_.package_download_dir);
        if (!folder) return std::unexpected(folder.error());
        // The installer tells a Debian package by its name's ending.
        auto package = TempPackage::create(folder->path(), ".deb");
        if (!package) return std::unexpected(package.error());
        if (auto ok = download_verified(update, *package, on_chunk); !ok) return ok;
        if (::fchmod(package->fd(), 0644) != 0 || ::fsync(package->fd()) != 0)
            return std::unexpected("writing the update failed: " + system_error_text(errno));
        if (auto closed = package->close(); !closed) return closed;
        if (on_downloaded) on_downloaded();

        if (auto installed = install_with_packagekit(package->path(), options_.package_install_deadline); !installed)
            return std::unexpected("the system's package installer did not install the update: " + installed.error());
        // PackageKit can report success when its backend did not run the
        // installation (without logind, for one): only the program now in
        // place says which version is installed.
        if (auto answers = check_answers_version(exe, "lumidock " + update.version, options_.version_check_deadline);
            !answers)
            return std::unexpected("the system's package installer reported success, but " + exe.string() +
                                   " is not version " + update.version + ": " + answers.error());
        if (on_handover) on_handover();
        // The process ends below without unwinding: the package goes now.
        folder->remove();
        // The package manager replaced the program: there is no previous
        // one to put back when the new one does not come up.
        if (options_.relaunch) {
            if (auto started = start_after_exit(exe, {}, options_.relaunch_args, update.version, options_.start_window);
                !started)
                return started;
        }
        end_process();
        return {};
    }

    std::expected<std::optional<AvailableUpdate>, std::string> check_endpoint(const std::string& endpoint) {
        std::string body;
        Transfer transfer;
        transfer.url = endpoint;
        transfer.ca_file = options_.ca_file;
        transfer.total_timeout_s = 60;
        transfer.max_bytes = options_.max_feed_bytes;
        transfer.sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t>) {
            body.append(data, n);
            return true;
        };
        if (auto ok = transfer.run(); !ok) return std::unexpected(ok.error());

        Json feed = Json::parse(body, nullptr, false);
        if (feed.is_discarded() || !feed.is_object())
            return std::unexpected(fmt::format("the update feed at {} is not a JSON object", endpoint));
        auto version = feed.find("version");
        if (version == feed.end() || !version->is_string())
            return std::unexpected(std::string("the update feed names no version"));
        const std::string offered = version->get<std::string>();
        auto order = compare_versions(offered, options_.current_version);
        if (!order) return std::unexpected("the update feed's version: " + order.error());
        if (*order <= 0) return std::optional<AvailableUpdate>();

        auto exe = executable();
        if (!exe) return std::unexpected(exe.error());
        const InstallPath path = install_path_for(*exe);
        const std::string base = options_.platform.empty() ? updater_platform() : options_.platform;
        std::string platform = base + (path == InstallPath::ReplaceExecutable ? "" : "-deb");
        auto platforms = feed.find("platforms");
        // To be told about it by hand, any signed package of the version
        // will do: its signature is what makes the version believed.
        if (path == InstallPath::ByHand && platforms != feed.end() && platforms->is_object() &&
            !platforms->contains(platform) && platforms->contains(base))
            platform = base;
        if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform))
            return std::unexpected(fmt::format("the update feed offers version {} without a package for {}", offered,
                                               platform));
        const auto& entry = (*platforms)[platform];
        if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
            !entry.contains("signature") || !entry["signature"].is_string())
            return std::unexpected(fmt::format("the update feed's entry for {} needs \"url\" and \"signature\"", platform));
        AvailableUpdate update;
        update.version = offered;
        update.current_version = options_.current_version;
        update.download_url = entry["url"].get<std::string>();
        update.signature = entry["signature"].get<std::string>();
        update.install_path = path;
        // Before anything is downloaded: the feed's version must be the one
        // the release key signed.
        auto signature = decode_signature(update.signature);
        if (!signature) return std::unexpected(signature.error());
        if (auto bound = check_signed_version(*signature, offered); !bound) return std::unexpected(bound.error());
        return update;
    }

    // The trusted comment names the version the package was released as.
    Status check_signed_version(const std::string& signature, const std::string& offered) const {
        auto comment = minisign_trusted_comment(signature, key_);
        if (!comment) return std::unexpected("the update's signature: " + comment.error());
        if (*comment != "lumidock " + offered)
            return std::unexpected(fmt::format(
                "the update's signature is for \"{}\", not for version {} that the update feed offers", *comment,
                offered));
        return {};
    }

    static std::expected<std::string, std::string> decode_signature(const std::string& base64) {
        std::string out(base64.size() / 4 * 3 + 3, '\0');
        std::size_t length = 0;
        const char* end = nullptr;
        if (sodium_init() < 0 ||
            sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(),
                              "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            end != base64.data() + base64.size())
            return std::unexpected(std::string("the update's signature is not Base64"));
        out.resize(length);
        return out;
    }

    UpdaterOptions options_;
    MinisignPublicKey key_;
};

class CurlUpdaterBuilder final : public UpdaterBuilder {
public:
    explicit CurlUpdaterBuilder(UpdaterOptions options) : options_(std::move(options)) {}

    Status set_endpoints(std::vector<std::string> endpoints) override {
        if (endpoints.empty()) return std::unexpected(std::string("no update feed address"));
        for (const auto& url : endpoints)
            if (auto ok = check_https_url(url); !ok) return ok;
        options_.settings.endpoints = std::move(endpoints);
        return {};
    }

    std::expected<std::unique_ptr<Updater>, std::string> build() override {
        if (options_.settings.endpoints.empty()) return std::unexpected(std::string("no update feed address"));
        auto key = parse_minisign_public_key(options_.settings.pubkey);
        if (!key) return std::unexpected("the updater's public key: " + key.error());
        if (auto version = compare_versions(options_.current_version, options_.current_version); !version)
            return std::unexpected("the running version: " + version.error());
        return std::make_unique<CurlUpdater>(options_, *key);
    }

private:
    UpdaterOptions options_;
};

}  // namespace

std::chrono::seconds download_deadline(std::optional<std::uint64_t> announced_bytes, std::uint64_t min_speed,
                                       std::chrono::seconds window, std::chrono::seconds unannounced) {
    // Without a length the size limit would size the deadline: hours, during
    // which no other check can run.
    if (!announced_bytes) return unannounced;
    if (min_speed == 0) return std::chrono::seconds::max();
    return window + std::chrono::seconds((*announced_bytes + min_speed - 1) / min_speed);
}

FloorSpeed::FloorSpeed(std::uint64_t min_speed, std::chrono::steady_clock::duration window,
                       std::chrono::steady_clock::time_point start)
    : min_speed_(min_speed), window_(window) {
    samples_.emplace_back(start, 0);
}

bool FloorSpeed::held(std::chrono::steady_clock::time_point now, std::uint64_t received) {
    // One sample per tenth of the window is enough to measure it.
    if (now - samples_.back().first >= window_ / 10) samples_.emplace_back(now, received);
    // The oldest sample that still covers a whole window.
    std::size_t first = 0;
    while (first + 1 < samples_.size() && now - samples_[first + 1].first >= window_) ++first;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(first));
    const auto [since, at_start] = samples_.front();
    const auto span = now - since;
    if (span < window_) return true;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(received - at_start) >= static_cast<double>(min_speed_) * seconds;
}

namespace {

// Reads what is there from `fd` into `out`, up to `limit` bytes; false at
// the end of the stream.
bool read_some(int fd, std::string& out, std::size_t limit) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    if (out.size() < limit) out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), limit - out.size()));
    return true;
}

std::string first_line(const std::string& text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.size() > 200) line.resize(200);
    return line;
}

}  // namespace

Status check_answers_version(const std::filesystem::path& file, const std::string& expected_line,
                             std::chrono::seconds deadline) {
    auto refused = [](const std::string& why) { return std::unexpected("the update does not run on this machine: " + why); };
    char home_pattern[] = "/tmp/lumidock-version-check-XXXXXX";
    if (::mkdtemp(home_pattern) == nullptr)
        return std::unexpected("cannot check the update: " + system_error_text(errno));
    struct RemoveHome {
        const char* path;
        ~RemoveHome() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_home{home_pattern};

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("cannot check the update: " + system_error_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected("cannot check the update: " + system_error_text(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, home_pattern);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    ::sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Its own process group, so that whatever it starts ends with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::string program = file.string();
    std::string version_switch = "--version";
    char* argv[] = {program.data(), version_switch.data(), nullptr};
    std::string path_variable = "PATH=/usr/bin:/bin";
    std::string home_variable = std::string("HOME=") + home_pattern;
    char* envp[] = {path_variable.data(), home_variable.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return refused("it cannot be started: " + system_error_text(spawned));
    }

    std::string output;
    std::string errors;
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) out_open = read_some(out[0], output, 4096);
        if (fds[1].revents != 0) err_open = read_some(err[0], errors, 2048);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (!timed_out) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        if (std::chrono::steady_clock::now() > end) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timed_out) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return refused(fmt::format("\"--version\" did not end within {} s", deadline.count()));
    }
    if (WIFSIGNALED(status)) {
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        return refused(fmt::format("\"--version\" was ended by signal {}",
                                   name != nullptr ? "SIG" + std::string(name) : std::to_string(WTERMSIG(status))));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return refused(fmt::format("\"--version\" ended with exit code {}{}", WEXITSTATUS(status),
                                   errors.empty() ? "" : ": " + first_line(errors)));
    std::string answer = output;
    if (answer.ends_with('\n')) answer.pop_back();
    if (answer != expected_line)
        return refused(fmt::format("\"--version\" printed \"{}\", not \"{}\"", first_line(answer), expected_line));
    return {};
}

Status check_runnable_here(const std::filesystem::path& file) {
    auto refused = [](const std::string& why) {
        return std::unexpected("the update is not a program for this machine: " + why);
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), system_error_text(errno)));
    ElfW(Ehdr) header{};
    const ssize_t n = ::pread(fd, &header, sizeof header, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return refused("it has no ELF header");
    constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (header.e_ident[EI_CLASS] != kClass) return refused(sizeof(void*) == 8 ? "it is no 64-bit program" : "it is no 32-bit program");
    constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (header.e_ident[EI_DATA] != kData) return refused("it has another byte order");
    if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT)
        return refused("its ELF version is unknown");
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return refused("it is no executable");
#if defined(__x86_64__)
    constexpr unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__i386__)
    constexpr unsigned kMachine = EM_386;
#elif defined(__arm__)
    constexpr unsigned kMachine = EM_ARM;
#elif defined(__riscv)
    constexpr unsigned kMachine = EM_RISCV;
#else
#error "the updater does not know this machine's ELF machine number"
#endif
    if (header.e_machine != kMachine)
        return refused(fmt::format("it is built for {}, not for {}", elf_machine_text(header.e_machine),
                                   elf_machine_text(kMachine)));
    return {};
}

std::string updater_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

std::expected<UpdaterSettings, std::string> updater_settings_from(const Json& facility_settings) {
    if (!facility_settings.is_object() || !facility_settings.contains("updater"))
        return std::unexpected(std::string("no updater settings"));
    const auto& updater = facility_settings["updater"];
    UpdaterSettings settings;
    if (updater.contains("endpoints") && updater["endpoints"].is_array())
        for (const auto& url : updater["endpoints"])
            if (url.is_string()) settings.endpoints.push_back(url.get<std::string>());
    if (updater.contains("pubkey") && updater["pubkey"].is_string()) settings.pubkey = updater["pubkey"].get<std::string>();
    return settings;
}

std::unique_ptr<UpdaterBuilder> make_updater_builder(UpdaterOptions options) {
    return std::make_unique<CurlUpdaterBuilder>(std::move(options));
}

}  // namespace lumidock::framework
