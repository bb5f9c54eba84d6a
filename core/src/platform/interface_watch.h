#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <system_error>
#include <vector>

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

// One notice, as far as it tells what changed. A link that goes down and up
// again within a moment looks the same in two readings of the interface
// list before and after; only these notices show the drop.
struct InterfaceNotice {
    enum class Kind {
        LinkDown,        // down or without carrier, or removed
        LinkChanged,     // up, or another change of the link
        AddressAdded,    // an IPv4 address
        AddressRemoved,  // an IPv4 address, gone from the moment of the notice
        Lost,            // the system dropped notices for want of room: any link may have changed
    };
    Kind kind = Kind::LinkChanged;
    unsigned interface_index = 0;
    std::array<std::uint8_t, 4> address{};  // for the address notices
};

// As read_interface_notices, and appends each notice of an interface or an
// IPv4 address to `notices`, in the order the system sent them; notices
// dropped by the system as one of kind Lost.
std::expected<bool, std::error_code> read_interface_notices(SocketHandle watch, std::vector<InterfaceNotice>& notices);

}  // namespace lumidock::platform
