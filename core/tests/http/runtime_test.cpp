#include "http/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

// What a task owns can outlive its own loop's end and still reach another
// loop: a connection's task may hold the last reference to state that keeps
// a waiter of another loop (the waiter's work on that loop included) and
// wakes it when it goes. Here a task waiting on loop 1 owns work on loop 0
// and posts to it when dropped. The runtime must not free loop 0 before
// loop 1 has dropped it; the address sanitizer reports that as a use after
// free.
struct ReachesAnotherLoop {
    asio::any_io_executor loop;
    ~ReachesAnotherLoop() { asio::post(loop, [] {}); }
};

asio::awaitable<void> wait_long([[maybe_unused]] std::shared_ptr<ReachesAnotherLoop> held,
                                std::promise<void>& waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waiting.set_value();
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, TasksDroppedAtTheEndMayReachAnyLoop) {
    auto runtime = std::make_unique<Runtime>(2, 1);
    const auto loops = runtime->loops();
    auto held = std::make_shared<ReachesAnotherLoop>(
        ReachesAnotherLoop{asio::prefer(loops[0], asio::execution::outstanding_work.tracked)});
    std::promise<void> waiting;
    asio::co_spawn(loops[1], wait_long(std::move(held), waiting), asio::detached);
    auto started = waiting.get_future();
    get_within(started);
    runtime.reset();
}

}  // namespace
}  // namespace lumidock
