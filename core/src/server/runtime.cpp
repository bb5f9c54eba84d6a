#include "server/runtime.h"

#include <algorithm>

namespace lumidock {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace lumidock
