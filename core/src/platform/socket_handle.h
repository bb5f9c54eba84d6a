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

// Has the system acknowledge the next bytes that arrive on a TCP socket at
// once rather than after its delayed-acknowledgement timer. A sender whose
// Nagle's algorithm holds back the short last segment of a body until its
// earlier ones are acknowledged otherwise waits out that timer (40 ms on
// Linux) whenever the receiver has nothing to send meanwhile. The system
// falls back to delaying after some exchanges, so this is asked again before
// every read. Best effort: a system without the choice changes nothing.
void acknowledge_promptly(SocketHandle socket);

}  // namespace lumidock::platform
