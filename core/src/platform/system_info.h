#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumidock::platform {

// The computer's host name as the system reports it (bytes, possibly not
// valid UTF-8); std::nullopt when it cannot be had.
std::optional<std::string> computer_host_name();

struct Ipv4InterfaceAddress {
    std::string interface_name;
    unsigned interface_index = 0;
    std::array<std::uint8_t, 4> address{};
    std::array<std::uint8_t, 4> netmask{};
    bool loopback = false;
    bool up = false;
    bool running = false;  // up, and connected: a cable in, a wireless network joined
    bool multicast = false;
};

// Every IPv4 address of every network interface.
std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses();

// Whether the process's standard output is a terminal (not a pipe or file).
bool standard_output_is_terminal();

}  // namespace lumidock::platform
