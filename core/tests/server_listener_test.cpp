#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumidock
