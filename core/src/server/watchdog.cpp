#include "server/watchdog.h"

namespace lumidock {

Watchdog::Watchdog(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>()), timer_(socket.get_executor()) {
    state_->socket = &socket;
}

Watchdog::~Watchdog() {
    state_->socket = nullptr;
    timer_.cancel();
}

void Watchdog::arm(std::chrono::steady_clock::duration after) {
    const std::uint64_t generation = ++state_->generation;
    state_->fired = false;
    timer_.expires_after(after);
    // The state is shared because a completion that raced with disarm() may
    // still run after this object is gone; the generation tells it apart.
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
        if (ec || state->generation != generation || state->socket == nullptr) return;
        state->fired = true;
        boost::system::error_code ignored;
        state->socket->cancel(ignored);
    });
}

void Watchdog::disarm() {
    ++state_->generation;
    timer_.cancel();
}

bool Watchdog::fired() const { return state_->fired; }

}  // namespace lumidock
