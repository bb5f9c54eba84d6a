// The download: one curl transfer with its floor speed, the files it lands
// in, and the signature check that makes a download count.

#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include <curl/curl.h>
#include <sodium.h>

namespace lumidock::framework {

namespace {

// Transfers may start on several threads; call_once makes the later ones wait until curl's global
// set-up has finished, and it runs once per process.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Ties the handle to scope, so each return from Transfer::run frees it.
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
    // 0 means no limit: both write and run then skip their size checks.
    std::uint64_t max_bytes = 0;
    // Below this average speed over the window the transfer fails.
    std::uint64_t min_speed = 1;
    std::chrono::seconds speed_window{60};
    // A deadline from the announced length at the minimum speed, plus the
    // window; `unannounced_deadline` without a length.
    bool length_deadline = false;
    std::chrono::seconds unannounced_deadline{600};
    // `total` is the announced body length, empty when curl knows none. The sink runs inside
    // run(), on the calling thread.
    std::function<bool(const char*, std::size_t, std::optional<std::uint64_t> total)> sink;

    // Bytes that arrived, counted before the sink sees them. run() resets neither this nor the
    // flags below, so a Transfer serves one run.
    std::uint64_t received = 0;
    bool too_large = false;
    bool sink_failed = false;
    bool too_slow = false;
    // Both the flag and the number for the message: the allowed time that was exceeded, empty
    // while the deadline holds.
    std::optional<std::chrono::seconds> deadline_passed;
    std::chrono::steady_clock::time_point started;
    // Optional because its start time is known only in run(). progress dereferences it unchecked,
    // so run() fills it before the transfer begins.
    std::optional<FloorSpeed> floor;
    // Borrowed from the handle that run() owns; set only while run() is at work, for the length
    // query in write.
    CURL* curl = nullptr;

    // curl calls this regularly during the transfer, even when no data arrives, which is how a
    // stalled body is noticed. A non-zero return aborts with a general curl code, so the reason is
    // left in a field for run() to report.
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
            // curl passes 0 while the length is unknown; that must stay "no length" rather than
            // become an announced empty body.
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

    // Returning exactly n tells curl to go on. Both failures return the same error value, so the
    // flags tell run() which one it was.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        self->received += n;
        // Catches a body whose length was not announced. With a limit of 100 bytes, the 100th
        // still passes; the chunk that brings the 101st is refused whole, before the sink sees it.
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

    // Blocks until the transfer ends. The reasons recorded by the callbacks are examined before
    // curl's own code, which says only that a callback stopped the transfer.
    Status run() {
        init_curl_once();
        CurlHandle handle(curl_easy_init());
        if (!handle) return std::unexpected(std::string("could not start an HTTP transfer"));
        curl = handle.get();
        // Starts empty so that the final message can tell whether curl wrote a detailed text or
        // only the code's general one is available.
        char error[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // Keeps curl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        // Without this an HTTP status of 400 or above would count as success and the server's
        // error page would reach the sink as the body.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // The clock starts before connecting, so name lookup and connection time count towards
        // both the floor speed and the deadline.
        started = std::chrono::steady_clock::now();
        floor.emplace(min_speed, speed_window, started);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        // curl leaves the progress callback uncalled by default; without this line neither the
        // floor speed nor the deadline would be checked.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        if (total_timeout_s > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, total_timeout_s);
        // Refuses a body by its announced length, before it is transferred; the count in write
        // covers the rest.
        if (max_bytes != 0) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Lumidock-Updater");
        if (!ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
            // Otherwise curl's built-in certificate directory would still be accepted next to the
            // given file.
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
            // Only a general text: the sink's owner keeps the precise cause, as download_verified
            // does in `written`.
            if (sink_failed && code == CURLE_WRITE_ERROR) return std::unexpected(std::string("writing the download failed"));
            return std::unexpected(fmt::format("{}: {}", url, error[0] != 0 ? error : curl_easy_strerror(code)));
        }
        return {};
    }
};


}  // namespace

Status check_https_url(const std::string& url) {
    if (auto parsed = check_absolute_url(url); !parsed)
        return std::unexpected(fmt::format("invalid update feed address {}: {}", url, parsed.error()));
    if (!url.starts_with("https://") && !url.starts_with("HTTPS://"))
        return std::unexpected(fmt::format("the update feed address {} is not an https address", url));
    return {};
}

// Takes the number instead of reading errno, so a caller can save it before other calls change it.
std::string system_error_text(int error) { return std::strerror(error); }

namespace {

// write may take fewer bytes than offered: if 4096 of 16384 are taken, the loop goes on with the
// remaining 12288. A size of 0 succeeds without a call.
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

}  // namespace

// Collects the body in memory and hands it out only after the whole transfer succeeded; a partial
// body is dropped with the error.
std::expected<std::string, std::string> fetch_document(const std::string& url, const std::string& ca_file,
                                                       std::uint64_t max_bytes) {
    std::string body;
    Transfer transfer;
    transfer.url = url;
    transfer.ca_file = ca_file;
    transfer.total_timeout_s = 60;
    transfer.max_bytes = max_bytes;
    transfer.sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t>) {
        body.append(data, n);
        return true;
    };
    if (auto ok = transfer.run(); !ok) return std::unexpected(ok.error());
    return body;
}

std::expected<TempPackage, std::string> TempPackage::create(const std::filesystem::path& dir,
                                                            const std::string& suffix) {
    TempPackage package;
    std::string pattern = (dir / (".lumidock-update-XXXXXX" + suffix)).string();
    // mkstemp creates the file with mode 0600: nobody else can swap it.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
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

// The source must end with no descriptor and an empty path; otherwise its destructor would close
// and delete the file that now belongs to this object.
TempPackage::TempPackage(TempPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), keep_(other.keep_) {
    other.path_.clear();
}

// An empty path marks an object that was moved from or never got a file, so nothing is unlinked
// for it.
TempPackage::~TempPackage() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

// Closing explicitly reports a write error that shows only now, which the destructor would
// swallow. fd_ becomes -1 first, so the destructor does not close the number again. Call it once,
// while the file is open. install_in_place needs it before running the file, since Linux refuses
// to execute a file still open for writing.
Status TempPackage::close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected("writing the update failed: " + system_error_text(errno));
    return {};
}

std::expected<PrivateFolder, std::string> PrivateFolder::create(std::filesystem::path parent) {
    if (parent.empty()) parent = default_package_download_dir();
    if (parent.empty()) return std::unexpected(std::string("cannot download the update: no cache folder"));
    std::error_code error;
    // A failure here is not reported itself: mkdtemp then fails in the missing folder and supplies
    // the message.
    std::filesystem::create_directories(parent, error);
    std::string pattern = (parent / (std::string(kPackageDownloadPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            fmt::format("cannot download the update into {}: {}", parent.string(), system_error_text(errno)));
    PrivateFolder folder;
    folder.path_ = pattern;
    return folder;
}

// Clearing the path makes a second call, such as the destructor's after an explicit one, do
// nothing.
void PrivateFolder::remove() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

std::expected<std::string, std::string> decode_signature(const std::string& base64) {
    // Four characters give three bytes, and the extra 3 cover an incomplete last group: 10
    // characters get 9 bytes of room and need at most 7.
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

// The match is exact: an offered "1.4.0" needs the comment "lumidock 1.4.0". A package signed as
// 1.3.0 but offered as 1.4.0 fails here.
Status check_signed_version(const MinisignPublicKey& key, const std::string& signature, const std::string& offered) {
    auto comment = minisign_trusted_comment(signature, key);
    if (!comment) return std::unexpected("the update's signature: " + comment.error());
    if (*comment != "lumidock " + offered)
        return std::unexpected(fmt::format(
            "the update's signature is for \"{}\", not for version {} that the update feed offers", *comment, offered));
    return {};
}

// Success means the transfer, the version and the file's signature all held. On failure the
// partial file stays in `package`, whose destructor removes it.
Status download_verified(const UpdaterOptions& options, const MinisignPublicKey& key, const AvailableUpdate& update,
                         TempPackage& package, const ChunkCallback& on_chunk) {
    Transfer transfer;
    transfer.url = update.download_url;
    transfer.ca_file = options.ca_file;
    transfer.max_bytes = options.max_package_bytes;
    transfer.min_speed = options.min_download_speed;
    transfer.speed_window = options.download_speed_window;
    transfer.length_deadline = true;
    transfer.unannounced_deadline = options.unannounced_deadline;
    Status written;
    transfer.sink = [&](const char* data, std::size_t n, std::optional<std::uint64_t> total) {
        written = write_all(package.fd(), data, n);
        if (!written) return false;
        // Reported after the write, so progress counts only bytes that reached the file.
        if (on_chunk) on_chunk(n, total);
        return true;
    };
    if (auto ok = transfer.run(); !ok) {
        if (!written) return std::unexpected("writing the update failed: " + written.error());
        return ok;
    }
    auto signature = decode_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    // Needs only the signature text, so a wrong version is found before the package file is
    // checked.
    if (auto bound = check_signed_version(key, *signature, update.version); !bound) return bound;
    if (auto verified = verify_minisign_file(package.path(), *signature, key); !verified)
        return std::unexpected(verified.error());
    return {};
}

std::chrono::seconds download_deadline(std::optional<std::uint64_t> announced_bytes, std::uint64_t min_speed,
                                       std::chrono::seconds window, std::chrono::seconds unannounced) {
    // Without a length the size limit would size the deadline: hours, during
    // which no other check can run.
    if (!announced_bytes) return unannounced;
    if (min_speed == 0) return std::chrono::seconds::max();
    // Rounds up to whole seconds: 1,000,001 bytes at 1,000 bytes/s take 1,001 s, and a 60 s window
    // makes 1,061 s.
    return window + std::chrono::seconds((*announced_bytes + min_speed - 1) / min_speed);
}

FloorSpeed::FloorSpeed(std::uint64_t min_speed, std::chrono::steady_clock::duration window,
                       std::chrono::steady_clock::time_point start)
    : min_speed_(min_speed), window_(window) {
    // The starting sample keeps the list from being empty, which held() relies on when it reads
    // the last and first entries.
    samples_.emplace_back(start, 0);
}

// Compares the bytes since the oldest useful sample with the minimum speed. With a 60 s window and
// samples at 0 s and 6 s, a call at 62 s still measures from 0 s; at 66 s the 6 s sample covers a
// whole window and the first one is dropped.
bool FloorSpeed::held(std::chrono::steady_clock::time_point now, std::uint64_t received) {
    // One sample per tenth of the window is enough to measure it.
    if (now - samples_.back().first >= window_ / 10) samples_.emplace_back(now, received);
    // The oldest sample that still covers a whole window.
    std::size_t first = 0;
    while (first + 1 < samples_.size() && now - samples_[first + 1].first >= window_) ++first;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(first));
    const auto [since, at_start] = samples_.front();
    const auto span = now - since;
    // Too early to judge: a slow start is not held against the transfer until a full window has
    // passed.
    if (span < window_) return true;
    const double seconds = std::chrono::duration<double>(span).count();
    // The span can exceed the window, so the requirement grows with it: 62 s at 1,000 bytes/s
    // needs 62,000 bytes, and exactly that many is enough.
    return static_cast<double>(received - at_start) >= static_cast<double>(min_speed_) * seconds;
}

}  // namespace lumidock::framework
