// SPDX-License-Identifier: BSD-2-Clause
#include "service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mailndx {

bool notify_service(std::string_view message) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || !*where)
        return false;
    const std::string path(where);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path that does not fit the address is none the manager gave.
    if (path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@'))
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@')
        addr.sun_path[0] = '\0';
    // An abstract name is as long as given; a path ends with its terminating zero.
    const socklen_t len =
        socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ssize_t sent;
    do
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), len);
    while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == ssize_t(message.size());
}

} // namespace mailndx
