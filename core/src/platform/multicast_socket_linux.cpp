#include "platform/multicast_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace lumidock::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code set_int_option(SocketHandle socket, int level, int name, int value) {
    if (setsockopt(static_cast<int>(socket), level, name, &value, sizeof value) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code share_port(SocketHandle socket) {
    if (auto ec = set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, 1)) return ec;
    return set_int_option(socket, SOL_SOCKET, SO_REUSEPORT, 1);
}

std::error_code report_arrival_interface(SocketHandle socket) {
    return set_int_option(socket, IPPROTO_IP, IP_PKTINFO, 1);
}

namespace {

std::error_code change_membership(SocketHandle socket, int option, std::array<std::uint8_t, 4> group,
                                  unsigned interface_index) {
    ip_mreqn request{};
    std::memcpy(&request.imr_multiaddr, group.data(), 4);
    request.imr_address.s_addr = htonl(INADDR_ANY);
    request.imr_ifindex = static_cast<int>(interface_index);
    if (setsockopt(static_cast<int>(socket), IPPROTO_IP, option, &request, sizeof request) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code join_ipv4_group(SocketHandle socket, std::array<std::uint8_t, 4> group, unsigned interface_index) {
    auto ec = change_membership(socket, IP_ADD_MEMBERSHIP, group, interface_index);
    // A member already: an interface that went down without being left.
    if (ec == std::errc::address_in_use) return {};
    return ec;
}

std::error_code leave_ipv4_group(SocketHandle socket, std::array<std::uint8_t, 4> group, unsigned interface_index) {
    return change_membership(socket, IP_DROP_MEMBERSHIP, group, interface_index);
}

std::expected<ReceivedDatagram, std::error_code> receive_datagram(SocketHandle socket, std::span<std::uint8_t> buffer) {
    sockaddr_in from{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(static_cast<int>(socket), &message, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        return std::unexpected(last_error());
    }
    ReceivedDatagram d;
    d.size = static_cast<std::size_t>(n);
    d.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    std::memcpy(d.source.data(), &from.sin_addr, 4);
    d.source_port = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.interface_index = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return d;
}

std::error_code send_datagram(SocketHandle socket, std::span<const std::uint8_t> data,
                              std::array<std::uint8_t, 4> destination, std::uint16_t port, unsigned interface_index,
                              std::array<std::uint8_t, 4> source) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, destination.data(), 4);
    iovec io{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // The interface index in the packet info picks the outgoing interface for
    // multicast as for unicast, without touching the socket's own setting.
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interface_index);
    std::memcpy(&info.ipi_spec_dst, source.data(), 4);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (sendmsg(static_cast<int>(socket), &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return last_error();
    return {};
}

}  // namespace lumidock::platform
