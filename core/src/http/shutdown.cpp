#include "http/shutdown.h"

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumidock {

struct ShutdownShared {
    struct Waiter {
        asio::any_completion_handler<void()> handler;
        // Keeps the waiter's runtime alive while it waits for nothing else.
        asio::any_io_executor work;

        // Runs the handler on the waiter's own executor.
        void complete() {
            auto executor = work;
            asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); });
        }
    };

    std::mutex mutex;
    bool fired = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Waiter> waiters;

    void fire() {
        std::map<std::uint64_t, Waiter> woken;
        {
            std::lock_guard lock(mutex);
            if (fired) return;
            fired = true;
            woken.swap(waiters);
        }
        for (auto& [id, waiter] : woken) waiter.complete();
    }
};

namespace {

template <typename Token>
auto async_wait_shutdown(std::shared_ptr<ShutdownShared> shared, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [shared](auto handler) {
            std::unique_lock lock(shared->mutex);
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                      asio::execution::outstanding_work.tracked);
            ShutdownShared::Waiter waiter{std::move(handler), std::move(work)};
            if (shared->fired) {
                lock.unlock();
                waiter.complete();
                return;
            }
            const std::uint64_t id = shared->next_id++;
            if (slot.is_connected()) {
                // A wait raced against something else (accept, a timer) is
                // cancelled when the other side wins: hand the handler back.
                slot.assign([shared, id](asio::cancellation_type) {
                    std::unique_lock inner(shared->mutex);
                    const auto it = shared->waiters.find(id);
                    if (it == shared->waiters.end()) return;
                    auto cancelled = std::move(it->second);
                    shared->waiters.erase(it);
                    inner.unlock();
                    cancelled.complete();
                });
            }
            shared->waiters.emplace(id, std::move(waiter));
        },
        token);
}

}  // namespace

bool ShutdownReceiver::stopped() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->fired;
}

asio::awaitable<void> ShutdownReceiver::wait() const {
    // Not a coroutine itself: the shared state is taken now, so the wait
    // stays valid when the receiver it was asked of is gone.
    return async_wait_shutdown(shared_, asio::use_awaitable);
}

ShutdownSender::ShutdownSender() : shared_(std::make_shared<ShutdownShared>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        if (shared_) shared_->fire();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() {
    if (shared_) shared_->fire();
}

void ShutdownSender::send() {
    if (shared_) shared_->fire();
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(shared_); }

RequestDrain::Member::~Member() {
    if (drain_ != nullptr) drain_->leave(id_);
}

RequestDrain::Handling::Handling(RequestDrain& drain) : drain_(drain) {
    std::lock_guard lock(drain_.mutex_);
    ++drain_.handling_;
}

RequestDrain::Handling::~Handling() { drain_.handler_done(); }

RequestDrain::Member RequestDrain::join(std::function<void()> cut_short) {
    std::unique_lock lock(mutex_);
    const std::uint64_t id = next_id_++;
    if (draining_) {
        lock.unlock();
        cut_short();
    } else {
        members_.emplace(id, std::move(cut_short));
    }
    return Member(this, id);
}

void RequestDrain::leave(std::uint64_t id) {
    std::function<void()> gone;
    std::lock_guard lock(mutex_);
    if (const auto it = members_.find(id); it != members_.end()) {
        // Destroyed outside the lock: it may hold the last reference to
        // something whose end takes locks of its own.
        gone = std::move(it->second);
        members_.erase(it);
    }
}

void RequestDrain::handler_done() {
    std::lock_guard lock(mutex_);
    if (--handling_ == 0) idle_.notify_all();
}

bool RequestDrain::drain(std::chrono::steady_clock::time_point deadline) {
    std::map<std::uint64_t, std::function<void()>> members;
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
        members.swap(members_);
    }
    for (auto& [id, cut_short] : members) cut_short();
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return handling_ == 0; });
}

}  // namespace lumidock
