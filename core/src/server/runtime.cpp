#include "server/runtime.h"

#include <algorithm>

namespace lumidock {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    running_ = workers;
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            io_.run();
            std::lock_guard lock(mutex_);
            --running_;
            workers_done_.notify_all();
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    {
        // Without the work guard, the workers return once no task is left.
        std::unique_lock lock(mutex_);
        workers_done_.wait_for(lock, grace, [this] { return running_ == 0; });
    }
    io_.stop();
    for (auto& t : workers_) t.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace lumidock
