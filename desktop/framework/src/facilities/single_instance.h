#pragma once

// One running instance per user: an flock on a lock file, and a Unix socket
// beside it on which a second start hands its arguments and working folder
// to the first. Plain POSIX: it works before GTK starts and without any
// session bus.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lumidock::framework::facilities {

struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};

// The folder of the lock: $XDG_RUNTIME_DIR when it is set and absolute,
// else `fallback` (the data directory).
std::filesystem::path single_instance_dir(const std::filesystem::path& fallback);

class SingleInstance {
public:
    // This process is the first: the lock is held and the socket listens.
    struct First {
        std::unique_ptr<SingleInstance> instance;
    };
    // Another process holds the lock and has taken `start`.
    struct Forwarded {};

    // Takes the lock "<dir>/<name>" and binds "<dir>/<name>.socket", or hands
    // `start` to the process that holds the lock.
    static std::expected<std::variant<First, Forwarded>, std::string> claim(const std::filesystem::path& dir,
                                                                          const std::string& name,
                                                                          const SecondStart& start);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts taking second starts. `deliver` runs on the listening thread and
    // must hand the start over to where it is wanted (the main loop); starts
    // that arrived before this call wait in the socket's backlog.
    void listen(std::function<void(SecondStart)> deliver);

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    void serve();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::filesystem::path socket_path_;
    std::function<void(SecondStart)> deliver_;
    std::thread listener_;
};

}  // namespace lumidock::framework::facilities
