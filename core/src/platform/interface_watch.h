#pragma once

#include <expected>
#include <system_error>

#include "platform/socket_handle.h"

// Notice of changes to the machine's network interfaces and their IPv4
// addresses, as the system sends it: a socket that becomes readable when an
// interface comes or goes, goes up or down, or gains or loses an address.
// What changed is not told; the caller reads the interface list again.
namespace lumidock::platform {

// A non-blocking socket, kept from child processes, subscribed to those
// notices. The caller owns it and closes it.
std::expected<SocketHandle, std::error_code> open_interface_watch();

// Reads every notice waiting, without blocking. True when one of them was of
// an interface or an IPv4 address, or when the system dropped notices for
// want of room (a change may be among them); false when none was. An error
// other than having nothing to read means the socket is of no further use.
std::expected<bool, std::error_code> read_interface_notices(SocketHandle watch);

}  // namespace lumidock::platform
