#include "lumidock/framework/process_end.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace lumidock::framework {

namespace {

struct Registered {
    std::mutex mutex;
    std::shared_ptr<const ProcessEndDrain> drain;
    // The process the drain belongs to: checked before the mutex is touched,
    // since a child of fork() may find it held by a thread that stayed
    // behind.
    std::atomic<pid_t> owner{0};
};

Registered& registered() {
    // Never destroyed: an end may come from any thread while static
    // destructors would run.
    static Registered* instance = new Registered;
    return *instance;
}

}  // namespace

void set_process_end_drain(ProcessEndDrain drain) {
    Registered& r = registered();
    const std::lock_guard lock(r.mutex);
    r.drain = drain ? std::make_shared<const ProcessEndDrain>(std::move(drain)) : nullptr;
    r.owner.store(::getpid());
}

void drain_before_process_end(std::chrono::milliseconds limit) {
    Registered& r = registered();
    if (r.owner.load() != ::getpid()) return;
    std::shared_ptr<const ProcessEndDrain> drain;
    {
        const std::lock_guard lock(r.mutex);
        drain = r.drain;
    }
    if (drain) (*drain)(limit);
}

void end_process_now(int code, std::chrono::milliseconds limit) {
    drain_before_process_end(limit);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace lumidock::framework
