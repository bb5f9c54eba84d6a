/*
 * Lets code read time through an interface, backed by real time or by a clock moved by hand. The
 * manual clock keeps its two readings as atomic tick counts, so one thread can move it while
 * others read.
 */
#pragma once

#include <atomic>
#include <chrono>

namespace lumidock::platform {

// Wall-clock and monotonic time, injected so that tests never sleep.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

const Clock& system_clock();

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}})
        : wall_(start.time_since_epoch().count()) {}
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point{std::chrono::system_clock::duration{wall_.load()}};
    }
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration{mono_.load()}};
    }
    void advance(std::chrono::nanoseconds by) {
        // Each count is converted to its own clock's ticks, dropping any fraction of a tick.
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
        mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    }
    // Moves wall time alone, backwards too; intervals measured on the monotonic reading stay
    // unaffected.
    void set_wall(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }

private:
    std::atomic<std::chrono::system_clock::rep> wall_;
    // Starts at one hour, not zero: advance(5s) then gives 3605 s, and subtracting up to an hour
    // never goes negative.
    std::atomic<std::chrono::steady_clock::rep> mono_{std::chrono::steady_clock::duration{std::chrono::hours{1}}.count()};
};

}  // namespace lumidock::platform
