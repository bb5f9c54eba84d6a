#pragma once

// One accepted connection: TLS handshake, the peer's fingerprint, then the
// HTTP/1.1 or HTTP/2 session chosen by the first bytes the peer sends.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection_table.h"
#include "http/http.h"
#include "http/server.h"
#include "http/shutdown.h"
#include "http/tls_stream.h"

namespace lumidock {

// What every connection of one server shares, read-only.
struct ConnectionShared {
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<const RequestHandler> handler;
    ConnectionLimits limits;
    asio::any_io_executor blocking;
    // Connections open right now, for the caps.
    ConnectionTable connections;
    // The end of the process: every connection is a member. Never null.
    std::shared_ptr<RequestDrain> drain;
};

// The end of the process as one connection learns of it, on the
// connection's own executor only.
struct StopNotice {
    bool stopping = false;
    // Set by the protocol session: ends the bodies it is receiving as
    // bodies that ended early (BodyEvent::Failed, kStoppingText).
    std::function<void()> cut_short;
};

// The failure a body cut short by the end of the process reports.
inline constexpr const char* kStoppingText = "the server is stopping";

// What a protocol session needs of its connection.
struct SessionSetup {
    std::shared_ptr<TlsStream> stream;
    std::shared_ptr<ConnectionShared> shared;
    ClientFingerprint fingerprint;
    std::string peer;  // address:port, for logs
    // The connection's place in `shared->connections`; a session marks its
    // requests on it. Shared, since HTTP/2 handlers may end after the session.
    std::shared_ptr<ConnectionTable::Ticket> ticket;
    std::shared_ptr<StopNotice> stop;
};

// Serves one accepted socket to its end. Runs on the socket's executor, which
// must be a strand. `ticket` is the place the caller took in
// `shared->connections`; the connection is closed when it is evicted.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionShared> shared,
                                       ConnectionTable::Ticket ticket);

// How a session ended.
struct SessionEnd {
    std::string error;     // empty for a normal end
    bool linger = false;   // the peer should still get to read our last bytes
};

// The sessions: each serves requests until the connection ends. `buffer`
// holds bytes already read from the stream. The stream is left open.
asio::awaitable<SessionEnd> serve_http1(SessionSetup setup, boost::beast::flat_buffer buffer);
asio::awaitable<SessionEnd> serve_http2(SessionSetup setup, boost::beast::flat_buffer buffer);

// Reads and drops whatever the peer still sends, until it closes or `limit`
// passes, then ends TLS politely. Leftover input is read so that closing does
// not make the kernel reset the connection before the peer has read our last
// answer.
asio::awaitable<void> close_gracefully(TlsStream& stream, std::chrono::milliseconds limit);

}  // namespace lumidock
