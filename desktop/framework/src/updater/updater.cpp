// The updater facility: feed, download, signature, install.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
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
    std::function<bool(const char*, std::size_t, std::optional<std::uint64_t> total)> sink;

    std::uint64_t received = 0;
    bool too_large = false;
    bool sink_failed = false;
    CURL* curl = nullptr;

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
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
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
// its start over to a process that is about to end.
Status start_after_exit(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls are allowed between fork and exec.
    std::vector<std::string> strings;
    strings.push_back(exe.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) return std::unexpected("could not start the new version: " + system_error_text(errno));
    if (child == 0) {
        ::setsid();
        struct timespec step {0, 20 * 1000 * 1000};
        for (int i = 0; i < 1500 && ::getppid() == parent; ++i) ::nanosleep(&step, nullptr);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return {};
}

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
        if (on_downloaded) on_downloaded();

        auto signature = decode_signature(update.signature);
        if (!signature) return std::unexpected(signature.error());
        if (auto verified = verify_minisign_file(package->path(), *signature, key_); !verified)
            return std::unexpected(verified.error());

        if (::fchmod(package->fd(), 0755) != 0 || ::fsync(package->fd()) != 0)
            return std::unexpected("writing the update failed: " + system_error_text(errno));
        if (auto closed = package->close(); !closed) return closed;
        // The running process keeps its old image; the name now leads to the
        // new one.
        if (::rename(package->path().c_str(), exe.c_str()) != 0) {
            const int error = errno;
            if (error == EACCES || error == EPERM || error == EROFS || error == EBUSY)
                return std::unexpected(fmt::format(
                    "cannot install the update: {} cannot be replaced by this user ({}); "
                    "update Lumidock through the system's package manager",
                    exe.string(), system_error_text(error)));
            return std::unexpected(fmt::format("cannot install the update: {}", system_error_text(error)));
        }
        package->keep();

        if (options_.relaunch)
            if (auto started = start_after_exit(exe, options_.relaunch_args); !started) return started;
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
        return update;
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
