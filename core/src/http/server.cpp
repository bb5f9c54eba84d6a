#include "http/server.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "http/connection.h"
#include "platform/socket_handle.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

namespace {

using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

IoResult<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& address) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) {
        if (const auto e = platform::keep_from_children(acceptor.native_handle()))
            ec.assign(e.value(), boost::system::system_category());
    }
    // Lets a restarted server take its port back while connections of the
    // old one linger in TIME_WAIT; it does not allow two listeners at once.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(IoError::os(std::error_code(ec.value(), std::system_category())));
    return acceptor;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ConnectionShared> shared,
                                  ShutdownReceiver shutdown, std::vector<asio::any_io_executor> loops,
                                  std::shared_ptr<std::promise<void>> closed) {
    using namespace asio::experimental::awaitable_operators;
    const auto io = acceptor.get_executor();
    if (loops.empty()) loops.push_back(io);
    std::size_t next_loop = 0;
    asio::steady_timer backoff(io);
    for (;;) {
        // Each connection gets a strand of its own on one loop; everything of
        // one connection (TLS, nghttp2, its handlers) runs on it.
        tcp::socket socket(asio::make_strand(loops[next_loop]));
        next_loop = (next_loop + 1) % loops.size();
        boost::system::error_code ec;
        auto which = co_await (shutdown.wait() ||
                               acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec)));
        if (which.index() == 0) break;
        if (ec) {
            log::warn("accept failed", {{"error", ec.message()}});
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // A connection open while a helper process starts must not live on
        // in that process.
        if (const auto e = platform::keep_from_children(socket.native_handle())) {
            log::warn("accept failed", {{"error", e.message()}});
            socket.close(ec);
            continue;
        }
        const auto remote = socket.remote_endpoint(ec);
        if (ec) {
            socket.close(ec);  // gone already
            continue;
        }
        auto ticket = shared->connections.admit(remote.address(), shared->limits.max_connections,
                                                shared->limits.max_connections_per_peer);
        if (!ticket) {
            log::debug("connection refused, too many open connections", {{"peer", endpoint_text(remote)}});
            socket.close(ec);
            continue;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), shared, std::move(*ticket)), asio::detached);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    closed->set_value();
    log::info("Mervanto server stopped");
}

}  // namespace

void stop_server(ServerHandle& handle) { handle.shutdown.send(); }

bool wait_listener_closed(const ServerHandle& handle, std::chrono::milliseconds limit) {
    // A loop that never ran to its end (its runtime stopped) breaks the
    // promise, which makes the future ready as well: its socket is gone then.
    return !handle.listener_closed.valid() || handle.listener_closed.wait_for(limit) == std::future_status::ready;
}

IoResult<asio::ip::tcp::acceptor> bind_with_fallback(const asio::any_io_executor& executor,
                                                     const asio::ip::tcp::endpoint& address) {
    auto acceptor = bind_listener(executor, address);
    if (acceptor || address.port() == 0) return acceptor;
    log::warn("preferred port unavailable, using ephemeral port",
              {{"port", std::to_string(address.port())}, {"error", acceptor.error().text()}});
    return bind_listener(executor, tcp::endpoint(address.address(), 0));
}

IoResult<tcp::endpoint> listener_address(const tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(IoError::os(std::error_code(ec.value(), std::system_category())));
    return local;
}

std::shared_future<void> spawn_accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                       std::shared_ptr<const RequestHandler> handler, const ServerContext& context, ShutdownReceiver shutdown) {
    auto shared = std::make_shared<ConnectionShared>();
    shared->tls = std::move(tls);
    shared->handler = std::move(handler);
    shared->limits = context.limits;
    shared->blocking = context.blocking;
    shared->drain = context.drain ? context.drain : std::make_shared<RequestDrain>();
    auto closed = std::make_shared<std::promise<void>>();
    std::shared_future<void> closed_future = closed->get_future().share();
    asio::co_spawn(context.io,
                   accept_loop(std::move(acceptor), std::move(shared), std::move(shutdown), context.connection_loops,
                               std::move(closed)),
                   asio::detached);
    return closed_future;
}

void log_listening(const tcp::endpoint& local, std::string_view fingerprint) {
    log::info("Mervanto server listening", {{"local_addr", endpoint_text(local)}, {"fingerprint", std::string(fingerprint)}});
}

std::expected<ServerHandle, IoError> start_https_server(HttpsServerSetup setup) {
    auto acceptor = bind_with_fallback(setup.context.io, setup.address);
    if (!acceptor) return std::unexpected(acceptor.error());
    const auto local = listener_address(*acceptor);
    if (!local) return std::unexpected(local.error());
    ServerHandle handle{*local, ShutdownSender(), {}};
    log_listening(*local, setup.fingerprint);
    handle.listener_closed = spawn_accept_loop(std::move(*acceptor), std::move(setup.tls), std::move(setup.handler), setup.context,
                      handle.shutdown.subscribe());
    return handle;
}

}  // namespace lumidock
