// Widening the accept queue of a cpp-httplib server.
//
// Debian's cpp-httplib (0.11) listens with a backlog of 5, compiled into the
// library.  Many clients that connect at once then overflow the queue, and
// the kernel drops their SYNs: each dropped client retries after 1 s, then
// 3 s, and its first request takes seconds.  Linux lets a second listen()
// on a listening socket change its backlog, so once the server is bound the
// socket is found by its local port and listened on again.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace qevcli {

// Gives the listening TCP socket of this process on 127.0.0.1-or-any `port`
// a backlog of `backlog`; false when no such socket is found.
inline bool widen_listen_backlog(int port, int backlog) {
    rlimit limit{};
    const int max_fd =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;
    for (int fd = 0; fd < max_fd; fd++) {
        int accepting = 0;
        socklen_t len = sizeof accepting;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) continue;
        sockaddr_storage addr{};
        socklen_t alen = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) continue;
        int bound = -1;
        if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
        if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
        if (bound == port) return listen(fd, backlog) == 0;
    }
    return false;
}

}  // namespace qevcli
