// HTTP/2 over the TLS stream with libnghttp2 in server mode. Every request
// runs as its own task on the connection's strand, so nghttp2 is only ever
// touched from one thread at a time.
//
// Flow control is manual: received DATA stays in the stream's window until
// the handler has taken the bytes and asks for more, so a slow disk slows the
// phone down instead of filling memory.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>

#include <nghttp2/nghttp2.h>

#include "base/text.h"
#include "http/connection.h"
#include "http/http_date.h"
#include "platform/socket_handle.h"

// See http1_session.cpp: a GCC 12 false positive on Asio coroutine frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

namespace {

using Clock = std::chrono::steady_clock;

// After a complete answer, a body still on its way is read and dropped up to
// this many bytes, so that a peer which finishes sending still gets a clean
// stream end (some clients treat RST_STREAM NO_ERROR as a failure). A longer
// rest is cut off with RST_STREAM NO_ERROR.
constexpr std::uint64_t kDrainAfterAnswer = 4 * 1024 * 1024;

// Stream resets a peer may send: a burst, then so many per second. A peer
// past that is sent away with ENHANCE_YOUR_CALM (the rapid-reset attack,
// CVE-2023-44487); nghttp2's own limit, which answers INTERNAL_ERROR, is set
// far beyond this one.
constexpr double kResetBurst = 100;
constexpr double kResetsPerSecond = 10;

// Memory for body pieces, kept by the connection while it lasts: a fast
// sender gets megabytes ahead of a handler waiting for the disk, and memory
// freshly taken from the system for each piece (or one string grown by
// doubling) cost more in page faults than the whole TLS read.
struct PiecePool {
    static constexpr std::size_t kPieceBytes = 1024 * 1024;
    // Enough for both windows' worth of pieces in flight.
    static constexpr std::size_t kKeep = 24;
    std::vector<std::string> free;
};

// Body bytes received and not yet handed to the handler, in pieces of up to
// PiecePool::kPieceBytes.
class BodyQueue {
public:
    explicit BodyQueue(std::shared_ptr<PiecePool> pool) : pool_(std::move(pool)) {}
    ~BodyQueue() { clear(); }
    BodyQueue(const BodyQueue&) = delete;
    BodyQueue& operator=(const BodyQueue&) = delete;

    bool empty() const { return pieces_.empty(); }
    std::size_t size() const { return bytes_; }

    void append(const char* data, std::size_t n) {
        if (pieces_.empty() || pieces_.back().size() + n > PiecePool::kPieceBytes) {
            if (!pool_->free.empty()) {
                pieces_.push_back(std::move(pool_->free.back()));
                pool_->free.pop_back();
            } else {
                pieces_.emplace_back();
                pieces_.back().reserve(PiecePool::kPieceBytes);
            }
        }
        pieces_.back().append(data, n);
        bytes_ += n;
    }

    // The oldest piece.
    std::string take() {
        std::string piece = std::move(pieces_.front());
        pieces_.pop_front();
        if (front_taken_ > 0) {
            piece.erase(0, front_taken_);
            front_taken_ = 0;
        }
        bytes_ -= piece.size();
        return piece;
    }

    // Copies the oldest bytes into `room`, as many as fit and the queue
    // holds; returns how many.
    std::size_t take_into(std::span<std::uint8_t> room) {
        std::size_t n = 0;
        while (n < room.size() && !pieces_.empty()) {
            const std::string& front = pieces_.front();
            const std::size_t part = std::min(room.size() - n, front.size() - front_taken_);
            std::memcpy(room.data() + n, front.data() + front_taken_, part);
            n += part;
            front_taken_ += part;
            if (front_taken_ == front.size()) {
                front_taken_ = 0;
                std::string used = std::move(pieces_.front());
                pieces_.pop_front();
                give_back(std::move(used));
            }
        }
        bytes_ -= n;
        return n;
    }

    // A piece the handler is done with; its memory takes later bytes.
    void give_back(std::string piece) {
        if (piece.capacity() < PiecePool::kPieceBytes || pool_->free.size() >= PiecePool::kKeep) return;
        piece.clear();
        pool_->free.push_back(std::move(piece));
    }

    void clear() {
        while (!pieces_.empty()) give_back(take());
    }

private:
    std::shared_ptr<PiecePool> pool_;
    std::deque<std::string> pieces_;
    std::size_t front_taken_ = 0;  // of the oldest piece, already taken by take_into
    std::size_t bytes_ = 0;         // not yet taken
};

struct H2Stream {
    H2Stream(std::int32_t stream_id, const asio::any_io_executor& executor, std::shared_ptr<PiecePool> pool)
        : id(stream_id), pending(std::move(pool)), signal(executor) {}

    std::int32_t id;
    // The request as it arrives.
    std::string method;
    std::string path;
    http::fields headers;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    BodyQueue pending;
    // While the handler waits in next_into with nothing pending: its room,
    // which DATA fills directly, and how much of it is filled.
    std::span<std::uint8_t> target;
    std::size_t target_filled = 0;
    bool body_ended = false;
    std::optional<std::string> failure;  // the stream or connection broke first
    bool closed = false;
    bool discard = false;                // no reader any more: consume at once
    std::optional<std::uint64_t> announced;  // content-length
    std::uint64_t received = 0;
    bool answered = false;               // our answer went out complete
    std::uint64_t drained = 0;           // body bytes dropped after that
    bool reset_sent = false;
    asio::steady_timer signal;           // wakes the reader waiting for data

    // The answer.
    std::string answer_body;
    std::size_t answer_sent = 0;
};

class Http2Session;

class Http2BodyReader final : public BodyReader {
public:
    Http2BodyReader(std::shared_ptr<Http2Session> session, std::shared_ptr<H2Stream> stream, Clock::duration stall,
                    std::optional<std::uint64_t> announced)
        : session_(std::move(session)), stream_(std::move(stream)), stall_(stall), announced_(announced) {}
    ~Http2BodyReader() override;

    asio::awaitable<BodyEvent> next() override;
    asio::awaitable<BodyEvent> next_into(std::span<std::uint8_t> room) override;
    std::optional<std::uint64_t> announced_length() const override { return announced_; }
    bool finished() const override { return final_ && final_->kind == BodyEvent::Kind::End; }

private:
    // Waits for DATA, the body's end or a failure, at most the stall
    // time-out. True when the time-out passed with none of them; the body
    // is then let go.
    asio::awaitable<bool> stalled_waiting();

    BodyEvent finish(BodyEvent event) {
        final_ = event;
        return event;
    }

    std::shared_ptr<Http2Session> session_;
    std::shared_ptr<H2Stream> stream_;
    Clock::duration stall_;
    std::optional<std::uint64_t> announced_;
    std::string handed_;  // the piece the handler holds right now
    std::size_t handed_into_ = 0;  // bytes the last next_into put into the handler's room
    std::optional<BodyEvent> final_;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    explicit Http2Session(SessionSetup setup)
        : setup_(std::move(setup)),
          executor_(setup_.stream->get_executor()),
          write_signal_(executor_),
          idle_timer_(executor_),
          last_progress_(Clock::now()) {}

    ~Http2Session() {
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    asio::awaitable<SessionEnd> run(boost::beast::flat_buffer initial);

    const ConnectionLimits& limits() const { return setup_.shared->limits; }

    // Gives `n` bytes back to the peer's send windows.
    void consume(H2Stream& stream, std::size_t n) {
        if (n == 0 || session_ == nullptr) return;
        // On a closed stream this still returns the bytes to the connection.
        nghttp2_session_consume(session_, stream.id, n);
        // nghttp2 sends a window update only once enough was given back;
        // until then the writer has nothing to do.
        if (nghttp2_session_want_write(session_) != 0) signal_write();
    }

    // The handler is done with the body: what it holds and what is queued
    // goes back to the windows, and later DATA is consumed as it arrives.
    void release_body(H2Stream& stream, std::size_t held) {
        stream.discard = true;
        consume(stream, held + stream.pending.size());
        stream.pending.clear();
    }

private:
    static Http2Session& of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    std::shared_ptr<H2Stream> find(std::int32_t id) const {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    void signal_write() { write_signal_.cancel(); }

    // Asks the peer to stop sending a body nobody reads (RFC 9113, 8.1).
    void stop_body(H2Stream& stream) {
        if (stream.reset_sent || stream.closed) return;
        stream.reset_sent = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
        signal_write();
    }

    void progress() { last_progress_ = Clock::now(); }

    // The end of the process: every body being received ends as cut short
    // (what came before is still handed over), and once no handler is at
    // work the connection says GOAWAY and ends after the answers.
    void cut_short() {
        if (stopping_ || finished_ || session_ == nullptr) return;
        stopping_ = true;
        for (auto& [id, stream] : streams_) {
            if (stream->body_ended || stream->failure) continue;
            stream->failure = kStoppingText;
            stream->signal.cancel();
        }
        signal_write();
    }

    // The GOAWAY of the end of the process, once no handler is at work and
    // every answer and reset is out: some clients take no frame after it.
    bool go_away_when_idle() {
        if (!stopping_ || running_handlers_ > 0 || went_away_ || finished_) return false;
        went_away_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        return true;
    }

    // Takes one reset from the bucket; false once it is empty.
    bool allow_reset() {
        const auto now = Clock::now();
        reset_tokens_ = std::min(kResetBurst, reset_tokens_ + std::chrono::duration<double>(now - reset_refill_).count() *
                                                                   kResetsPerSecond);
        reset_refill_ = now;
        if (reset_tokens_ < 1) return false;
        reset_tokens_ -= 1;
        return true;
    }

    void fail_streams(const std::string& reason) {
        for (auto& [id, stream] : streams_) {
            if (!stream->body_ended && !stream->failure) stream->failure = reason;
            stream->closed = true;
            stream->signal.cancel();
        }
        streams_.clear();
    }

    // Both loops end: the writer stops, the reader is cancelled, every open
    // stream fails so that its handler can finish.
    void finish() {
        if (finished_) return;
        finished_ = true;
        boost::system::error_code ignored;
        setup_.stream->next_layer().cancel(ignored);
        idle_timer_.cancel();
        signal_write();
        fail_streams("connection closed");
    }

    bool setup_session();
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> idle_loop();
    asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> stream);
    void submit_answer(H2Stream& stream, Response answer);

    // nghttp2 callbacks.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                                  std::size_t len, void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data);
    static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

    SessionSetup setup_;
    asio::any_io_executor executor_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    std::shared_ptr<PiecePool> pool_ = std::make_shared<PiecePool>();
    asio::steady_timer write_signal_;
    asio::steady_timer idle_timer_;
    Clock::time_point last_progress_;
    std::size_t running_handlers_ = 0;
    bool reading_done_ = false;
    bool finished_ = false;
    bool went_away_ = false;  // we ended the connection with GOAWAY
    bool stopping_ = false;   // the process ends: see cut_short
    double reset_tokens_ = kResetBurst;
    Clock::time_point reset_refill_ = Clock::now();
    std::string error_;
};

// ---- body reader -------------------------------------------------------------

Http2BodyReader::~Http2BodyReader() {
    stream_->target = {};
    session_->release_body(*stream_, handed_.size() + handed_into_);
    stream_->pending.give_back(std::move(handed_));
}

asio::awaitable<BodyEvent> Http2BodyReader::next_into(std::span<std::uint8_t> room) {
    session_->consume(*stream_, handed_into_);
    handed_into_ = 0;
    if (final_) co_return *final_;

    H2Stream& s = *stream_;
    const auto handed = [&](std::size_t n) {
        handed_into_ = n;
        return BodyEvent{BodyEvent::Kind::Data, room.first(n), {}};
    };
    for (;;) {
        if (!s.pending.empty()) co_return handed(s.pending.take_into(room));
        if (s.body_ended) co_return finish(BodyEvent{BodyEvent::Kind::End, {}, {}});
        if (s.failure) co_return finish(BodyEvent{BodyEvent::Kind::Failed, {}, *s.failure});

        // Nothing is queued: DATA that comes while this waits goes straight
        // into the room, saving the copy through the queue.
        s.target = room;
        s.target_filled = 0;
        const bool stalled = co_await stalled_waiting();
        const std::size_t filled = s.target_filled;
        s.target = {};
        s.target_filled = 0;
        if (filled > 0) co_return handed(filled);
        if (stalled) co_return finish(BodyEvent{BodyEvent::Kind::Stalled, {}, {}});
    }
}

asio::awaitable<BodyEvent> Http2BodyReader::next() {
    // The piece handed out last time has been dealt with: the peer may send
    // that much more.
    session_->consume(*stream_, handed_.size());
    H2Stream& s = *stream_;
    s.pending.give_back(std::move(handed_));
    handed_.clear();
    if (final_) co_return *final_;

    for (;;) {
        if (!s.pending.empty()) {
            handed_ = s.pending.take();
            co_return BodyEvent{BodyEvent::Kind::Data,
                                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(handed_.data()),
                                                              handed_.size()),
                                {}};
        }
        if (s.body_ended) co_return finish(BodyEvent{BodyEvent::Kind::End, {}, {}});
        if (s.failure) co_return finish(BodyEvent{BodyEvent::Kind::Failed, {}, *s.failure});
        if (co_await stalled_waiting()) co_return finish(BodyEvent{BodyEvent::Kind::Stalled, {}, {}});
    }
}

asio::awaitable<bool> Http2BodyReader::stalled_waiting() {
    H2Stream& s = *stream_;
    const auto deadline = Clock::now() + stall_;
    s.signal.expires_at(deadline);
    boost::system::error_code ec;
    co_await s.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool nothing = s.pending.empty() && s.target_filled == 0 && !s.body_ended && !s.failure;
    if (!nothing || Clock::now() < deadline) co_return false;
    session_->release_body(s, 0);
    co_return true;
}

std::optional<std::uint64_t> content_length_of(const http::fields& headers) {
    const auto it = headers.find(http::field::content_length);
    if (it == headers.end()) return std::nullopt;
    std::uint64_t value = 0;
    const auto text = it->value();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// ---- callbacks ---------------------------------------------------------------

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<H2Stream>(frame->hd.stream_id, self.executor_, self.pool_);
    if (self.stopping_) stream->failure = kStoppingText;
    self.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void* user_data) {
    auto& self = of(user_data);
    // Trailers are skipped: nothing here reads them.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const auto stream = self.find(frame->hd.stream_id);
    if (!stream || stream->headers_too_large) return 0;
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: 32 bytes per field.
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > self.limits().max_header_bytes) {
        stream->headers_too_large = true;
        stream->headers.clear();
        return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") stream->method = v;
    else if (n == ":path") stream->path = v;
    else if (!n.starts_with(':')) stream->headers.insert(n, v);
    return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    // Only a reset of a stream still open here can have cost work (a request
    // started and dropped at once, again and again). Some clients reset
    // every stream after its answer has closed it; those are not counted.
    if (frame->hd.type == NGHTTP2_RST_STREAM && !self.went_away_ && self.find(frame->hd.stream_id) &&
        !self.allow_reset()) {
        self.went_away_ = true;
        if (self.error_.empty()) self.error_ = "too many stream resets";
        nghttp2_session_terminate_session(self.session_, NGHTTP2_ENHANCE_YOUR_CALM);
        self.signal_write();
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    self.progress();
    const auto stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream->body_ended = true;
        stream->signal.cancel();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // While a handler runs the connection is busy, and not closed to make
        // room for others; one evicted meanwhile ends here.
        if (self.running_handlers_ == 0 && !self.setup_.ticket->begin_request()) {
            if (self.error_.empty()) self.error_ = "closed to make room";
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        ++self.running_handlers_;
        asio::co_spawn(self.executor_, self.serve_stream(stream), asio::detached);
    }
    return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                     std::size_t len, void* user_data) {
    auto& self = of(user_data);
    const auto stream = self.find(stream_id);
    if (stream) stream->received += len;
    if (!stream || stream->discard) {
        nghttp2_session_consume(self.session_, stream_id, len);
        if (stream && stream->answered) {
            stream->drained += len;
            if (stream->drained > kDrainAfterAnswer) self.stop_body(*stream);
        }
        return 0;
    }
    if (stream->target.size() > stream->target_filled) {
        const std::size_t n = std::min(len, stream->target.size() - stream->target_filled);
        std::memcpy(stream->target.data() + stream->target_filled, data, n);
        stream->target_filled += n;
        data += n;
        len -= n;
    }
    if (len > 0) stream->pending.append(reinterpret_cast<const char*>(data), len);
    stream->signal.cancel();
    return 0;
}

int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    if (frame->hd.type == NGHTTP2_DATA) self.progress();
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    const auto stream = self.find(frame->hd.stream_id);
    if (!stream || stream->body_ended || stream->closed) return 0;
    // The answer is complete but the peer is still sending a body nobody
    // reads. A short rest is drained; a long one is stopped.
    stream->answered = true;
    stream->discard = true;
    const bool short_rest = stream->announced && *stream->announced >= stream->received &&
                            *stream->announced - stream->received <= kDrainAfterAnswer;
    // At the end of the process nothing is drained: the connection is to end.
    if (self.stopping_ || (!short_rest && stream->announced)) self.stop_body(*stream);
    return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                                  void* user_data) {
    auto& self = of(user_data);
    const auto stream = self.find(stream_id);
    if (!stream) return 0;
    stream->closed = true;
    if (!stream->body_ended && !stream->failure) {
        stream->failure = std::string("stream closed by the peer: ") + nghttp2_http2_strerror(error_code);
    }
    // Nobody will hand these bytes out any more.
    nghttp2_session_consume(self.session_, stream_id, stream->pending.size());
    stream->pending.clear();
    stream->signal.cancel();
    self.streams_.erase(stream_id);
    return 0;
}

ssize_t Http2Session::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<H2Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.answer_body.size() - stream.answer_sent);
    std::copy_n(stream.answer_body.data() + stream.answer_sent, n, buf);
    stream.answer_sent += n;
    if (stream.answer_sent == stream.answer_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// ---- session -----------------------------------------------------------------

bool Http2Session::setup_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);

    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Windows are given back by hand once a handler has written the data.
    // nghttp2's own guards (CONTINUATION count, queued control frames) stay
    // at their defaults; stream resets are limited here (allow_reset).
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_stream_reset_rate_limit(option, 1000 * static_cast<std::uint64_t>(kResetBurst),
                                               1000 * static_cast<std::uint64_t>(kResetsPerSecond));
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const auto& l = limits();
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, l.http2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(l.http2_stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(l.max_header_bytes)},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, l.http2_connection_window) == 0;
}

asio::awaitable<SessionEnd> Http2Session::run(boost::beast::flat_buffer initial) {
    using namespace asio::experimental::awaitable_operators;
    if (!setup_session()) co_return SessionEnd{"could not set up the HTTP/2 session", false};

    const auto bytes = initial.data();
    const ssize_t rv =
        nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) co_return SessionEnd{nghttp2_strerror(static_cast<int>(rv)), false};

    setup_.stop->cut_short = [weak = weak_from_this()] {
        if (const auto session = weak.lock()) session->cut_short();
    };
    if (setup_.stop->stopping) cut_short();

    co_await (read_loop() && write_loop() && idle_loop());
    finish();
    co_return SessionEnd{error_, went_away_};
}

asio::awaitable<void> Http2Session::read_loop() {
    // What has already arrived is read into one buffer before nghttp2 sees
    // it (a TLS read returns every record there is), so a fast upload costs
    // one pass through nghttp2 and the handlers per buffer, not per record.
    // Whether more came meanwhile is not asked of the socket: a read
    // drains it, so the answer is nearly always no, and the question costs
    // a system call per pass.
    std::vector<std::uint8_t> buffer(256 * 1024);
    boost::system::error_code ec;
    while (!finished_) {
        std::size_t filled = 0;
        // Our own frames (window updates, answers) put the socket back to
        // delayed acknowledgements; a client whose Nagle's algorithm waits
        // for the acknowledgement of a body's earlier segments would then
        // hold its last one back for 40 ms.
        platform::acknowledge_promptly(setup_.stream->next_layer().native_handle());
        do {
            filled += co_await setup_.stream->async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        } while (!ec && !finished_ && filled < buffer.size() && setup_.stream->has_buffered());
        if (filled > 0 && !finished_) {
            const ssize_t rv = nghttp2_session_mem_recv(session_, buffer.data(), filled);
            if (rv < 0) {
                if (error_.empty()) error_ = nghttp2_strerror(static_cast<int>(rv));
                break;
            }
            // Only frames that want an answer (SETTINGS, PING) wake the
            // writer here; window updates wake it where they are made.
            if (nghttp2_session_want_write(session_) != 0) signal_write();
        }
        if (ec) {
            const bool closed_by_peer = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            if (!finished_ && !closed_by_peer && error_.empty()) error_ = ec.message();
            break;
        }
    }
    reading_done_ = true;
    signal_write();
}

asio::awaitable<void> Http2Session::write_loop() {
    std::vector<std::uint8_t> out;
    boost::system::error_code ec;
    for (;;) {
        out.clear();
        while (out.size() < 64 * 1024) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                if (error_.empty()) error_ = nghttp2_strerror(static_cast<int>(n));
                finish();
                co_return;
            }
            if (n == 0) break;
            out.insert(out.end(), data, data + n);
        }
        if (!out.empty()) {
            co_await asio::async_write(*setup_.stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (error_.empty() && !finished_) error_ = ec.message();
                finish();
                co_return;
            }
            continue;
        }
        if (go_away_when_idle()) continue;
        const bool done = nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
        if (done || reading_done_ || finished_) {
            finish();
            co_return;
        }
        write_signal_.expires_at(Clock::time_point::max());
        co_await write_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> Http2Session::idle_loop() {
    // A connection is given up when, with no handler at work, nothing moved
    // for the header time-out: no request frame or body data came in and no
    // answer data went out. Control frames (PING, SETTINGS) do not count, so
    // they cannot keep an idle connection alive.
    const auto limit = limits().header_timeout;
    boost::system::error_code ec;
    while (!finished_) {
        if (running_handlers_ > 0) {
            idle_timer_.expires_after(limit);
        } else {
            idle_timer_.expires_at(last_progress_ + limit);
        }
        co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (finished_) break;
        if (running_handlers_ > 0 || Clock::now() < last_progress_ + limit) continue;

        went_away_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        signal_write();
        // The GOAWAY may not get out when the peer reads nothing; the socket
        // is then closed after the close time-out.
        idle_timer_.expires_after(limits().close_timeout);
        co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!finished_) {
            boost::system::error_code ignored;
            setup_.stream->next_layer().close(ignored);
            finish();
        }
        break;
    }
}

asio::awaitable<void> Http2Session::serve_stream(std::shared_ptr<H2Stream> stream) {
    auto self = shared_from_this();
    Response answer;
    if (stream->headers_too_large) {
        stream->discard = true;
        answer = Response::text(431, "request header fields too large");
    } else {
        stream->announced = content_length_of(stream->headers);
        Http2BodyReader body(self, stream, limits().body_stall_timeout, stream->announced);
        Request request;
        request.method = http::string_to_verb(stream->method);
        request.method_text = stream->method;
        request.target = stream->path;
        request.path = std::string(target_path(stream->path));
        request.headers = std::move(stream->headers);
        request.fingerprint = setup_.fingerprint;
        request.blocking = setup_.shared->blocking;
        request.body = &body;
        {
            const RequestDrain::Handling handling(*setup_.shared->drain);
            answer = co_await setup_.shared->handler->dispatch(request);
        }
        if (request.method == http::verb::head) answer.omit_body = true;
    }
    if (--running_handlers_ == 0) setup_.ticket->end_request();
    progress();
    submit_answer(*stream, std::move(answer));
    if (stopping_) signal_write();
}

void Http2Session::submit_answer(H2Stream& stream, Response answer) {
    if (finished_ || stream.closed) return;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(answer.status));
    for (const auto& field : answer.headers) {
        fields.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    if (answer.status >= 200 && answer.status != 204 && answer.status != 304) {
        fields.emplace_back("content-length", std::to_string(answer.body.size()));
    }
    fields.emplace_back("date", http_date_now());

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                 reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    }

    nghttp2_data_provider provider{};
    const bool with_body = !answer.omit_body && !answer.body.empty();
    if (with_body) {
        stream.answer_body = std::move(answer.body);
        provider.source.ptr = &stream;
        provider.read_callback = read_answer;
    }
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    signal_write();
}

}  // namespace

asio::awaitable<SessionEnd> serve_http2(SessionSetup setup, boost::beast::flat_buffer buffer) {
    auto session = std::make_shared<Http2Session>(std::move(setup));
    co_return co_await session->run(std::move(buffer));
}

}  // namespace lumidock
