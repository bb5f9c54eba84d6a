#include "http/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace lumidock {
namespace {

using namespace std::chrono_literals;

template <typename T>
T get_within(std::future<T>& f, std::chrono::seconds limit = 10s) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

std::thread::id thread_of(const asio::any_io_executor& loop) {
    auto id = asio::post(loop, asio::use_future([] { return std::this_thread::get_id(); }));
    return get_within(id);
}

TEST(Runtime, EveryWorkerRunsALoopOfItsOwn) {
    Runtime runtime(3, 1);
    const auto loops = runtime.loops();
    ASSERT_EQ(loops.size(), 3u);
    EXPECT_EQ(loops.front(), runtime.executor());

    std::set<std::thread::id> threads;
    for (const auto& loop : loops) {
        const auto first = thread_of(loop);
        // A loop never moves to another thread.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(thread_of(loop), first);
        threads.insert(first);
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, DefaultHasAtLeastTwoLoops) {
    Runtime runtime;
    EXPECT_GE(runtime.loops().size(), 2u);
}

TEST(Runtime, StopWithGraceLetsTasksOnEveryLoopFinish) {
    Runtime runtime(3, 1);
    std::atomic<int> finished{0};
    for (const auto& loop : runtime.loops()) {
        asio::co_spawn(
            loop,
            [&finished]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
                co_await timer.async_wait(asio::use_awaitable);
                ++finished;
            },
            asio::detached);
    }
    runtime.stop(5s);
    EXPECT_EQ(finished, 3);
}

TEST(Runtime, StopOfAnIdleRuntimeDoesNotWaitForTheGrace) {
    Runtime runtime(3, 1);
    const auto began = std::chrono::steady_clock::now();
    runtime.stop(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
}  // namespace lumidock
