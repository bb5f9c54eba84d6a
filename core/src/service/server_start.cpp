#include "service/server_start.h"

#include "http/server.h"
#include "http/tls.h"
#include "service/core_state.h"
#include "service/maintenance.h"
#include "service/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace lumidock {

std::expected<ServerHandle, IoError> server_start(std::shared_ptr<CoreState> state, asio::ip::tcp::endpoint address,
                                                  const ServerContext& context) {
    // Every step that can fail comes before the status says Ready; a failed
    // start leaves no task running and no port bound (the acceptor closes
    // when it goes out of scope).
    auto acceptor = bind_with_fallback(context.io, address);
    if (!acceptor) return std::unexpected(acceptor.error());
    const auto local = listener_address(*acceptor);
    if (!local) return std::unexpected(local.error());
    auto tls = tls_server_config(state->identity.cert_der, state->identity.key_der);
    if (!tls) return std::unexpected(IoError::invalid_data(tls.error()));
    auto router = build_router(state);

    ServerHandle handle{*local, ShutdownSender(), {}};
    state->hub.set_listening(local->port());
    // Before any connection exists, so no request sees a session about to go.
    expire_upload_sessions(*state);
    log_listening(*local, state->identity.fingerprint);
    handle.listener_closed =
        spawn_accept_loop(std::move(*acceptor), std::move(*tls), std::move(router), context, handle.shutdown.subscribe());
    asio::co_spawn(context.io, run_maintenance(state, handle.shutdown.subscribe(), context.blocking), asio::detached);
    return handle;
}

}  // namespace lumidock
