// HTTP/1.1 over the TLS stream with Beast: one request after the other on a
// keep-alive connection, each body streamed through a buffer_body parser so
// that it is never held whole.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/text.h"
#include "http/connection.h"
#include "http/http1_framing.h"
#include "http/http_date.h"
#include "http/watchdog.h"
#include "platform/socket_handle.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

namespace {

using RequestParser = http::request_parser<http::buffer_body>;

// The connection's read buffer holds at least this much: four TLS records.
constexpr std::size_t kHttp1ReadRoom = 64 * 1024;

class Http1BodyReader final : public BodyReader {
public:
    Http1BodyReader(TlsStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, Watchdog& dog,
                    const ConnectionLimits& limits, const StopNotice& stop, bool expect_continue)
        : stream_(stream), buffer_(buffer), parser_(parser), dog_(dog), limits_(limits), stop_(stop),
          expect_continue_(expect_continue) {}

    asio::awaitable<BodyEvent> next() override { co_return co_await read({}); }

    asio::awaitable<BodyEvent> next_into(std::span<std::uint8_t> room) override {
        if (holds_left_over()) co_return co_await BodyReader::next_into(room);
        co_return co_await read(room);
    }

    std::optional<std::uint64_t> announced_length() const override {
        const auto length = parser_.content_length();
        if (!length) return std::nullopt;
        return *length;
    }

    bool finished() const override { return final_ && final_->kind == BodyEvent::Kind::End; }

    // True once every byte of the body has been read, also those read past
    // the parser.
    bool complete() const { return direct_left_ ? *direct_left_ == 0 : parser_.is_done(); }

    // The failure that ended the body, if it did not end normally.
    std::optional<std::string> broken() const {
        if (!final_ || final_->kind == BodyEvent::Kind::End) return std::nullopt;
        return final_->kind == BodyEvent::Kind::Stalled ? std::string() : final_->error;
    }

private:
    // The next piece: into `room` when it is given and the body can be read
    // past the parser, otherwise into the reader's own piece.
    asio::awaitable<BodyEvent> read(std::span<std::uint8_t> room) {
        if (final_) co_return *final_;
        if (complete()) co_return finish(BodyEvent{BodyEvent::Kind::End, {}, {}});
        if (stop_.stopping) co_return finish(stopped());

        boost::system::error_code ec;
        if (expect_continue_) {
            // The peer waits for this before it sends the body; it is sent
            // only when a handler wants the body, so a refused request never
            // makes the peer send it.
            expect_continue_ = false;
            http::response<http::empty_body> interim{http::status::continue_, 11};
            dog_.arm(limits_.write_timeout);
            co_await http::async_write(stream_, interim, asio::redirect_error(asio::use_awaitable, ec));
            dog_.disarm();
            if (ec) co_return finish(failure(ec));
        }

        if (!direct_left_ && can_read_directly()) direct_left_ = *parser_.content_length_remaining();
        if (direct_left_ && !room.empty()) co_return co_await read_directly(room, 0);
        // The parser's way ends in a copy from the piece.
        if (!room.empty()) co_return co_await BodyReader::next_into(room);

        piece_.resize(limits_.http1_body_piece);
        const std::span<std::uint8_t> piece(piece_);
        std::size_t n = 0;
        for (;;) {
            if (!direct_left_ && can_read_directly()) direct_left_ = *parser_.content_length_remaining();
            if (direct_left_) co_return co_await read_directly(piece, n);
            // The end of the process cuts the body short between two reads
            // too; what came before is handed over first.
            if (stop_.stopping) {
                finish(stopped());
                if (n > 0) co_return data(piece, n);
                co_return *final_;
            }
            auto& body = parser_.get().body();
            body.data = piece_.data() + n;
            body.size = piece_.size() - n;
            body.more = true;
            // The answer to the previous request put the socket back to
            // delayed acknowledgements; see acknowledge_promptly.
            platform::acknowledge_promptly(stream_.next_layer().native_handle());
            dog_.arm(limits_.body_stall_timeout);
            co_await http::async_read_some(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
            dog_.disarm();
            n = piece_.size() - parser_.get().body().size;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                // Bytes that arrived before the fault are still handed over;
                // the fault follows at the next call.
                finish(failure(ec));
                if (n > 0) co_return data(piece, n);
                co_return *final_;
            }
            // A TLS read gives at most one record (16 KiB): what has already
            // arrived goes into the same piece, so a fast body is handed on
            // in large pieces rather than one per record.
            if (n > 0 && (n == piece_.size() || parser_.is_done() || !more_arrived())) co_return data(piece, n);
            if (n == 0 && parser_.is_done()) co_return finish(BodyEvent{BodyEvent::Kind::End, {}, {}});
        }
    }

    // A body of known length goes from TLS straight into the piece or the
    // caller's room, past the parser and its buffer, once the parser has
    // handed on every byte its buffer held. The read never asks for more
    // than the body's rest, so the next request's bytes stay in TLS for the
    // next parser.
    bool can_read_directly() const {
        const auto left = parser_.content_length_remaining();
        return buffer_.size() == 0 && !parser_.chunked() && !parser_.is_done() && left && *left > 0;
    }

    asio::awaitable<BodyEvent> read_directly(std::span<std::uint8_t> into, std::size_t n) {
        boost::system::error_code ec;
        while (*direct_left_ > 0 && n < into.size()) {
            if (n > 0 && !more_arrived()) break;
            if (stop_.stopping) {
                finish(stopped());
                break;
            }
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - n, *direct_left_));
            platform::acknowledge_promptly(stream_.next_layer().native_handle());
            dog_.arm(limits_.body_stall_timeout);
            const std::size_t got = co_await stream_.async_read_some(asio::buffer(into.data() + n, want),
                                                                     asio::redirect_error(asio::use_awaitable, ec));
            dog_.disarm();
            n += got;
            *direct_left_ -= got;
            if (ec) {
                finish(failure(ec));
                if (n > 0) co_return data(into, n);
                co_return *final_;
            }
        }
        if (n > 0) co_return data(into, n);
        if (final_) co_return *final_;
        co_return finish(BodyEvent{BodyEvent::Kind::End, {}, {}});
    }

    // Bytes left in the parser's buffer do not count: they may be the start
    // of a chunk header that needs more input, and a slow sender's body must
    // not wait for it.
    bool more_arrived() const { return stream_.more_arrived(); }

    static BodyEvent stopped() { return BodyEvent{BodyEvent::Kind::Failed, {}, kStoppingText}; }

    BodyEvent failure(const boost::system::error_code& ec) const {
        // The end of the process cancels the read it interrupts.
        if (stop_.stopping) return stopped();
        if (dog_.fired()) return BodyEvent{BodyEvent::Kind::Stalled, {}, {}};
        return BodyEvent{BodyEvent::Kind::Failed, {}, ec.message()};
    }

    BodyEvent finish(BodyEvent event) {
        final_ = event;
        return event;
    }

    static BodyEvent data(std::span<const std::uint8_t> into, std::size_t n) {
        return BodyEvent{BodyEvent::Kind::Data, into.first(n), {}};
    }

    TlsStream& stream_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    Watchdog& dog_;
    const ConnectionLimits& limits_;
    const StopNotice& stop_;
    bool expect_continue_;
    std::vector<std::uint8_t> piece_;
    // Set once the body is read past the parser: the bytes still to come.
    std::optional<std::uint64_t> direct_left_;
    std::optional<BodyEvent> final_;
};

bool status_allows_length(unsigned status) { return status >= 200 && status != 204 && status != 304; }

template <typename Message>
void copy_answer_headers(Message& out, const Response& answer, bool keep_alive) {
    for (const auto& field : answer.headers) out.set(field.name_string(), field.value());
    if (status_allows_length(answer.status)) {
        out.set(http::field::content_length, std::to_string(answer.body.size()));
    }
    out.set(http::field::date, http_date_now());
    if (!keep_alive) out.set(http::field::connection, "close");
}

asio::awaitable<boost::system::error_code> write_answer(TlsStream& stream, Watchdog& dog, const ConnectionLimits& limits,
                                                       Response answer, bool keep_alive) {
    boost::system::error_code ec;
    dog.arm(limits.write_timeout);
    if (answer.omit_body) {
        http::response<http::empty_body> out;
        out.result(answer.status);
        copy_answer_headers(out, answer, keep_alive);
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        http::response<http::string_body> out;
        out.result(answer.status);
        copy_answer_headers(out, answer, keep_alive);
        out.body() = std::move(answer.body);
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    dog.disarm();
    if (ec && dog.fired()) ec = asio::error::timed_out;
    co_return ec;
}

}  // namespace

asio::awaitable<SessionEnd> serve_http1(SessionSetup setup, boost::beast::flat_buffer buffer) {
    TlsStream& stream = *setup.stream;
    const ConnectionLimits& limits = setup.shared->limits;
    Watchdog dog(stream.next_layer());
    boost::system::error_code ec;
    // Beast reads at most the buffer's free room, and never less than 512
    // bytes: an empty buffer would take a body in 512-byte reads, each one
    // a trip through TLS, the parser and the event loop.
    buffer.reserve(kHttp1ReadRoom);
    // The end of the process ends the wait for the next request, and the
    // body being read (see Http1BodyReader).
    setup.stop->cut_short = [weak = std::weak_ptr<TlsStream>(setup.stream)] {
        if (const auto open = weak.lock()) {
            boost::system::error_code ignored;
            open->next_layer().cancel(ignored);
        }
    };

    for (;;) {
        if (setup.stop->stopping) co_return SessionEnd{{}, true};
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
        // Bodies are streamed; the JSON routes bound theirs in the router and
        // an upload is bounded by its announced size.
        parser.body_limit(boost::none);

        // Bounds the idle wait between requests as well as a peer that sends
        // its headers too slowly.
        dog.arm(limits.header_timeout);
        platform::acknowledge_promptly(stream.next_layer().native_handle());
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        dog.disarm();
        if (ec) {
            const bool nothing_sent = !parser.got_some() && buffer.size() == 0;
            if (nothing_sent && setup.stop->stopping) co_return SessionEnd{{}, true};
            if (nothing_sent && (ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
                                 ec == asio::error::eof || dog.fired())) {
                co_return SessionEnd{};  // closed or idle between requests
            }
            if (dog.fired()) {
                // A request begun and not completed in time.
                const auto refused_ec =
                    co_await write_answer(stream, dog, limits, Response::text(408, "request timeout"), false);
                co_return SessionEnd{"timed out reading request headers", !refused_ec};
            }
            if (ec.category() == make_error_code(http::error::header_limit).category()) {
                // A request the parser refused never reaches the router;
                // the peer gets a short plain answer and the connection ends.
                // The parser takes the request line out of the buffer once it
                // has read it whole, and fills in the target then.
                const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
                const auto refusal = parse_refusal(ec, received, !parser.get().target().empty());
                const auto refused_ec = co_await write_answer(
                    stream, dog, limits, Response::text(refusal.status, refusal.reason), false);
                co_return SessionEnd{ec.message(), !refused_ec};
            }
            co_return SessionEnd{ec.message(), false};
        }
        // From here until its answer is written the connection is busy, and
        // not closed to make room for others.
        if (!setup.ticket->begin_request()) co_return SessionEnd{"closed to make room", false};
        const ConnectionTable::Busy busy(*setup.ticket);
        if (auto refusal = check_request_head(parser.get())) {
            const auto refused_ec =
                co_await write_answer(stream, dog, limits, Response::text(refusal->status, refusal->reason), false);
            co_return SessionEnd{std::move(refusal->reason), !refused_ec};
        }

        auto& message = parser.get();
        Request request;
        request.method = message.method();
        request.method_text = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = std::string(target_path(request.target));
        for (const auto& field : message) request.headers.insert(field.name_string(), field.value());
        request.fingerprint = setup.fingerprint;
        request.blocking = setup.shared->blocking;
        const auto expect = request.header("expect");
        Http1BodyReader body(stream, buffer, parser, dog, limits, *setup.stop,
                             expect && ascii_iequals(*expect, "100-continue"));
        request.body = &body;

        Response answer;
        {
            const RequestDrain::Handling handling(*setup.shared->drain);
            answer = co_await setup.shared->handler->dispatch(request);
        }
        // Whatever answered, a HEAD answer has no body on the wire: a body
        // here would be read as the start of the next answer.
        if (request.method == http::verb::head) answer.omit_body = true;

        // An answer sent before the body was read to its end ends the
        // connection: the rest of that body must never be parsed as the
        // next request.
        const bool keep_alive = message.keep_alive() && body.complete();
        ec = co_await write_answer(stream, dog, limits, std::move(answer), keep_alive);
        if (ec) co_return SessionEnd{ec.message(), false};
        if (const auto broken = body.broken()) co_return SessionEnd{*broken, true};
        if (!keep_alive) co_return SessionEnd{{}, true};
    }
}

}  // namespace lumidock
