// The HTTP layer of qev serve: it accepts connections on 127.0.0.1 (or the
// --listen address), carries each request to the Service and its answer
// back, and keeps the limits that are HTTP's own: the request line, the
// header fields, the body (as sent and as decoded), the connections served
// at once (more are answered 503 by a loop that never waits on a client),
// the time a whole request may take to arrive and its answer to leave, and
// the time a connection may idle between requests (serve_http.cpp lists
// each bound).  Every request goes to the access log, when there is one,
// and into the metrics.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "serve_service.hpp"

namespace qevcli {

class HttpServer {
public:
    // `access` (may be null) receives one line per request.
    HttpServer(Service &service, FILE *access);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds `host`:`port` (port 0: any free port).  The port bound, or -1
    // with errno set.
    int bind(const std::string &host, int port);
    // Serves on a thread of its own until stop().
    void start();
    // Stops accepting; idle connections close at once, those with a request
    // under way finish it within a second, and every thread is joined
    // before it returns.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qevcli
