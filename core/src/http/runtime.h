#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumidock {

namespace asio = boost::asio;

// The async runtime of the service: worker threads, each running an event
// loop of its own (accept loop, connections, timers), and a separate pool for
// blocking work (hashing, placing files, syncing), so that a slow disk never
// holds up the network.
//
// One loop per thread rather than one loop shared by all: on a shared loop
// nearly every completion of a read wakes another thread, and an upload
// spends most of its time in those wake-ups instead of in TLS and HTTP.
class Runtime {
public:
    // 0 picks the number of hardware threads (at least 2).
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's loop: accept loop, maintenance, signals.
    asio::any_io_executor executor() { return loops_.front()->get_executor(); }
    asio::io_context& io() { return *loops_.front(); }
    // Every worker's loop, the first one included; the server spreads its
    // connections over them.
    std::vector<asio::any_io_executor> loops();
    asio::any_io_executor blocking() { return blocking_.get_executor(); }

    // Lets the tasks in hand run to their end for at most `grace`, then ends
    // the worker threads and the blocking pool; work still pending is
    // dropped. Called by the destructor without grace.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    // A loop, or the pool, that can drop its pending work before it is
    // freed; see ~Runtime.
    template <typename Context>
    class Droppable : public Context {
    public:
        using Context::Context;
        void drop_pending() { this->shutdown(); }
    };

    std::vector<std::unique_ptr<Droppable<asio::io_context>>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    Droppable<asio::thread_pool> blocking_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable workers_done_;
    unsigned running_ = 0;
    bool stopped_ = false;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result. An exception thrown by `fn` is rethrown to the caller.
//
// Pass a closure that captures by reference (or captures only trivially
// destructible values): GCC 12 destroys a closure temporary inside a co_await
// expression twice, so a captured string or shared pointer would be freed
// twice. The caller's frame outlives the call, so references are safe.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F fn) {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
}

}  // namespace lumidock
