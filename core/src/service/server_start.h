#pragma once

#include <expected>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.h"
#include "http/server.h"

namespace lumidock {

struct CoreState;

// The device service's server over `state`: TLS configuration from the
// state's identity, the API router, the listening status, the session sweep
// and the maintenance task. Returns once the server listens (or failed); the
// loops run on `context.io`.
std::expected<ServerHandle, IoError> server_start(std::shared_ptr<CoreState> state, asio::ip::tcp::endpoint address,
                                                  const ServerContext& context);

}  // namespace lumidock
