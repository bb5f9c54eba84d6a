#include "platform/interface_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lumidock::platform {
namespace {

std::error_code netlink_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<SocketHandle, std::error_code> open_interface_watch() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::unexpected(netlink_error());
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Links coming, going and changing state, and IPv4 addresses: the
    // responder speaks IPv4 only.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const auto error = netlink_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return static_cast<SocketHandle>(fd);
}

std::expected<bool, std::error_code> read_interface_notices(SocketHandle watch) {
    bool changed = false;
    alignas(nlmsghdr) std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(watch), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
            // The kernel's queue overflowed: notices were lost, and a change
            // may have been among them.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return std::unexpected(netlink_error());
        }
        if (n == 0) return changed;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            switch (h->nlmsg_type) {
                case RTM_NEWLINK:
                case RTM_DELLINK:
                case RTM_NEWADDR:
                case RTM_DELADDR:
                    changed = true;
                    break;
                default:
                    break;
            }
        }
    }
}

}  // namespace lumidock::platform
