#include "platform/interface_watch.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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
    std::vector<InterfaceNotice> ignored;
    return read_interface_notices(watch, ignored);
}

namespace {

void add_link_notice(const nlmsghdr* h, std::vector<InterfaceNotice>& notices) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    InterfaceNotice n;
    n.interface_index = static_cast<unsigned>(info->ifi_index);
    const bool usable = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    n.kind = h->nlmsg_type == RTM_DELLINK || !usable ? InterfaceNotice::Kind::LinkDown
                                                      : InterfaceNotice::Kind::LinkChanged;
    notices.push_back(n);
}

void add_address_notice(const nlmsghdr* h, std::vector<InterfaceNotice>& notices) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET) return;
    InterfaceNotice n;
    n.kind = h->nlmsg_type == RTM_DELADDR ? InterfaceNotice::Kind::AddressRemoved
                                          : InterfaceNotice::Kind::AddressAdded;
    n.interface_index = info->ifa_index;
    // The host's own address is IFA_LOCAL; IFA_ADDRESS is the peer's on a
    // point-to-point link, and the same as IFA_LOCAL elsewhere.
    const rtattr* local = nullptr;
    const rtattr* address = nullptr;
    int left = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (RTA_PAYLOAD(a) < 4) continue;
        if (a->rta_type == IFA_LOCAL) local = a;
        if (a->rta_type == IFA_ADDRESS) address = a;
    }
    const rtattr* own = local != nullptr ? local : address;
    if (own == nullptr) return;
    std::memcpy(n.address.data(), RTA_DATA(own), 4);
    notices.push_back(n);
}

}  // namespace

std::expected<bool, std::error_code> read_interface_notices(SocketHandle watch, std::vector<InterfaceNotice>& notices) {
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
                notices.push_back({InterfaceNotice::Kind::Lost, 0, {}});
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
                    changed = true;
                    add_link_notice(h, notices);
                    break;
                case RTM_NEWADDR:
                case RTM_DELADDR:
                    changed = true;
                    add_address_notice(h, notices);
                    break;
                default:
                    break;
            }
        }
    }
}

}  // namespace lumidock::platform
