#pragma once

#include <cstdint>
#include <system_error>

namespace lumidock::platform {

// The operating system's handle of an open socket.
using SocketHandle = std::intptr_t;

// Keeps a socket out of the processes this one starts. The desktop program
// starts helper processes (the web engine's, the firewall helper) while the
// server runs; a listening socket they inherited would stay open after the
// server closed it and keep a restarted server from its port.
std::error_code keep_from_children(SocketHandle socket);

}  // namespace lumidock::platform
