#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumidock {

namespace asio = boost::asio;

// A deadline for the operations pending on one socket: when it passes, they
// are cancelled and finish with operation_aborted. Works for every layer on
// top of the socket (TLS, Beast), which per-operation cancellation does not
// reach everywhere. Runs on the socket's executor.
//
// The timer type, and with it the clock, is a parameter so that tests can
// move time by hand instead of racing the scheduler; connections use
// `Watchdog`, whose code is compiled once in watchdog.cpp.
template <typename Timer>
class BasicWatchdog {
public:
    using Clock = typename Timer::clock_type;

    explicit BasicWatchdog(asio::ip::tcp::socket& socket)
        : state_(std::make_shared<State>()), timer_(socket.get_executor()) {
        state_->socket = &socket;
        state_->timer = &timer_;
    }

    ~BasicWatchdog() {
        state_->socket = nullptr;
        state_->timer = nullptr;
        timer_.cancel();
    }

    BasicWatchdog(const BasicWatchdog&) = delete;
    BasicWatchdog& operator=(const BasicWatchdog&) = delete;

    void arm(typename Clock::duration after);
    void disarm() { state_->deadline = Clock::time_point::max(); }
    // Whether the deadline of the last arm() passed and cancelled the socket.
    bool fired() const { return state_->fired; }

private:
    struct State {
        asio::ip::tcp::socket* socket = nullptr;  // null once the watchdog is gone
        Timer* timer = nullptr;
        typename Clock::time_point deadline = Clock::time_point::max();
        std::uint64_t wait_generation = 0;
        bool waiting = false;
        bool fired = false;
    };
    static void wait(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    Timer timer_;
};

// Arming and disarming happen once per read or write, so they only move the
// deadline; the one timer wait behind them is restarted only when it ends
// (and the deadline lies further ahead) or when it would end too late.
template <typename Timer>
void BasicWatchdog<Timer>::arm(typename Clock::duration after) {
    state_->fired = false;
    state_->deadline = Clock::now() + after;
    if (state_->waiting && timer_.expiry() <= state_->deadline) return;
    timer_.expires_at(state_->deadline);
    wait(state_);
}

template <typename Timer>
void BasicWatchdog<Timer>::wait(const std::shared_ptr<State>& state) {
    const std::uint64_t generation = ++state->wait_generation;
    state->waiting = true;
    // The state is shared because a completion may still run after the
    // watchdog is gone; a wait replaced by a newer one is told apart by its
    // generation.
    state->timer->async_wait([state, generation](const boost::system::error_code& ec) {
        if (state->socket == nullptr || generation != state->wait_generation) return;
        state->waiting = false;
        if (ec || state->deadline == Clock::time_point::max()) return;
        if (Clock::now() < state->deadline) {
            state->timer->expires_at(state->deadline);
            wait(state);
            return;
        }
        state->fired = true;
        boost::system::error_code ignored;
        state->socket->cancel(ignored);
    });
}

extern template class BasicWatchdog<asio::steady_timer>;
using Watchdog = BasicWatchdog<asio::steady_timer>;

}  // namespace lumidock
