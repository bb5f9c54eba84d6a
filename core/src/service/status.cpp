#include "service/status.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include <nlohmann/json.hpp>

#include "store/storage.h"

namespace lumidock {
namespace status_detail {

using Waiters = std::vector<std::pair<std::uint64_t, Wake>>;

// A single-value cell with a version: storing bumps the version; receivers
// remember the version they last saw.
struct StatusChannel {
    std::mutex mutex;
    ServerStatus value;
    std::uint64_t version = 0;
    bool closed = false;
    Waiters waiters;
};

struct StatusCursor {
    explicit StatusCursor(std::shared_ptr<StatusChannel> c, std::uint64_t seen_version)
        : channel(std::move(c)), seen(seen_version) {}
    std::shared_ptr<StatusChannel> channel;
    std::uint64_t seen;  // guarded by channel->mutex
};

// A bounded broadcast queue: events carry consecutive sequence numbers and
// the newest `kEventCapacity` are kept; each receiver remembers the next
// sequence number it wants.
struct EventChannel {
    std::mutex mutex;
    std::deque<ServerEvent> kept;
    std::uint64_t next_sequence = 0;  // of the next event sent
    std::size_t receivers = 0;
    bool closed = false;
    Waiters waiters;

    std::uint64_t oldest_kept() const { return next_sequence - kept.size(); }
};

struct EventCursor {
    explicit EventCursor(std::shared_ptr<EventChannel> c, std::uint64_t first) : channel(std::move(c)), next(first) {}
    ~EventCursor() {
        const std::lock_guard lock(channel->mutex);
        if (--channel->receivers == 0) channel->kept.clear();
    }
    EventCursor(const EventCursor&) = delete;
    EventCursor& operator=(const EventCursor&) = delete;

    std::shared_ptr<EventChannel> channel;
    std::uint64_t next;  // guarded by channel->mutex
};

namespace {

std::optional<StatusResult> take_status_locked(StatusCursor& cursor) {
    StatusChannel& channel = *cursor.channel;
    if (channel.version != cursor.seen) {
        cursor.seen = channel.version;
        return channel.value;
    }
    if (channel.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::nullopt;
}

std::optional<EventResult> take_event_locked(EventCursor& cursor) {
    EventChannel& channel = *cursor.channel;
    if (cursor.next < channel.next_sequence) {
        const std::uint64_t oldest = channel.oldest_kept();
        if (cursor.next < oldest) {
            const std::uint64_t missed = oldest - cursor.next;
            cursor.next = oldest;
            return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        return channel.kept[static_cast<std::size_t>(cursor.next++ - oldest)];
    }
    if (channel.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::nullopt;
}

template <typename Channel>
std::optional<Wake> take_waiter(Channel& channel, std::uint64_t id) {
    const std::lock_guard lock(channel.mutex);
    const auto it = std::ranges::find(channel.waiters, id, &Waiters::value_type::first);
    if (it == channel.waiters.end()) return std::nullopt;
    Wake wake = std::move(it->second);
    channel.waiters.erase(it);
    return wake;
}

void wake_all(Waiters waiters) {
    for (auto& [id, wake] : waiters) wake(false);
}

template <typename Channel>
void close_channel(Channel& channel) {
    Waiters waiters;
    {
        const std::lock_guard lock(channel.mutex);
        channel.closed = true;
        waiters.swap(channel.waiters);
    }
    wake_all(std::move(waiters));
}

}  // namespace

std::optional<StatusResult> take_or_wait(StatusCursor& cursor, std::uint64_t id, Wake& wake) {
    const std::lock_guard lock(cursor.channel->mutex);
    auto ready = take_status_locked(cursor);
    if (!ready) cursor.channel->waiters.emplace_back(id, std::move(wake));
    return ready;
}

std::optional<EventResult> take_or_wait(EventCursor& cursor, std::uint64_t id, Wake& wake) {
    const std::lock_guard lock(cursor.channel->mutex);
    auto ready = take_event_locked(cursor);
    if (!ready) cursor.channel->waiters.emplace_back(id, std::move(wake));
    return ready;
}

void cancel_wait(StatusCursor& cursor, std::uint64_t id) {
    if (auto wake = take_waiter(*cursor.channel, id)) (*wake)(true);
}

void cancel_wait(EventCursor& cursor, std::uint64_t id) {
    if (auto wake = take_waiter(*cursor.channel, id)) (*wake)(true);
}

std::uint64_t next_wait_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace status_detail

using status_detail::EventChannel;
using status_detail::EventCursor;
using status_detail::StatusChannel;
using status_detail::StatusCursor;

std::string_view event_tag(const ServerEvent& event) {
    struct Tag {
        std::string_view operator()(const ServerEvent::DevicePaired&) const { return "device_paired"; }
        std::string_view operator()(const ServerEvent::FileStored&) const { return "file_stored"; }
        std::string_view operator()(const ServerEvent::UploadFailed&) const { return "upload_failed"; }
    };
    return std::visit(Tag{}, event.value);
}

void to_json(nlohmann::ordered_json& json, const ServerEvent& event) {
    json = nlohmann::ordered_json::object();
    json["event"] = event_tag(event);
    struct Fields {
        nlohmann::ordered_json& json;
        void operator()(const ServerEvent::DevicePaired& e) const {
            json["fingerprint"] = e.fingerprint;
            json["display_name"] = e.display_name;
            json["folder_name"] = e.folder_name;
        }
        void operator()(const ServerEvent::FileStored& e) const {
            json["device"] = e.device;
            json["name"] = e.name;
            json["path"] = e.path;
            json["duplicate"] = e.duplicate;
        }
        void operator()(const ServerEvent::UploadFailed& e) const {
            json["device"] = e.device;
            json["name"] = e.name;
            json["reason"] = e.reason;
        }
    };
    std::visit(Fields{json}, event.value);
}

std::string to_json_text(const ServerEvent& event) {
    // Names and paths may hold invalid UTF-8 (names from phones, paths from
    // the file system); they are replaced rather than failing the event.
    return nlohmann::ordered_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ServerStatus StatusReceiver::current() const {
    const std::lock_guard lock(cursor_->channel->mutex);
    return cursor_->channel->value;
}

ServerStatus StatusReceiver::current_and_mark_seen() {
    const std::lock_guard lock(cursor_->channel->mutex);
    cursor_->seen = cursor_->channel->version;
    return cursor_->channel->value;
}

std::expected<bool, RecvError> StatusReceiver::has_changed() const {
    const std::lock_guard lock(cursor_->channel->mutex);
    if (cursor_->channel->version != cursor_->seen) return true;
    if (cursor_->channel->closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return false;
}

EventReceiver::Result EventReceiver::try_receive() {
    const std::lock_guard lock(cursor_->channel->mutex);
    if (auto ready = status_detail::take_event_locked(*cursor_)) return std::move(*ready);
    return std::unexpected(RecvError{RecvError::Kind::Empty, 0});
}

StatusHub::StatusHub(const platform::Clock& clock)
    : clock_(clock),
      status_(std::make_shared<StatusChannel>()),
      events_(std::make_shared<EventChannel>()) {}

StatusHub::~StatusHub() {
    status_detail::close_channel(*status_);
    status_detail::close_channel(*events_);
}

ServerStatus StatusHub::derive_locked() const {
    if (state_.error) return {ServerStatus::Error{*state_.error, state_.error_target_cause}};
    if (state_.port) {
        if (!state_.transfers.empty()) {
            const Transfer& shown = state_.transfers.begin()->second;
            return {ServerStatus::Receiving{shown.device, shown.file, *state_.port, shown.percent}};
        }
        return {ServerStatus::Ready{*state_.port}};
    }
    return {ServerStatus::Starting{}};
}

void StatusHub::recompute_locked(std::vector<status_detail::Wake>& wakes) {
    ServerStatus derived = derive_locked();
    const std::lock_guard lock(status_->mutex);
    if (derived == status_->value) return;
    status_->value = std::move(derived);
    ++status_->version;
    for (auto& [id, wake] : status_->waiters) wakes.push_back(std::move(wake));
    status_->waiters.clear();
}

namespace {

void wake(std::vector<status_detail::Wake>& wakes) {
    for (auto& w : wakes) w(false);
}

}  // namespace

void StatusHub::set_listening(std::uint16_t port) {
    std::vector<status_detail::Wake> wakes;
    {
        const std::lock_guard lock(state_mutex_);
        state_.port = port;
        recompute_locked(wakes);
    }
    wake(wakes);
}

void StatusHub::set_error(std::optional<std::string> message, std::optional<std::error_code> target_cause) {
    std::vector<status_detail::Wake> wakes;
    {
        const std::lock_guard lock(state_mutex_);
        state_.error_target_cause = message ? target_cause : std::nullopt;
        state_.error = std::move(message);
        recompute_locked(wakes);
    }
    wake(wakes);
}

void StatusHub::set_storage_error(const StorageError& error) {
    set_error(format_storage_error(error),
              error.is_target_unavailable() ? std::optional(error.target_cause()) : std::nullopt);
}

void StatusHub::report_progress(std::string_view upload_id, std::string_view device, std::string_view file,
                                unsigned percent) {
    Transfer transfer{std::string(device), std::string(file), clock_.monotonic_now(),
                      static_cast<std::uint8_t>(std::min(percent, 100U))};
    std::vector<status_detail::Wake> wakes;
    {
        const std::lock_guard lock(state_mutex_);
        state_.transfers.insert_or_assign(std::string(upload_id), std::move(transfer));
        recompute_locked(wakes);
    }
    wake(wakes);
}

void StatusHub::finish_transfer(std::string_view upload_id) {
    std::vector<status_detail::Wake> wakes;
    {
        const std::lock_guard lock(state_mutex_);
        if (const auto it = state_.transfers.find(upload_id); it != state_.transfers.end()) state_.transfers.erase(it);
        recompute_locked(wakes);
    }
    wake(wakes);
}

bool StatusHub::prune_stalled_transfers(std::chrono::steady_clock::duration stalled_for) {
    const auto now = clock_.monotonic_now();
    std::vector<status_detail::Wake> wakes;
    bool removed = false;
    {
        const std::lock_guard lock(state_mutex_);
        removed = std::erase_if(state_.transfers, [&](const auto& entry) {
                      return now - entry.second.last_progress >= stalled_for;
                  }) > 0;
        if (removed) recompute_locked(wakes);
    }
    wake(wakes);
    return removed;
}

ServerStatus StatusHub::status_snapshot() const {
    const std::lock_guard lock(status_->mutex);
    return status_->value;
}

StatusReceiver StatusHub::subscribe_status() {
    const std::lock_guard lock(status_->mutex);
    return StatusReceiver(std::make_shared<StatusCursor>(status_, status_->version));
}

EventReceiver StatusHub::subscribe_events() {
    const std::lock_guard lock(events_->mutex);
    ++events_->receivers;
    return EventReceiver(std::make_shared<EventCursor>(events_, events_->next_sequence));
}

void StatusHub::send_event(ServerEvent event) {
    status_detail::Waiters waiters;
    {
        const std::lock_guard lock(events_->mutex);
        if (events_->receivers == 0) return;
        events_->kept.push_back(std::move(event));
        ++events_->next_sequence;
        if (events_->kept.size() > kEventCapacity) events_->kept.pop_front();
        waiters.swap(events_->waiters);
    }
    status_detail::wake_all(std::move(waiters));
}

}  // namespace lumidock
