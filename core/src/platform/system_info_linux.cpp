#include "platform/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace lumidock::platform {

std::optional<std::string> computer_host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
    buf[HOST_NAME_MAX] = '\0';
    return std::string(buf);
}

std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses() {
    std::vector<Ipv4InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        Ipv4InterfaceAddress a;
        a.interface_name = it->ifa_name != nullptr ? it->ifa_name : "";
        a.interface_index = if_nametoindex(a.interface_name.c_str());
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        std::memcpy(a.address.data(), &sin->sin_addr, 4);
        if (it->ifa_netmask != nullptr) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
            std::memcpy(a.netmask.data(), &mask->sin_addr, 4);
        }
        a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        a.up = (it->ifa_flags & IFF_UP) != 0;
        a.running = (it->ifa_flags & IFF_RUNNING) != 0;
        a.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace lumidock::platform
