#include "http/connection.h"

#include <array>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "http/tls.h"
#include "http/watchdog.h"

// See http1_session.cpp: a GCC 12 false positive on Asio coroutine frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

enum class Protocol { Http1, Http2, None };

// Reads until the bytes either are the HTTP/2 connection preface or cannot
// become it. A peer that closes before sending anything ends the connection
// without an error.
asio::awaitable<Protocol> detect_protocol(TlsStream& stream, boost::beast::flat_buffer& buffer, Watchdog& dog,
                                          std::chrono::milliseconds limit, std::string& error) {
    dog.arm(limit);
    for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
        if (n == kHttp2Preface.size()) {
            dog.disarm();
            co_return Protocol::Http2;
        }
        boost::system::error_code ec;
        const std::size_t got =
            co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(got);
        if (ec) {
            dog.disarm();
            const bool clean = buffer.size() == 0 && !dog.fired() &&
                               (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated);
            if (!clean) error = dog.fired() ? "timed out waiting for a request" : ec.message();
            co_return Protocol::None;
        }
    }
    dog.disarm();
    co_return Protocol::Http1;
}

}  // namespace

asio::awaitable<void> close_gracefully(TlsStream& stream, std::chrono::milliseconds limit) {
    Watchdog dog(stream.next_layer());
    dog.arm(limit);
    // Our close_notify first: a peer that waits for the end of the
    // connection learns of it at once. The shutdown then waits for the
    // peer's close_notify; bytes still in flight (the rest of a body we did
    // not read) end that wait with an error, and are then read and dropped.
    boost::system::error_code ec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !dog.fired() && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
        std::array<char, 16 * 1024> sink{};
        ec = {};
        while (!ec) {
            co_await stream.next_layer().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    dog.disarm();
    stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream.next_layer().close(ec);
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionShared> shared,
                                       ConnectionTable::Ticket place) {
    auto ticket = std::make_shared<ConnectionTable::Ticket>(std::move(place));
    boost::system::error_code ec;
    // TLS records and HTTP/2 frames are already written in batches; left on,
    // Nagle's algorithm holds a short answer back until the peer's delayed
    // acknowledgement arrives (about 40 ms on Linux) on every new connection
    // and on many answers of a kept-alive one.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown") : endpoint_text(remote);
    const auto ended_with = [&](std::string_view error) {
        log::debug("connection ended with error", {{"peer", peer}, {"error", std::string(error)}});
    };

    auto stream = std::make_shared<TlsStream>(std::move(socket), *shared->tls);
    // Eviction closes the socket on the connection's own strand; whatever
    // the connection waits for then ends with an error.
    const bool admitted = ticket->on_evict([weak = std::weak_ptr<TlsStream>(stream), peer,
                                            executor = stream->get_executor()] {
        log::debug("connection closed to make room", {{"peer", peer}});
        asio::post(executor, [weak] {
            if (const auto evicted = weak.lock()) {
                boost::system::error_code ignored;
                evicted->next_layer().close(ignored);
            }
        });
    });
    if (!admitted) {
        stream->next_layer().close(ec);
        co_return;
    }
    // The end of the process reaches the connection on its own strand.
    auto notice = std::make_shared<StopNotice>();
    const RequestDrain::Member member = shared->drain->join([notice, executor = stream->get_executor()] {
        asio::post(executor, [notice] {
            notice->stopping = true;
            if (notice->cut_short) notice->cut_short();
        });
    });
    Watchdog dog(stream->next_layer());

    // The handshake limit counts from the accept, so a peer that only opens
    // TCP is dropped as surely as one that stalls mid-handshake.
    dog.arm(shared->limits.handshake_timeout);
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    dog.disarm();
    if (ec) {
        ended_with(dog.fired() ? "TLS handshake timed out" : ec.message());
        stream->next_layer().close(ec);
        co_return;
    }

    const auto certificate = peer_certificate_der(stream->native_handle());
    if (!certificate || certificate->empty()) {
        ended_with("client presented no certificate");
        co_await close_gracefully(*stream, shared->limits.close_timeout);
        co_return;
    }
    ClientFingerprint fingerprint{sha256_fingerprint(*certificate)};
    log::debug("TLS connection established", {{"peer", peer}, {"fingerprint", fingerprint.value}});

    boost::beast::flat_buffer buffer;
    SessionEnd end;
    // Over TLS only ALPN selects HTTP/2 (RFC 9113, 3.3): once it chose
    // HTTP/1.1, a preface is an HTTP/1.1 request, and is refused as one.
    // Without ALPN the first bytes decide.
    Protocol protocol = Protocol::Http1;
    if (negotiated_alpn(stream->native_handle()) != "http/1.1") {
        protocol = co_await detect_protocol(*stream, buffer, dog, shared->limits.header_timeout, end.error);
    }
    SessionSetup setup{stream, shared, std::move(fingerprint), peer, ticket, notice};
    if (protocol == Protocol::Http2) {
        end = co_await serve_http2(std::move(setup), std::move(buffer));
    } else if (protocol == Protocol::Http1) {
        end = co_await serve_http1(std::move(setup), std::move(buffer));
    }
    if (!end.error.empty()) ended_with(end.error);
    if (end.linger) {
        co_await close_gracefully(*stream, shared->limits.close_timeout);
    } else {
        stream->next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        stream->next_layer().close(ec);
    }
}

}  // namespace lumidock
