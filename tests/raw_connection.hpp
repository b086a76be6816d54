// A client of the tool's HTTP server on a raw socket, and the answers it
// reads, for the suites that send what no HTTP client library would: cut
// requests, endless bodies, idle connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace qevtest {

// One answer as the client read it.
struct RawAnswer {
    int status = 0;  // 0: none came
    std::string head;
    std::string body;
    std::string header(const std::string &name) const {
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        const size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// A client connection to 127.0.0.1 on a raw socket, for requests no HTTP
// client library would send: bytes of any shape, at any pace.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    bool ok() const { return ok_; }

    // Sends `head`, then `fill` again and again up to `total` bytes in all,
    // until the server answers or closes.  The bytes sent.
    size_t send(const std::string &head, const std::string &fill = "", size_t total = 0) {
        size_t sent = 0;
        std::string piece = head;
        while (!piece.empty()) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
            const ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
            piece.erase(0, static_cast<size_t>(n));
            if (piece.empty() && !fill.empty() && sent < total) piece = fill.substr(0, total - sent);
        }
        return sent;
    }

    // Reads one answer, waiting at most `within` for it; the answer to a
    // HEAD has no body, whatever its length says.
    RawAnswer read(std::chrono::milliseconds within = std::chrono::seconds(10), bool to_head = false) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        RawAnswer a;
        for (;;) {
            const size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                a.head = in_.substr(0, end + 2);
                const std::string length = a.header("Content-Length");
                const size_t body = to_head ? 0 : std::strtoull(length.c_str(), nullptr, 10);
                if (in_.size() >= end + 4 + body) {
                    a.status = std::atoi(a.head.c_str() + 9);
                    a.body = in_.substr(end + 4, body);
                    in_.erase(0, end + 4 + body);
                    return a;
                }
            }
            if (!fill(deadline)) return RawAnswer{};
        }
    }

    // True once the server has closed the connection, within `within`.
    bool closed(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (fill(deadline)) {}
        return eof_;
    }

private:
    // Reads what has come, waiting until `deadline`; false at the end of
    // the stream or the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (eof_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool ok_ = false;
    bool eof_ = false;
    std::string in_;
};

}  // namespace qevtest
