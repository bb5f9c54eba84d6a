#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace lumidock {

namespace asio = boost::asio;

struct ShutdownShared;

// The receiving side of the server's stop signal. Any number of receivers;
// each may wait from any executor.
class ShutdownReceiver {
public:
    // True once the signal was sent or the sender is gone.
    bool stopped() const;
    // Completes when the signal was sent or the sender is gone (at once if
    // that already happened).
    asio::awaitable<void> wait() const;

private:
    friend class ShutdownSender;
    explicit ShutdownReceiver(std::shared_ptr<ShutdownShared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<ShutdownShared> shared_;
};

// The sending side: `send` sets the signal and wakes every waiting receiver;
// destroying the sender has the same effect. Sending twice, or after every
// receiver has ended, does nothing.
class ShutdownSender {
public:
    ShutdownSender();
    ShutdownSender(ShutdownSender&& other) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ~ShutdownSender();

    void send();
    ShutdownReceiver subscribe() const;

private:
    std::shared_ptr<ShutdownShared> shared_;
};

}  // namespace lumidock
