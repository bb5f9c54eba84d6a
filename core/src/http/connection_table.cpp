#include "http/connection_table.h"

#include <utility>
#include <vector>

namespace lumidock {

struct ConnectionTable::State {
    struct Entry {
        boost::asio::ip::address peer;
        std::size_t requests = 0;  // in progress
        Clock::time_point idle_since;
        std::function<void()> close;
    };

    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Entry> entries;
    std::map<boost::asio::ip::address, std::size_t> per_peer;

    // Takes the entry out; its closer (if it has one yet) is the caller's to
    // run once the lock is released. An entry without one finds out at
    // on_evict().
    std::function<void()> remove(std::map<std::uint64_t, Entry>::iterator it) {
        auto close = std::move(it->second.close);
        const auto count = per_peer.find(it->second.peer);
        if (count != per_peer.end() && --count->second == 0) per_peer.erase(count);
        entries.erase(it);
        return close;
    }

    // The idle entry idle longest, of `peer` only when given.
    std::map<std::uint64_t, Entry>::iterator longest_idle(const boost::asio::ip::address* peer) {
        auto best = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.requests > 0 || (peer != nullptr && it->second.peer != *peer)) continue;
            if (best == entries.end() || it->second.idle_since < best->second.idle_since) best = it;
        }
        return best;
    }
};

ConnectionTable::ConnectionTable() : state_(std::make_shared<State>()) {}

std::optional<ConnectionTable::Ticket> ConnectionTable::admit(const boost::asio::ip::address& peer, std::size_t total,
                                                              std::size_t per_peer, Clock::time_point now) {
    std::vector<std::function<void()>> to_close;
    std::optional<Ticket> ticket;
    {
        std::lock_guard lock(state_->mutex);
        const auto peer_count = [&] {
            const auto it = state_->per_peer.find(peer);
            return it == state_->per_peer.end() ? std::size_t{0} : it->second;
        };
        bool room = true;
        if (peer_count() >= per_peer) {
            const auto victim = state_->longest_idle(&peer);
            if (victim == state_->entries.end()) room = false;
            else to_close.push_back(state_->remove(victim));
        }
        if (room && state_->entries.size() >= total) {
            const auto victim = state_->longest_idle(nullptr);
            if (victim == state_->entries.end()) room = false;
            else to_close.push_back(state_->remove(victim));
        }
        if (room) {
            const std::uint64_t id = state_->next_id++;
            state_->entries.emplace(id, State::Entry{peer, 0, now, {}});
            ++state_->per_peer[peer];
            ticket.emplace(Ticket(state_, id));
        }
    }
    for (auto& close : to_close) {
        if (close) close();
    }
    return ticket;
}

std::size_t ConnectionTable::open() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

ConnectionTable::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ConnectionTable::Ticket::~Ticket() {
    if (!state_) return;
    std::function<void()> unused;
    std::lock_guard lock(state_->mutex);
    if (const auto it = state_->entries.find(id_); it != state_->entries.end()) unused = state_->remove(it);
}

bool ConnectionTable::Ticket::on_evict(std::function<void()> close) {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->entries.find(id_);
    if (it == state_->entries.end()) return false;
    it->second.close = std::move(close);
    return true;
}

bool ConnectionTable::Ticket::begin_request() {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->entries.find(id_);
    if (it == state_->entries.end()) return false;
    ++it->second.requests;
    return true;
}

void ConnectionTable::Ticket::end_request() {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->entries.find(id_);
    if (it == state_->entries.end() || it->second.requests == 0) return;
    if (--it->second.requests == 0) it->second.idle_since = Clock::now();
}

}  // namespace lumidock
