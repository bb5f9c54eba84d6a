#pragma once

// A value behind its own lock, as the CoreState keeps each of its stores.

#include <cassert>
#include <functional>
#include <mutex>
#include <utility>

namespace lumidock {

namespace core_lock_detail {
// Locks of the CoreState held by this thread; never more than one, so that
// no two of them can ever wait for each other.
inline thread_local int held = 0;
}  // namespace core_lock_detail

// A value behind its own mutual-exclusion lock. A lock is held for one
// operation on the value (the writing of its file included), never across a
// wait, and never together with another lock of the CoreState (checked in
// debug builds).
template <typename T>
class Guarded {
public:
    // Holds the lock while it lives.
    class Locked {
    public:
        explicit Locked(Guarded& guarded) : lock_(acquire(guarded.mutex_)), value_(&guarded.value_) {}
        ~Locked() { --core_lock_detail::held; }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        static std::unique_lock<std::mutex> acquire(std::mutex& mutex) {
            assert(core_lock_detail::held == 0 && "two CoreState locks at once");
            std::unique_lock lock(mutex);
            ++core_lock_detail::held;
            return lock;
        }

        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(*this); }

    // Runs `operation` on the value under the lock and returns its result.
    template <typename F>
    decltype(auto) with(F&& operation) {
        Locked locked(*this);
        return std::invoke(std::forward<F>(operation), *locked);
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace lumidock
