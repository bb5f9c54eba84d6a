#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/runtime.h"
#include "server/server.h"

extern char** environ;

namespace lumidock {
namespace {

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

    auto second = bind_with_fallback(io.get_executor(), asio::ip::tcp::endpoint(loopback.address(), port));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->local_endpoint().port(), port);
}

// A stopped server closes its listener on the runtime, a moment later; a
// restart that waits for that gets the same port back.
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
        auto again = bind_with_fallback(context.io, asio::ip::tcp::endpoint(loopback.address(), port));
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->local_endpoint().port(), port) << "round " << round;
    }
}

}  // namespace
}  // namespace lumidock
