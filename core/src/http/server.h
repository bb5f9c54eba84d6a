#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/io_error.h"
#include "http/http.h"
#include "http/shutdown.h"

namespace lumidock {

// What one peer may hold of the server. Each limit ends a connection (or an
// HTTP/2 stream) that would otherwise keep memory, a socket or a task alive
// without making progress.
struct ConnectionLimits {
    // The TLS handshake must end within this time from the accept.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
    // Waiting for the headers of a request, the idle wait between keep-alive
    // requests included. On HTTP/2: a connection without an open stream that
    // receives nothing for this long is closed.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // A request body that delivers no byte for this long ends as Stalled.
    std::chrono::milliseconds body_stall_timeout{std::chrono::seconds(30)};
    // Sending one answer (HTTP/1.1) may take this long; on HTTP/2, a
    // connection whose answers make no progress for this long is closed.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // Ending a connection politely (TLS close_notify, HTTP/2 GOAWAY) may take
    // this long before the socket is simply closed.
    std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
    // Request line and headers (HTTP/1.1), decoded header list (HTTP/2).
    std::size_t max_header_bytes = 16 * 1024;
    // Open connections at one time, and from one peer address. A newcomer
    // past either cap takes the place of the connection (of that peer, or
    // of any) idle longest; it is refused only when all of those are busy.
    std::size_t max_connections = 256;
    std::size_t max_connections_per_peer = 32;
    std::uint32_t http2_max_concurrent_streams = 32;
    // Large windows so that one upload reaches full speed; data is taken out
    // of them only once the handler has written it.
    std::int32_t http2_stream_window = 8 * 1024 * 1024;
    std::int32_t http2_connection_window = 16 * 1024 * 1024;
    // The largest piece an HTTP/1.1 body read hands over.
    std::size_t http1_body_piece = 256 * 1024;
};

// Where the server runs: the async runtime and its blocking pool.
struct ServerContext {
    asio::any_io_executor io;
    asio::any_io_executor blocking;
    ConnectionLimits limits{};
    // The loops that connections run on, taken in turn (Runtime::loops());
    // empty: every connection runs on `io`.
    std::vector<asio::any_io_executor> connection_loops{};
    // What the end of the process drains; shared by every server the
    // process starts. None: the server has one of its own, which nothing
    // drains.
    std::shared_ptr<RequestDrain> drain{};
};

// A running server. `shutdown` stops the accept loop (and the maintenance
// task); dropping the handle has the same effect. Connections already open run
// to their end.
struct ServerHandle {
    asio::ip::tcp::endpoint local_addr;
    ShutdownSender shutdown;
    // Ready once the accept loop has closed the listening socket.
    std::shared_future<void> listener_closed;
};

// Sets the stop signal. Twice, or after the loops ended: nothing happens.
void stop_server(ServerHandle& handle);

// Waits at most `limit` for the listener of a stopped server to close, so
// that a server started next can bind the same port; false when it did not
// close in time.
bool wait_listener_closed(const ServerHandle& handle, std::chrono::milliseconds limit);

// The transport alone: binds `address` (falling back to a system-chosen port
// when the preferred one cannot be bound), then serves every accepted TLS
// connection with `handler`. Logs "Mervanto server listening" and, at stop,
// "Mervanto server stopped".
struct HttpsServerSetup {
    ServerContext context;
    asio::ip::tcp::endpoint address;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<const RequestHandler> handler;
    // The fingerprint logged with "Mervanto server listening".
    std::string fingerprint;
};
std::expected<ServerHandle, IoError> start_https_server(HttpsServerSetup setup);

// The steps both share.
// Binds `address`; when that fails and its port is not 0, logs WARN "preferred
// port unavailable, using ephemeral port" and binds the same IP on port 0.
IoResult<asio::ip::tcp::acceptor> bind_with_fallback(const asio::any_io_executor& executor,
                                                     const asio::ip::tcp::endpoint& address);
IoResult<asio::ip::tcp::endpoint> listener_address(const asio::ip::tcp::acceptor& acceptor);
// INFO "Mervanto server listening" {local_addr, fingerprint}.
void log_listening(const asio::ip::tcp::endpoint& local, std::string_view fingerprint);
// Starts the accept loop as a task; it ends (closing the listener and
// logging "Mervanto server stopped") when `shutdown` fires. The answer is
// ready once the listener is closed.
std::shared_future<void> spawn_accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                       std::shared_ptr<const RequestHandler> handler, const ServerContext& context, ShutdownReceiver shutdown);

}  // namespace lumidock
