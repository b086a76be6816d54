// The HTTP layer of qev serve on cpp-httplib (serve_http.hpp): every use of
// cpp-httplib in the tool is in this file.
//
// The server accepts on one thread and serves each connection on a thread
// of a fixed pool, one per connection up to --max-connections, so that
// keep-alive clients never wait behind each other.
#include "serve_http.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "listen_backlog.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRejecters = 2;  // threads that answer connections over the limit
constexpr int kBacklog = 1024;    // connections waiting to be accepted

// Set on the threads that answer connections over the limit.
thread_local bool t_rejecting = false;
// When the request on this connection thread began (for the access line).
thread_local Clock::time_point t_started{};

// The server's task queue: one thread per connection up to the limit, so
// that keep-alive clients never wait behind each other; connections beyond
// it go to a few threads that answer each of their requests 503.
class ConnectionPool : public httplib::TaskQueue, public ConnectionCount {
public:
    explicit ConnectionPool(size_t limit) : limit_(limit) {
        for (size_t i = 0; i < limit; i++) threads_.emplace_back([this] { work(&queue_, false); });
        for (size_t i = 0; i < kRejecters; i++) threads_.emplace_back([this] { work(&rejected_, true); });
    }
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (busy_ + queue_.size() < limit_) {
                queue_.push_back(std::move(fn));
            } else {
                rejected_.push_back(std::move(fn));
            }
        }
        cv_.notify_all();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    size_t busy() override {
        std::lock_guard<std::mutex> lock(mu_);
        return busy_;
    }

private:
    void work(std::deque<std::function<void()>> *queue, bool rejecting) {
        t_rejecting = rejecting;
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return stopping_ || !queue->empty(); });
                if (queue->empty()) return;  // stopping, and every connection taken is served
                fn = std::move(queue->front());
                queue->pop_front();
                if (!rejecting) busy_++;
            }
            fn();
            if (!rejecting) {
                std::lock_guard<std::mutex> lock(mu_);
                busy_--;
            }
        }
    }

    const size_t limit_;
    std::mutex mu_;  // guards the queues, busy_ and stopping_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_, rejected_;
    size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

void put(httplib::Response &res, const ServeAnswer &answer) {
    res.status = answer.status;
    if (!answer.body.empty()) res.set_content(answer.body, answer.type);
}

// The message of a refusal that the server itself makes.
std::string refusal_message(const httplib::Request &req, const httplib::Response &res, size_t max_body) {
    switch (res.status) {
    case 404: return "no such path: POST / (JSON-RPC), GET /v1/count, /v1/stats, /healthz, /metrics";
    case 405: return "method not allowed";
    case 413:
        // cpp-httplib reads a form body only up to 8 KiB, whatever the
        // limit: curl's -d sends one unless told otherwise.
        return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0
                   ? "a form body is read up to 8192 bytes: send Content-Type: application/json"
                   : "the request body is over the limit of " + std::to_string(max_body) + " bytes";
    case 414: return "the request line is too long";
    default: return "HTTP status " + std::to_string(res.status);
    }
}

}  // namespace

struct HttpServer::Impl {
    Service &service;
    const ServeOptions &o;
    FILE *access;
    httplib::Server server;
    std::mutex access_mu;
    std::thread listener;

    Impl(Service &s, FILE *a) : service(s), o(s.options()), access(a) {
        limits();
        routes();
        refusals();
        server.set_logger([this](const httplib::Request &req, const httplib::Response &res) { log(req, res); });
    }

    void limits() {
        server.new_task_queue = [this] {
            auto *pool = new ConnectionPool(o.max_connections);
            service.set_connections(pool);
            return pool;
        };
        const time_t timeout_s = static_cast<time_t>(o.request_timeout);
        const time_t timeout_us = static_cast<time_t>((o.request_timeout - static_cast<double>(timeout_s)) * 1e6);
        server.set_read_timeout(timeout_s, timeout_us);
        server.set_write_timeout(timeout_s, timeout_us);
        server.set_keep_alive_max_count(1000000);
        server.set_payload_max_length(o.max_body);
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            // Accepted sockets inherit it: a small answer goes out at once.
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        });
        server.set_pre_routing_handler([this](const httplib::Request &, httplib::Response &res) {
            t_started = Clock::now();
            if (!t_rejecting) return httplib::Server::HandlerResponse::Unhandled;
            put(res, Service::refusal(false, 503,
                                      "too many connections: this server serves at most " +
                                          std::to_string(o.max_connections) + " at once"));
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        });
    }

    void routes() {
        using Req = const httplib::Request &;
        using Res = httplib::Response &;
        server.Post("/", [this](Req req, Res res) { put(res, service.rpc(req.body)); });
        server.Get("/v1/count", [this](Req req, Res res) {
            put(res,
                service.count(std::vector<std::pair<std::string, std::string>>(req.params.begin(), req.params.end())));
        });
        server.Get("/v1/stats", [this](Req, Res res) { put(res, service.stats()); });
        server.Get("/healthz", [this](Req, Res res) { put(res, service.health()); });
        server.Get("/metrics", [this](Req, Res res) { put(res, service.metrics_text()); });
    }

    void refusals() {
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([this](const httplib::Request &req, httplib::Response &res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                put(res, Service::refusal(req.method == "POST" && req.path == "/", res.status,
                                          refusal_message(req, res, o.max_body)));
                return httplib::Server::HandlerResponse::Handled;
            }));
    }

    void log(const httplib::Request &req, const httplib::Response &res) {
        service.metrics().request(res.status);
        if (access == nullptr) return;
        const double ms = t_started == Clock::time_point{}
                              ? -1
                              : std::chrono::duration<double, std::milli>(Clock::now() - t_started).count();
        t_started = Clock::time_point{};
        std::string target = req.path.substr(0, 512);
        if (!req.params.empty()) target += "?...";
        std::lock_guard<std::mutex> lock(access_mu);
        std::fprintf(access, "%s %s:%d \"%s %s %s\" %d %zu %.3fms\n", local_time("%Y-%m-%dT%H:%M:%S%z").c_str(),
                     req.remote_addr.c_str(), req.remote_port, req.method.c_str(), target.c_str(), req.version.c_str(),
                     res.status, res.body.size(), ms);
        std::fflush(access);
    }
};

HttpServer::HttpServer(Service &service, FILE *access) : impl_(new Impl(service, access)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string &host, int port) {
    httplib::Server &server = impl_->server;
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound >= 0) widen_listen_backlog(bound, kBacklog);
    return bound;
}

void HttpServer::start() {
    impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
}

void HttpServer::stop() {
    if (!impl_->listener.joinable()) return;
    impl_->server.stop();
    impl_->listener.join();
}

}  // namespace qevcli
