#include "platform/socket_handle.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace lumidock::platform {

std::error_code keep_from_children(SocketHandle socket) {
    const int fd = static_cast<int>(socket);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return {errno, std::system_category()};
    return {};
}

void acknowledge_promptly(SocketHandle socket) {
    const int on = 1;
    (void)::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace lumidock::platform
