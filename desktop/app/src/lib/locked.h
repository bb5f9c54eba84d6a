#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace lumidock::shell {

// A field of App behind a lock of its own. Hold the lock for one read or
// update; never across a wait, and never while calling into another layer.
template <typename T>
class Locked {
public:
    template <typename... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs `operation` on the value under the lock and returns its result.
    template <typename F>
    decltype(auto) with(F&& operation) {
        std::lock_guard lock(mutex_);
        return std::invoke(std::forward<F>(operation), value_);
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace lumidock::shell
