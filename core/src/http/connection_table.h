#pragma once

// The open connections of one server, by peer address, so that no peer can
// hold them all: a cap per address well below the cap over all, and when
// either is reached the connection idle longest (no request in progress, no
// body being received) is closed to make room for the newcomer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace lumidock {

class ConnectionTable {
    struct State;

public:
    using Clock = std::chrono::steady_clock;

    // One admitted connection's place; given back when it is destroyed. A
    // connection is idle from its admission until its first request, and
    // between requests.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket();

        // How to close the connection when it is evicted: called at most
        // once, from the thread that admits the newcomer. False when the
        // connection was evicted already; it must end at once then.
        bool on_evict(std::function<void()> close);
        // A request begins: false when the connection was evicted.
        bool begin_request();
        void end_request();

    private:
        friend class ConnectionTable;
        Ticket(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // Ends, when it goes, the request that begin_request() began.
    class Busy {
    public:
        explicit Busy(Ticket& ticket) : ticket_(&ticket) {}
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        ~Busy() { ticket_->end_request(); }

    private:
        Ticket* ticket_;
    };

    ConnectionTable();

    // A place for a new connection from `peer`. When the peer already holds
    // `per_peer` connections, its connection idle longest is evicted; when
    // the table holds `total`, the one idle longest of any peer. None (the
    // newcomer is refused) when every candidate is busy.
    std::optional<Ticket> admit(const boost::asio::ip::address& peer, std::size_t total, std::size_t per_peer,
                                Clock::time_point now = Clock::now());

    std::size_t open() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace lumidock
