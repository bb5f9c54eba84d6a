#include "http/shutdown.h"

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/runtime.h"

namespace lumidock {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Every wait below has a deadline: a future that is not ready in time fails
// the test instead of hanging it.
template <typename T>
T get_within(std::future<T>& f, std::chrono::seconds limit = 10s) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

TEST(Shutdown, SendWakesEveryWaiterOnItsExecutor) {
    Runtime runtime(2, 1);
    ShutdownSender sender;
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 3; ++i) {
        waits.push_back(asio::co_spawn(asio::make_strand(runtime.executor()), sender.subscribe().wait(), asio::use_future));
    }
    const ShutdownReceiver receiver = sender.subscribe();
    EXPECT_FALSE(receiver.stopped());
    for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
    sender.send();
    sender.send();  // twice: nothing more happens
    for (auto& w : waits) get_within(w);
    EXPECT_TRUE(receiver.stopped());
    // A wait that starts after the signal completes at once.
    auto late = asio::co_spawn(runtime.executor(), receiver.wait(), asio::use_future);
    get_within(late);
}

TEST(Shutdown, DroppingTheSenderCountsAsSent) {
    Runtime runtime(1, 1);
    std::optional<ShutdownSender> sender(std::in_place);
    const ShutdownReceiver receiver = sender->subscribe();
    auto wait = asio::co_spawn(runtime.executor(), receiver.wait(), asio::use_future);
    sender.reset();
    get_within(wait);
    EXPECT_TRUE(receiver.stopped());
}

TEST(Shutdown, LosingARaceCancelsTheWait) {
    Runtime runtime(2, 1);
    ShutdownSender sender;
    const ShutdownReceiver receiver = sender.subscribe();
    // The timer wins; the wait must hand its completion back at once, or the
    // race would never finish.
    auto race = asio::co_spawn(
        runtime.executor(),
        [receiver]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            auto which = co_await (receiver.wait() || timer.async_wait(asio::use_awaitable));
            co_return which.index();
        },
        asio::use_future);
    EXPECT_EQ(get_within(race), 1u);
    // The signal still reaches later waiters.
    auto wait = asio::co_spawn(runtime.executor(), receiver.wait(), asio::use_future);
    sender.send();
    get_within(wait);
}

// The end of the process cuts every member short, also one that joins once
// it has begun, waits for the handlers at work, and gives up at its
// deadline when one does not end.
TEST(RequestDrain, CutsShortWaitsForHandlersAndKeepsItsBound) {
    RequestDrain drain;
    int cut = 0;
    const auto left = drain.join([&cut] { ++cut; });
    {
        const auto gone = drain.join([&cut] { cut += 100; });
    }
    std::optional<RequestDrain::Handling> slow(std::in_place, drain);
    std::thread ender([&slow] {
        std::this_thread::sleep_for(100ms);
        slow.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(drain.drain(started + 10s));
    ender.join();
    EXPECT_EQ(cut, 1) << "a member that left was cut short, or one still there was not";
    const auto late = drain.join([&cut] { ++cut; });
    EXPECT_EQ(cut, 2) << "a member that joined during the drain was not cut short at once";

    const RequestDrain::Handling stuck(drain);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(drain.drain(before + 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
}

TEST(RunBlocking, ResultsExceptionsAndTheCallersExecutor) {
    Runtime runtime(2, 2);
    auto strand = asio::make_strand(runtime.executor());
    auto done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<int> {
            const auto caller = std::this_thread::get_id();
            const auto worker = co_await run_blocking(runtime.blocking(), [] { return std::this_thread::get_id(); });
            EXPECT_NE(worker, caller);
            EXPECT_TRUE(strand.running_in_this_thread());
            bool thrown = false;
            try {
                co_await run_blocking(runtime.blocking(), []() -> int { throw std::runtime_error("disk gone"); });
            } catch (const std::runtime_error& e) {
                thrown = std::string(e.what()) == "disk gone";
            }
            EXPECT_TRUE(thrown);
            co_await run_blocking(runtime.blocking(), [] {});
            co_return co_await run_blocking(runtime.blocking(), [] { return 42; });
        },
        asio::use_future);
    EXPECT_EQ(get_within(done), 42);
}

TEST(Runtime, StopWithGraceLetsTasksFinish) {
    Runtime runtime(2, 1);
    std::atomic<bool> finished{false};
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            co_await timer.async_wait(asio::use_awaitable);
            finished = true;
        },
        asio::detached);
    runtime.stop(5s);
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lumidock
