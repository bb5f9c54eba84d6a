#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/runtime.h"
#include "server/server.h"

extern char** environ;

namespace lumidock {
namespace {

// Whether anything listens on 127.0.0.1:`port`. Rebinding the port would
// tell the same, but another test's socket may take a free ephemeral port in
// between; nobody else starts listening on it.
bool listens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A process started while the server listens (the desktop starts web engine
// and helper processes at any time) must not keep the listening socket: the
// server restarted after a settings change would lose its port to it.
TEST(Listener, AProcessStartedMeanwhileDoesNotKeepThePort) {
    asio::io_context io;
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    auto first = bind_with_fallback(io.get_executor(), loopback);
    ASSERT_TRUE(first) << first.error().text();
    const std::uint16_t port = first->local_endpoint().port();

    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    first->close();

    const bool still_listening = listens(port);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(still_listening) << "the child process kept the listening socket";
}

// A stopped server closes its listener on the runtime, a moment later; a
// restart that waits for that finds the port free.
TEST(Listener, AStoppedServerSignalsWhenItsPortIsFree) {
    Runtime runtime(2, 1);
    const ServerContext context{runtime.executor(), runtime.blocking(), {}, runtime.loops()};
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    for (int round = 0; round < 20; ++round) {
        auto acceptor = bind_with_fallback(context.io, loopback);
        ASSERT_TRUE(acceptor) << acceptor.error().text();
        const std::uint16_t port = acceptor->local_endpoint().port();
        ServerHandle handle{acceptor->local_endpoint(), ShutdownSender(), {}};
        handle.listener_closed =
            spawn_accept_loop(std::move(*acceptor), std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server),
                              std::make_shared<Router>(), context, handle.shutdown.subscribe());
        EXPECT_FALSE(wait_listener_closed(handle, std::chrono::milliseconds(0))) << "closed before the stop";
        stop_server(handle);
        ASSERT_TRUE(wait_listener_closed(handle, std::chrono::seconds(10)));
        EXPECT_FALSE(listens(port)) << "round " << round;
    }
}

}  // namespace
}  // namespace lumidock
