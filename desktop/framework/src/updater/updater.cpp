// The updater facility: feed, download, signature, install.

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>

#include <curl/curl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "lumidock/framework/updater.h"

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

// One transfer: HTTPS only (also after redirects), time-outs and a limit on
// the size of the body. `sink` takes each chunk; false aborts the transfer.
struct Transfer {
    std::string url;
    std::string ca_file;
    long total_timeout_s = 0;  // 0: none (a stalled body is caught by the speed limit)
    std::uint64_t max_bytes = 0;
    // Below this average speed over the window the transfer fails.
    std::uint64_t min_speed = 1;
    std::chrono::seconds speed_window{60};
    // A deadline from the announced length (else `max_bytes`) at the
    // minimum speed, plus the window.
    bool length_deadline = false;
    std::function<bool(const char*, std::size_t, std::optional<std::uint64_t> total)> sink;

    std::uint64_t received = 0;
    bool too_large = false;
    bool sink_failed = false;
    std::optional<std::chrono::seconds> deadline_passed;
    std::chrono::steady_clock::time_point started;
    CURL* curl = nullptr;

    static int progress(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Transfer*>(user);
        const std::uint64_t announced =
            download_total > 0 ? static_cast<std::uint64_t>(download_total) : self->max_bytes;
        const auto allowed = download_deadline(announced, self->min_speed, self->speed_window);
        if (std::chrono::steady_clock::now() - self->started > allowed) {
            self->deadline_passed = allowed;
            return 1;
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
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(min_speed));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(speed_window.count()));
        started = std::chrono::steady_clock::now();
        if (length_deadline) {
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        }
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
    static std::expected<TempPackage, std::string> create(const std::filesystem::path& dir) {
        TempPackage package;
        std::string pattern = (dir / ".lumidock-update-XXXXXX").string();
        // mkstemp creates the file with mode 0600: nobody else can swap it.
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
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

// Starts `exe` with `args` once this process has ended, detached from it
// (own session). Waiting for the end matters: the new instance would
// otherwise find this one still holding the single-instance lock and hand
// its start over to a process that is about to end. When `exe` cannot be
// started, `previous` is moved back over it and started instead, with the
// error in LUMIDOCK_UPDATE_RELAUNCH_FAILED.
Status start_after_exit(const std::filesystem::path& exe, const std::filesystem::path& previous,
                        const std::vector<std::string>& args) {
    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls are allowed between fork and exec.
    std::vector<std::string> strings;
    strings.push_back(exe.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const std::string variable_prefix = std::string(kRelaunchFailedVariable) + "=";
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with(variable_prefix)) envp.push_back(*entry);
    envp.push_back(nullptr);
    std::vector<char*> failed_envp = envp;
    std::string failed_variable = variable_prefix + std::string(12, '\0');
    char* const error_digits = failed_variable.data() + variable_prefix.size();
    failed_envp.back() = failed_variable.data();
    failed_envp.push_back(nullptr);
    const std::string exe_text = exe.string();
    const std::string previous_text = previous.string();
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) return std::unexpected("could not start the new version: " + system_error_text(errno));
    if (child == 0) {
        // The new program starts with no signal blocked, whatever the
        // thread that forked had blocked.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        struct timespec step {0, 20 * 1000 * 1000};
        for (int i = 0; i < 1500 && ::getppid() == parent; ++i) ::nanosleep(&step, nullptr);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(exe_text.c_str(), argv.data(), envp.data());
        int error = errno;
        char reversed[12];
        int n = 0;
        do {
            reversed[n++] = static_cast<char>('0' + error % 10);
            error /= 10;
        } while (error > 0 && n < 11);
        for (int i = 0; i < n; ++i) error_digits[i] = reversed[n - 1 - i];
        error_digits[n] = '\0';
        if (::rename(previous_text.c_str(), exe_text.c_str()) == 0)
            ::execve(exe_text.c_str(), argv.data(), failed_envp.data());
        ::_exit(127);
    }
    return {};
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
                                std::function<void()> on_downloaded) override {
        if (auto ok = check_https_url(update.download_url); !ok) return ok;
        std::filesystem::path exe = options_.executable;
        if (exe.empty()) {
            std::error_code error;
            exe = std::filesystem::read_symlink("/proc/self/exe", error);
            if (error) return std::unexpected("the path of the running program is unknown: " + error.message());
        }

        auto package = TempPackage::create(exe.parent_path());
        if (!package) return std::unexpected(package.error());

        Transfer transfer;
        transfer.url = update.download_url;
        transfer.ca_file = options_.ca_file;
        transfer.max_bytes = options_.max_package_bytes;
        transfer.min_speed = options_.min_download_speed;
        transfer.speed_window = options_.download_speed_window;
        transfer.length_deadline = true;
        Status written;
        transfer.sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t> total) {
            written = write_all(package->fd(), data, n);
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
        if (auto verified = verify_minisign_file(package->path(), *signature, key_); !verified)
            return std::unexpected(verified.error());
        if (on_downloaded) on_downloaded();
        if (auto runnable = check_runnable_here(package->path()); !runnable) return runnable;

        if (::fchmod(package->fd(), 0755) != 0 || ::fsync(package->fd()) != 0)
            return std::unexpected("writing the update failed: " + system_error_text(errno));
        if (auto closed = package->close(); !closed) return closed;

        std::lock_guard swap(update_install_mutex());
        // The previous executable stays reachable under a name of its own
        // until the new one has started.
        const std::filesystem::path previous = package->path().string() + "-previous";
        if (::link(exe.c_str(), previous.c_str()) != 0)
            return std::unexpected(fmt::format("cannot install the update: cannot keep the previous version: {}",
                                               system_error_text(errno)));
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
        } else if (auto started = start_after_exit(exe, previous, options_.relaunch_args); !started) {
            ::rename(previous.c_str(), exe.c_str());
            return started;
        }
        if (options_.end_process) {
            options_.end_process();
        } else {
            default_end_process();
        }
        return {};
    }

private:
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

        const std::string platform = options_.platform.empty() ? updater_platform() : options_.platform;
        auto platforms = feed.find("platforms");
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

std::chrono::seconds download_deadline(std::uint64_t announced_bytes, std::uint64_t min_speed,
                                       std::chrono::seconds window) {
    if (min_speed == 0) return std::chrono::seconds::max();
    return window + std::chrono::seconds((announced_bytes + min_speed - 1) / min_speed);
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
