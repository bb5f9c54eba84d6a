#include "facilities/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

namespace lumidock::framework::facilities {
namespace {

using Clock = std::chrono::steady_clock;

// A second start's whole message; arguments beyond it are a mistake or abuse.
constexpr std::size_t max_message = 1 << 20;
// How long a second start tries to reach the first, which may have taken the
// lock a moment ago and not yet bound its socket.
constexpr auto forward_deadline = std::chrono::seconds(5);
// How long the first waits for a connected second start to send its message.
constexpr int receive_timeout_ms = 2000;
constexpr char acknowledgement = 'k';

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::expected<sockaddr_un, std::string> unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) {
        return std::unexpected("socket path too long: " + path.string());
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

bool peer_is_us(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

bool write_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The working folder, then each argument, each ended by a NUL byte: argv
// can hold any other byte.
std::string encode(const SecondStart& start) {
    std::string message = start.cwd;
    message += '\0';
    for (const auto& arg : start.args) {
        message += arg;
        message += '\0';
    }
    return message;
}

std::optional<SecondStart> decode(const std::string& message) {
    if (message.empty() || message.back() != '\0') return std::nullopt;
    SecondStart start;
    std::size_t begin = 0;
    bool first = true;
    while (begin < message.size()) {
        const std::size_t end = message.find('\0', begin);
        std::string part = message.substr(begin, end - begin);
        if (first) {
            start.cwd = std::move(part);
            first = false;
        } else {
            start.args.push_back(std::move(part));
        }
        begin = end + 1;
    }
    return start;
}

std::expected<void, std::string> forward(const std::filesystem::path& socket_path, const SecondStart& start) {
    auto address = unix_address(socket_path);
    if (!address) return std::unexpected(address.error());
    const auto deadline = Clock::now() + forward_deadline;
    std::string last_error;
    while (true) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return std::unexpected("socket: " + errno_text(errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
            if (!peer_is_us(fd.get())) return std::unexpected("the instance socket belongs to another user");
            set_timeout(fd.get(), SO_SNDTIMEO, std::chrono::milliseconds(receive_timeout_ms));
            set_timeout(fd.get(), SO_RCVTIMEO, std::chrono::milliseconds(receive_timeout_ms));
            if (!write_all(fd.get(), encode(start))) return std::unexpected("send: " + errno_text(errno));
            ::shutdown(fd.get(), SHUT_WR);
            char reply = 0;
            ssize_t n;
            do n = ::recv(fd.get(), &reply, 1, 0);
            while (n < 0 && errno == EINTR);
            if (n == 1 && reply == acknowledgement) return {};
            last_error = n < 0 ? "no answer from the running instance: " + errno_text(errno)
                               : std::string("the running instance closed the connection");
        } else {
            last_error = "connect " + socket_path.string() + ": " + errno_text(errno);
        }
        if (Clock::now() >= deadline) return std::unexpected(last_error);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace

std::filesystem::path single_instance_dir(const std::filesystem::path& fallback) {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
        return value;
    }
    return fallback;
}

std::expected<std::variant<SingleInstance::First, SingleInstance::Forwarded>, std::string> SingleInstance::claim(
    const std::filesystem::path& dir, const std::string& name, const SecondStart& start) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path lock_path = dir / name;
    const std::filesystem::path socket_path = dir / (name + ".socket");

    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return std::unexpected("could not open " + lock_path.string() + ": " + errno_text(errno));
    int locked;
    do locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected("could not lock " + lock_path.string() + ": " + errno_text(errno));
        auto forwarded = forward(socket_path, start);
        if (!forwarded) return std::unexpected(forwarded.error());
        return Forwarded{};
    }

    // Holding the lock, any socket file left here belongs to a process that
    // has died; binding needs the name free.
    auto address = unix_address(socket_path);
    if (!address) return std::unexpected(address.error());
    ::unlink(socket_path.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return std::unexpected("socket: " + errno_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return std::unexpected("could not bind " + socket_path.string() + ": " + errno_text(errno));
    }
    if (::listen(listener.get(), 16) != 0) return std::unexpected("listen: " + errno_text(errno));
    return First{std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), listener.release(), socket_path))};
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SingleInstance::~SingleInstance() {
    if (listener_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
        listener_.join();
    }
    ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // The socket goes before the lock, so that a successor's fresh socket is
    // never the one removed.
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);
}

void SingleInstance::listen(std::function<void(SecondStart)> deliver) {
    if (listener_.joinable()) return;
    deliver_ = std::move(deliver);
    listener_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            spdlog::error("single instance: poll failed error={}", errno_text(errno));
            return;
        }
        if (wake_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;

        Fd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            // Out of descriptors or an aborted connection: the next poll tries again.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!peer_is_us(connection.get())) {
            spdlog::warn("single instance: refused a connection of another user");
            continue;
        }
        set_timeout(connection.get(), SO_RCVTIMEO, std::chrono::milliseconds(receive_timeout_ms));
        std::string message;
        char buffer[4096];
        bool complete = false;
        while (message.size() <= max_message) {
            const ssize_t n = ::recv(connection.get(), buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                complete = true;
                break;
            }
            message.append(buffer, static_cast<std::size_t>(n));
        }
        auto start = complete ? decode(message) : std::nullopt;
        if (!start) {
            spdlog::warn("single instance: dropped an incomplete message from a second start");
            continue;
        }
        [[maybe_unused]] bool acknowledged = write_all(connection.get(), std::string(1, acknowledgement));
        connection.reset();
        deliver_(std::move(*start));
    }
}

}  // namespace lumidock::framework::facilities
