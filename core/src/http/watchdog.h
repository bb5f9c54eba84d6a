#pragma once

#include <chrono>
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
class Watchdog {
public:
    explicit Watchdog(asio::ip::tcp::socket& socket);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(std::chrono::steady_clock::duration after);
    void disarm();
    // Whether the deadline of the last arm() passed and cancelled the socket.
    bool fired() const;

private:
    struct State {
        asio::ip::tcp::socket* socket = nullptr;  // null once the watchdog is gone
        asio::steady_timer* timer = nullptr;
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        std::uint64_t wait_generation = 0;
        bool waiting = false;
        bool fired = false;
    };
    static void wait(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

}  // namespace lumidock
