#include "http/watchdog.h"

namespace lumidock {

using Clock = std::chrono::steady_clock;

Watchdog::Watchdog(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>()), timer_(socket.get_executor()) {
    state_->socket = &socket;
    state_->timer = &timer_;
}

Watchdog::~Watchdog() {
    state_->socket = nullptr;
    state_->timer = nullptr;
    timer_.cancel();
}

// Arming and disarming happen once per read or write, so they only move the
// deadline; the one timer wait behind them is restarted only when it ends
// (and the deadline lies further ahead) or when it would end too late.
void Watchdog::arm(Clock::duration after) {
    state_->fired = false;
    state_->deadline = Clock::now() + after;
    if (state_->waiting && timer_.expiry() <= state_->deadline) return;
    timer_.expires_at(state_->deadline);
    wait(state_);
}

void Watchdog::disarm() { state_->deadline = Clock::time_point::max(); }

void Watchdog::wait(const std::shared_ptr<State>& state) {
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

bool Watchdog::fired() const { return state_->fired; }

}  // namespace lumidock
