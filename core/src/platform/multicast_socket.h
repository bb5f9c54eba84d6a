#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "platform/socket_handle.h"

// What a multicast responder needs of a UDP socket beyond portable socket
// options: sharing its port with other responders, learning on which
// interface a datagram arrived, and sending out of a chosen interface.
namespace lumidock::platform {


// Lets other processes bind the same port too (every responder of the
// machine listens on the one multicast DNS port).
std::error_code share_port(SocketHandle socket);
// Makes receive_datagram report the arrival interface.
std::error_code report_arrival_interface(SocketHandle socket);
// Joins an IPv4 group on one interface, chosen by index so that two
// interfaces with the same address stay apart. Joining again is no error.
std::error_code join_ipv4_group(SocketHandle socket, std::array<std::uint8_t, 4> group, unsigned interface_index);
// Leaves it again, for an interface that went down or lost its addresses.
std::error_code leave_ipv4_group(SocketHandle socket, std::array<std::uint8_t, 4> group, unsigned interface_index);

struct ReceivedDatagram {
    std::size_t size = 0;
    std::array<std::uint8_t, 4> source{};
    std::uint16_t source_port = 0;
    unsigned interface_index = 0;  // 0 when the system did not say
    bool truncated = false;        // larger than the buffer
};

// One datagram from a non-blocking IPv4 UDP socket;
// std::errc::operation_would_block when none is waiting.
std::expected<ReceivedDatagram, std::error_code> receive_datagram(SocketHandle socket, std::span<std::uint8_t> buffer);

// Sends one datagram out of the given interface, multicast or unicast, from
// `source` where it is given (not 0.0.0.0). The system refuses a source
// address the machine no longer has, rather than send from another one.
std::error_code send_datagram(SocketHandle socket, std::span<const std::uint8_t> data,
                              std::array<std::uint8_t, 4> destination, std::uint16_t port, unsigned interface_index,
                              std::array<std::uint8_t, 4> source = {});

}  // namespace lumidock::platform
