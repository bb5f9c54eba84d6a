#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/runtime.h"
#include "http/server.h"

extern char** environ;

namespace lumidock {
namespace {

// No request reaches it: the test only opens and closes listeners.
struct NoRoutes final : RequestHandler {
    asio::awaitable<Response> dispatch(Request&) const override { co_return Response::empty(404); }
};

// Whether process `pid` has the socket with inode `inode` open. Asking by
// port instead is unreliable while other tests run: another process may get
// the same ephemeral port right after it was freed.
bool holds_socket(pid_t pid, ino_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == wanted) return true;
    }
    return false;
}

ino_t inode_of(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// A process started while the server listens (the desktop starts web engine
// and helper processes at any time) must not keep the listening socket: the
// server restarted after a settings change would lose its port to it.
TEST(Listener, AProcessStartedMeanwhileDoesNotKeepThePort) {
    asio::io_context io;
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    auto first = bind_with_fallback(io.get_executor(), loopback);
    ASSERT_TRUE(first) << first.error().text();
    const ino_t listener = inode_of(first->native_handle());
    ASSERT_NE(listener, 0u);

    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    const bool inherited = holds_socket(child, listener);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(inherited) << "the child process holds the listening socket";
}

// A stopped server closes its listener on the runtime, a moment later; a
// restart that waits for that finds the listening socket gone.
TEST(Listener, AStoppedServerSignalsWhenItsPortIsFree) {
    Runtime runtime(2, 1);
    const ServerContext context{runtime.executor(), runtime.blocking(), {}, runtime.loops()};
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    for (int round = 0; round < 20; ++round) {
        auto acceptor = bind_with_fallback(context.io, loopback);
        ASSERT_TRUE(acceptor) << acceptor.error().text();
        const ino_t listener = inode_of(acceptor->native_handle());
        ASSERT_NE(listener, 0u);
        ServerHandle handle{acceptor->local_endpoint(), ShutdownSender(), {}};
        handle.listener_closed =
            spawn_accept_loop(std::move(*acceptor), std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server),
                              std::make_shared<NoRoutes>(), context, handle.shutdown.subscribe());
        EXPECT_FALSE(wait_listener_closed(handle, std::chrono::milliseconds(0))) << "closed before the stop";
        stop_server(handle);
        ASSERT_TRUE(wait_listener_closed(handle, std::chrono::seconds(10)));
        EXPECT_FALSE(holds_socket(::getpid(), listener)) << "round " << round;
    }
}

}  // namespace
}  // namespace lumidock
