#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The end of the process, as the servers of one process meet it. A server's
// own stop (a restart) lets the requests in hand run to their end; the end
// of the process cannot wait for a slow phone, and cuts every body being
// received short instead: it ends as a body that ended early, so its
// handler keeps and syncs what came, records the upload's session and
// answers. The end then waits, within a bound, for those handlers.
class RequestDrain {
public:
    RequestDrain() = default;
    RequestDrain(const RequestDrain&) = delete;
    RequestDrain& operator=(const RequestDrain&) = delete;

    // A connection's place; it leaves when this goes.
    class Member {
    public:
        Member(Member&& other) noexcept : drain_(std::exchange(other.drain_, nullptr)), id_(other.id_) {}
        Member& operator=(Member&&) = delete;
        Member(const Member&) = delete;
        ~Member();

    private:
        friend class RequestDrain;
        Member(RequestDrain* drain, std::uint64_t id) : drain_(drain), id_(id) {}
        RequestDrain* drain_;
        std::uint64_t id_;
    };

    // A handler at work; the drain waits until it goes.
    class Handling {
    public:
        explicit Handling(RequestDrain& drain);
        Handling(const Handling&) = delete;
        Handling& operator=(const Handling&) = delete;
        ~Handling();

    private:
        RequestDrain& drain_;
    };

    // `cut_short` runs once, when the drain begins, on the thread that
    // begins it (at once when it has begun already): it must hand its
    // work to the connection's own executor.
    Member join(std::function<void()> cut_short);

    // Cuts every member's bodies short, then waits until no handler is at
    // work or `deadline` has passed; true when none is. Blocks: never call
    // it on a thread that runs connections or the blocking pool.
    bool drain(std::chrono::steady_clock::time_point deadline);

private:
    void leave(std::uint64_t id);
    void handler_done();

    std::mutex mutex_;
    std::condition_variable idle_;
    bool draining_ = false;
    std::uint64_t next_id_ = 0;
    std::size_t handling_ = 0;
    std::map<std::uint64_t, std::function<void()>> members_;
};

}  // namespace lumidock
