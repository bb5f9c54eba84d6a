#pragma once

// The request and answer types that the HTTP/1.1 and HTTP/2 sessions hand to
// the router and the handlers. Nothing here knows which protocol carries a
// request: both sessions fill the same `Request` and send the same `Response`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace lumidock {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The identity of the phone on a connection: sha256_fingerprint of the first
// certificate it presented in the handshake (43 characters, base64url).
struct ClientFingerprint {
    std::string value;
    friend bool operator==(const ClientFingerprint&, const ClientFingerprint&) = default;
};

// One step of reading a request body.
struct BodyEvent {
    enum class Kind {
        Data,     // `data` holds the next bytes (never empty)
        End,      // the body ended normally; every later call answers End again
        Stalled,  // no byte arrived within the stall time-out
        Failed,   // the transfer broke (connection dropped, stream reset, bad framing)
    };
    Kind kind = Kind::End;
    // Valid until the next call of `next()` (or `next_into()`). Flow control
    // treats the bytes as consumed only at that next call, so a slow writer
    // slows the sender down.
    std::span<const std::uint8_t> data;
    // Failed: the transport's description of the fault.
    std::string error;

    bool is_data() const { return kind == Kind::Data; }
};

// The body of one request, read piece by piece. The HTTP/1.1 and HTTP/2
// sessions each provide one; a handler never knows which.
//
// Stalled and Failed are final: the connection (HTTP/1.1) or the stream
// (HTTP/2) is not read any further, and every later call answers the same.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Waits for the next piece, at most the stall time-out (30 s unless the
    // server was configured otherwise).
    virtual asio::awaitable<BodyEvent> next() = 0;
    // As next(), but the bytes of a Data event are put into `room` (at most
    // room.size() of them, room never empty) and the event's data points
    // there, so a reader that can receive straight into the caller's memory
    // saves a copy. This one copies what next() hands out, keeping what did
    // not fit for the following call. A body is read either with next() or
    // with next_into(), not both.
    virtual asio::awaitable<BodyEvent> next_into(std::span<std::uint8_t> room);
    // The length the peer announced ("content-length"), when it did.
    virtual std::optional<std::uint64_t> announced_length() const = 0;
    // True once End has been answered.
    virtual bool finished() const = 0;

protected:
    // Bytes handed out by next() that next_into() has not passed on yet.
    bool holds_left_over() const { return !left_over_.empty(); }

private:
    std::span<const std::uint8_t> left_over_;
};

// A request as the router and the handlers see it.
struct Request {
    http::verb method = http::verb::unknown;
    std::string method_text;  // as sent, also for methods Beast does not know
    std::string target;       // as sent, query included
    std::string path;         // target without query, matched by the router
    http::fields headers;     // names compared without regard to case
    ClientFingerprint fingerprint;
    // The text of the route's one variable path segment ("{upload_id}"), as sent.
    std::string path_segment;
    // Filled by the router for routes that collect their body (JSON bodies).
    std::string collected_body;
    BodyReader* body = nullptr;  // never null once a session hands the request out
    // Where blocking work (hashing, placing, fsync) goes.
    asio::any_io_executor blocking;

    // The first value of a header, if present.
    std::optional<std::string_view> header(std::string_view name) const;
};

// An answer. The sessions add "content-length" (and "date"); a HEAD answer
// keeps every header of the GET answer but sends no body.
struct Response {
    unsigned status = 200;
    http::fields headers;
    std::string body;
    bool omit_body = false;  // set by the router for HEAD

    static Response empty(unsigned status);
    // A plain-text answer ("text/plain; charset=utf-8").
    static Response text(unsigned status, std::string body);
    // A JSON answer ("application/json"); `json` must already be compact.
    static Response json(unsigned status, std::string json);
};

// The largest JSON request body the router collects (2 MiB).
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// Collects a whole body of at most `limit` bytes. The failure is the router's
// plain-text answer: 413 when the body is longer (told by "content-length" or
// found while reading), 400 when the transfer failed or stalled.
asio::awaitable<std::expected<std::string, Response>> collect_body(BodyReader& body, std::size_t limit);

// The path of a request target: origin form up to '?' or '#'; for the
// absolute form ("https://host/info") the part after the authority.
std::string_view target_path(std::string_view target);

// What a connection hands each request to. The transport knows no route: the
// device service's router is the handler of the real server.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Answers one request. Never fails: every error becomes an answer.
    virtual asio::awaitable<Response> dispatch(Request& request) const = 0;
};

}  // namespace lumidock
