#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json_fwd.hpp>

#include "platform/clock.h"

namespace lumidock {

class StorageError;

// What the device service is doing, as the desktop shows it. Values compare
// by variant and every field, which is what decides whether a change is
// published at all.
struct ServerStatus {
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Ready {
        std::uint16_t port = 0;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Receiving {
        std::string device;  // the sending device's folder name
        std::string file;
        std::uint16_t port = 0;
        std::uint8_t percent = 0;
        friend bool operator==(const Receiving&, const Receiving&) = default;
    };
    struct Error {
        std::string message;
        // Present when the error is that files cannot be stored in the
        // target folder: the system's error behind it (empty when not
        // known), from which the desktop says why in the user's language.
        std::optional<std::error_code> target_cause = std::nullopt;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<Starting, Ready, Receiving, Error> value;

    friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// Something that happened in the service, broadcast to the desktop.
struct ServerEvent {
    struct DevicePaired {
        std::string fingerprint;
        std::string display_name;
        std::string folder_name;
        friend bool operator==(const DevicePaired&, const DevicePaired&) = default;
    };
    struct FileStored {
        std::string device;  // folder name
        std::string name;
        std::string path;
        bool duplicate = false;
        friend bool operator==(const FileStored&, const FileStored&) = default;
    };
    struct UploadFailed {
        std::string device;  // folder name
        std::string name;
        std::string reason;  // "hash_mismatch"
        friend bool operator==(const UploadFailed&, const UploadFailed&) = default;
    };

    std::variant<DevicePaired, FileStored, UploadFailed> value;

    friend bool operator==(const ServerEvent&, const ServerEvent&) = default;
};

// The tag of the JSON form: "device_paired", "file_stored", "upload_failed".
std::string_view event_tag(const ServerEvent& event);
// {"event": tag, then the variant's fields in declaration order}.
void to_json(nlohmann::ordered_json& json, const ServerEvent& event);
std::string to_json_text(const ServerEvent& event);

// One upload whose bytes are arriving.
struct Transfer {
    std::string device;  // folder name
    std::string file;
    std::chrono::steady_clock::time_point last_progress;
    std::uint8_t percent = 0;
};

// Why a receive gave no value.
struct RecvError {
    enum class Kind {
        Empty,   // nothing new yet (polling only)
        Lagged,  // the receiver fell behind; `missed` events were lost
        Closed,  // the hub is gone
    };
    Kind kind = Kind::Closed;
    std::uint64_t missed = 0;

    friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace status_detail {

// Resumes one pending asynchronous receive. Called at most once, never with
// a channel lock held; it only posts to the waiter's executor.
using Wake = std::move_only_function<void(bool aborted)>;

struct StatusCursor;
struct EventCursor;

using StatusResult = std::expected<ServerStatus, RecvError>;
using EventResult = std::expected<ServerEvent, RecvError>;

// Each either yields a result now, or stores `wake` to be called on the next
// change (or when the hub goes away). Check and registration are one step
// under the channel's lock, so no change can slip in between.
std::optional<StatusResult> take_or_wait(StatusCursor& cursor, std::uint64_t id, Wake& wake);
std::optional<EventResult> take_or_wait(EventCursor& cursor, std::uint64_t id, Wake& wake);
// Withdraws the wait `id`, if still registered, and resumes it as aborted.
void cancel_wait(StatusCursor& cursor, std::uint64_t id);
void cancel_wait(EventCursor& cursor, std::uint64_t id);
std::uint64_t next_wait_id();

template <typename Cursor>
struct CancelWait {
    std::weak_ptr<Cursor> cursor;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type type) const {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto locked = cursor.lock()) cancel_wait(*locked, id);
    }
};

// One asynchronous receive: keeps the handler's executor busy while it waits,
// and always completes through that executor, never inside the caller of
// send_event or of a status change.
template <typename Cursor, typename Result, typename Handler>
class WaitOp : public std::enable_shared_from_this<WaitOp<Cursor, Result, Handler>> {
public:
    WaitOp(Handler handler, std::shared_ptr<Cursor> cursor)
        : handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)),
          cursor_(std::move(cursor)),
          id_(next_wait_id()) {}

    void start() {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.template emplace<CancelWait<Cursor>>(cursor_, id_);
        Wake wake = make_wake();
        if (auto ready = take_or_wait(*cursor_, id_, wake)) {
            boost::asio::post(work_, [self = this->shared_from_this(), result = std::move(*ready)]() mutable {
                self->complete({}, std::move(result));
            });
        }
    }

private:
    Wake make_wake() {
        return [self = this->shared_from_this()](bool aborted) mutable {
            auto executor = self->work_;
            boost::asio::post(executor, [self = std::move(self), aborted]() mutable { self->resume(aborted); });
        };
    }

    void resume(bool aborted) {
        if (aborted) {
            complete(boost::asio::error::operation_aborted, Result{});
            return;
        }
        Wake wake = make_wake();
        if (auto ready = take_or_wait(*cursor_, id_, wake)) complete({}, std::move(*ready));
    }

    void complete(boost::system::error_code error, Result result) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.clear();
        auto handler = std::move(handler_);
        std::move(handler)(error, std::move(result));
    }

    using Executor = boost::asio::associated_executor_t<Handler>;
    using Work = std::decay_t<decltype(boost::asio::prefer(std::declval<Executor>(),
                                                           boost::asio::execution::outstanding_work.tracked))>;

    Handler handler_;
    Work work_;
    std::shared_ptr<Cursor> cursor_;
    std::uint64_t id_;
};

template <typename Cursor, typename Result, typename Handler>
void start_wait(Handler handler, std::shared_ptr<Cursor> cursor) {
    std::make_shared<WaitOp<Cursor, Result, Handler>>(std::move(handler), std::move(cursor))->start();
}

}  // namespace status_detail

// A subscription to the status. The value current at subscription counts as
// seen. One receiver serves one consumer; the hub may change from any thread.
class StatusReceiver {
public:
    using Result = status_detail::StatusResult;
    using Signature = void(boost::system::error_code, Result);

    explicit StatusReceiver(std::shared_ptr<status_detail::StatusCursor> cursor) : cursor_(std::move(cursor)) {}
    // One consumer per subscription: subscribe again for another.
    StatusReceiver(StatusReceiver&&) noexcept = default;
    StatusReceiver& operator=(StatusReceiver&&) noexcept = default;
    StatusReceiver(const StatusReceiver&) = delete;
    StatusReceiver& operator=(const StatusReceiver&) = delete;

    // The current value, without marking it seen.
    ServerStatus current() const;
    // The current value, marked seen.
    ServerStatus current_and_mark_seen();
    // Whether a value not yet seen is there; Closed once the hub is gone and
    // everything was seen.
    std::expected<bool, RecvError> has_changed() const;

    // Completes with the newest value once it differs from the one last seen
    // (intermediate values may be skipped), or with Closed once the hub is
    // gone. The error code is set only when the wait was cancelled.
    template <boost::asio::completion_token_for<Signature> Token>
    auto async_changed(Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [](auto handler, std::shared_ptr<status_detail::StatusCursor> cursor) {
                status_detail::start_wait<status_detail::StatusCursor, Result>(std::move(handler), std::move(cursor));
            },
            token, cursor_);
    }

private:
    std::shared_ptr<status_detail::StatusCursor> cursor_;
};

// A subscription to the events sent after it was made, in sending order.
class EventReceiver {
public:
    using Result = status_detail::EventResult;
    using Signature = void(boost::system::error_code, Result);

    explicit EventReceiver(std::shared_ptr<status_detail::EventCursor> cursor) : cursor_(std::move(cursor)) {}
    // One consumer per subscription: subscribe again for another.
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // The next event; Empty when there is none yet; Lagged (with the count)
    // when older events were lost, after which the oldest kept one follows;
    // Closed once the hub is gone and everything was received.
    Result try_receive();

    // Like try_receive, but waits instead of answering Empty. The error code
    // is set only when the wait was cancelled.
    template <boost::asio::completion_token_for<Signature> Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [](auto handler, std::shared_ptr<status_detail::EventCursor> cursor) {
                status_detail::start_wait<status_detail::EventCursor, Result>(std::move(handler), std::move(cursor));
            },
            token, cursor_);
    }

private:
    std::shared_ptr<status_detail::EventCursor> cursor_;
};

namespace status_detail {
struct StatusChannel;
struct EventChannel;
}  // namespace status_detail

// The service's own state for the desktop: the facts behind the status (storage
// error, bound port, transfers in progress), the status derived from them,
// and the event broadcast. Every operation may be called from any thread.
class StatusHub {
public:
    static constexpr std::size_t kEventCapacity = 64;

    explicit StatusHub(const platform::Clock& clock = platform::system_clock());
    // Receivers see Closed once the hub is gone.
    ~StatusHub();
    StatusHub(const StatusHub&) = delete;
    StatusHub& operator=(const StatusHub&) = delete;

    void set_listening(std::uint16_t port);
    // No text clears the error. `target_cause` goes with an error that
    // says files cannot be stored in the target folder (ServerStatus::Error).
    void set_error(std::optional<std::string> message, std::optional<std::error_code> target_cause = std::nullopt);
    // The storage error's text, and its cause when the target folder takes
    // no files.
    void set_storage_error(const StorageError& error);
    // The percent is capped at 100.
    void report_progress(std::string_view upload_id, std::string_view device, std::string_view file, unsigned percent);
    void finish_transfer(std::string_view upload_id);
    // Drops every transfer without progress for `stalled_for` or longer;
    // answers whether any was dropped.
    bool prune_stalled_transfers(std::chrono::steady_clock::duration stalled_for);

    ServerStatus status_snapshot() const;
    StatusReceiver subscribe_status();
    EventReceiver subscribe_events();
    // Dropped when nobody listens; never waits.
    void send_event(ServerEvent event);

private:
    struct StatusState {
        std::optional<std::string> error;
        std::optional<std::error_code> error_target_cause;
        std::map<std::string, Transfer, std::less<>> transfers;  // byte order of the upload id
        std::optional<std::uint16_t> port;
    };

    ServerStatus derive_locked() const;
    // Derives and publishes while the state lock is held, so that a later
    // change is never published before an earlier one; the receivers are
    // woken by the caller once every lock is released.
    void recompute_locked(std::vector<status_detail::Wake>& wakes);

    const platform::Clock& clock_;
    std::shared_ptr<status_detail::StatusChannel> status_;
    std::shared_ptr<status_detail::EventChannel> events_;
    mutable std::mutex state_mutex_;
    StatusState state_;
};

}  // namespace lumidock
