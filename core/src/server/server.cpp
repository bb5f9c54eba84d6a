#include "server/server.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "server/connection.h"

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
    // Lets a restarted server take its port back while connections of the
    // old one linger in TIME_WAIT; it does not allow two listeners at once.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(IoError::os(std::error_code(ec.value(), std::system_category())));
    return acceptor;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ConnectionShared> shared,
                                  ShutdownReceiver shutdown) {
    using namespace asio::experimental::awaitable_operators;
    const auto io = acceptor.get_executor();
    asio::steady_timer backoff(io);
    for (;;) {
        // Each connection gets a strand of its own; everything of one
        // connection (TLS, nghttp2, its handlers) runs on it.
        tcp::socket socket(asio::make_strand(io));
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
        if (shared->open.fetch_add(1) >= shared->limits.max_connections) {
            shared->open.fetch_sub(1);
            log::debug("connection refused, too many open connections",
                       {{"peer", endpoint_text(socket.remote_endpoint(ec))}});
            socket.close(ec);
            continue;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), shared), asio::detached);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    log::info("Mervanto server stopped");
}

}  // namespace

void stop_server(ServerHandle& handle) { handle.shutdown.send(); }

std::expected<ServerHandle, IoError> start_https_server(HttpsServerSetup setup) {
    auto acceptor = bind_listener(setup.context.io, setup.address);
    if (!acceptor) {
        if (setup.address.port() == 0) return std::unexpected(acceptor.error());
        log::warn("preferred port unavailable, using ephemeral port",
                  {{"port", std::to_string(setup.address.port())}, {"error", acceptor.error().text()}});
        acceptor = bind_listener(setup.context.io, tcp::endpoint(setup.address.address(), 0));
        if (!acceptor) return std::unexpected(acceptor.error());
    }
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(IoError::os(std::error_code(ec.value(), std::system_category())));

    auto shared = std::make_shared<ConnectionShared>();
    shared->tls = std::move(setup.tls);
    shared->router = std::move(setup.router);
    shared->limits = setup.context.limits;
    shared->blocking = setup.context.blocking;

    ServerHandle handle{local, ShutdownSender()};
    log::info("Mervanto server listening", {{"local_addr", endpoint_text(local)}, {"fingerprint", setup.fingerprint}});
    asio::co_spawn(setup.context.io, accept_loop(std::move(*acceptor), std::move(shared), handle.shutdown.subscribe()),
                   asio::detached);
    return handle;
}

}  // namespace lumidock
