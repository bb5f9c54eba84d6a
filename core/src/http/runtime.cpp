#include "http/runtime.h"

#include <algorithm>

namespace lumidock {

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(std::max(1u, blocking_threads)) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers = std::max(1u, workers);
    loops_.reserve(workers);
    work_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        // Each loop is run by one thread only, which lets Asio skip its
        // cross-thread hand-offs.
        loops_.push_back(std::make_unique<Droppable<asio::io_context>>(1));
        work_.push_back(asio::make_work_guard(*loops_.back()));
    }
    workers_.reserve(workers);
    running_ = workers;
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this, loop = loops_[i].get()] {
            loop->run();
            std::lock_guard lock(mutex_);
            --running_;
            workers_done_.notify_all();
        });
    }
}

std::vector<asio::any_io_executor> Runtime::loops() {
    std::vector<asio::any_io_executor> executors;
    executors.reserve(loops_.size());
    for (const auto& loop : loops_) executors.push_back(loop->get_executor());
    return executors;
}

namespace {

// Dropping work can post to a loop that has already dropped its own, and
// that waits for the next round. Four rounds are more than the chains here
// need: a task's last reference to the state, the waiter the state wakes,
// the waiter's own task.
constexpr int kDropRounds = 4;

}  // namespace

Runtime::~Runtime() {
    stop();
    // Work still pending owns things that can reach into any loop as they
    // go: a connection's task may hold the last reference to the service's
    // state, whose status hub then wakes a waiter of another loop and lets
    // go of that loop's work. So every loop, and the pool, drops its work
    // while all of them still exist, and only then are they freed.
    for (int round = 0; round < kDropRounds; ++round) {
        blocking_.drop_pending();
        for (auto& loop : loops_) loop->drop_pending();
    }
}

void Runtime::stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    for (auto& work : work_) work.reset();
    {
        // Without the work guards, the workers return once no task is left.
        std::unique_lock lock(mutex_);
        workers_done_.wait_for(lock, grace, [this] { return running_ == 0; });
    }
    for (auto& loop : loops_) loop->stop();
    for (auto& t : workers_) t.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace lumidock
