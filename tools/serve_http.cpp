// The HTTP layer of qev serve on Boost.Beast over Boost.Asio
// (serve_http.hpp): every use of Beast in the tool is in this file.
//
// Event loops of one thread each, none of which ever waits on a client.
// The front loop accepts; a connection within --max-connections is handed
// to the serving loop that has fewest connections (up to kMaxLoops of them,
// so up to that many connections have a thread each), one over the limit is
// answered 503 and closed by the front loop itself, so that a crowd of slow
// clients never delays the refusal.  A connection reads, answers and writes
// one request at a time, the answer computed on its loop's thread (a count
// is the library's lock-free query).  One loop per connection and thread
// rather than one loop run by many threads: those took turns at the loop's
// one queue and answered half as many requests.
//
// The bounds of a request, each answered with its status and a message:
//   request line        kRequestLine bytes                       414
//   header fields       kFieldBytes bytes, kFields lines         431
//   body                --max-body bytes, Content-Length or      413 (a length over it at once,
//                       chunked (counted as decoded)                  before any of the body is read)
//   Content-Encoding    none but identity: nothing is inflated   415
//   Transfer-Encoding   chunked only                             501
//   POST body length    Content-Length or chunked needed         411
//   two lengths, a length with chunking, one not a number        400
//   whole request       --timeout from its first byte to the last byte of its
//                       answer, over every read and write; then the connection
//                       is closed
//   idle keep-alive     --timeout between requests
// A refused request closes its connection after the answer: the rest of
// what the client sends is not read as a request.  Pipelined requests are
// answered in order.  Range and any other header but If-None-Match (which
// the page's files answer) are ignored.
#include "serve_http.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "serve_page.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr size_t kRequestLine = 8192;                                // bytes of the request line, without its CRLF
constexpr size_t kFieldBytes = 8192;                                 // bytes of the header fields, with their CRLFs
constexpr size_t kFields = 100;                                      // lines of header fields
constexpr size_t kHeaderLimit = kRequestLine + 2 + kFieldBytes + 2;  // what the parser holds at most
constexpr size_t kBufferMax = 64 * 1024;                             // a connection's read buffer
constexpr size_t kReadSize = 16 * 1024;                              // bytes asked of one read
constexpr size_t kMaxLoops = 64;                                     // serving loops at most (one thread each)
constexpr int kBacklog = 1024;                                       // connections waiting to be accepted
constexpr size_t kMaxRefusing = 1024;                                // connections over the limit being answered 503
constexpr auto kLinger = std::chrono::seconds(1);                    // reading what a refused client still sends
constexpr auto kStopGrace = std::chrono::seconds(1);                 // a request under way at stop() may take this long
constexpr size_t kLingerBytes = 1 << 20;                             // at most this is read and dropped after a refusal

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Percent-decoding of a query's name or value, '+' read as a space.
std::string decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && digit(s[i + 1]) >= 0 && digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(digit(s[i + 1]) * 16 + digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The name=value pairs of a query string, in order; a name without '='
// has an empty value.
std::vector<std::pair<std::string, std::string>> query_params(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> params;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        params.emplace_back(decoded(pair.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1)));
    }
    return params;
}

// The refusal of a request that the parser or the bounds turned away.
struct Refusal {
    int status;
    std::string message;
};

class Connection;

// What the connections share with the server.
struct Core : public ConnectionCount {
    Service &service;
    const ServeOptions &o;
    FILE *access;
    std::mutex access_mu;

    net::io_context front{1};  // accepting, and answering 503
    // The connections within the limit: loops of one thread each, a new
    // connection on the one that serves fewest.
    std::vector<std::unique_ptr<net::io_context>> serving;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> serving_work;
    std::unique_ptr<std::atomic<size_t>[]> loop_connections;
    net::executor_work_guard<net::io_context::executor_type> front_work{front.get_executor()};
    tcp::acceptor acceptor{front};
    net::steady_timer accept_pause{front};
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    size_t refusing = 0;  // front loop only

    std::mutex connections_mu;  // guards connections
    std::map<uint64_t, std::weak_ptr<Connection>> connections;
    uint64_t next_id = 0;  // front loop only
    std::atomic<size_t> served{0};

    Core(Service &s, FILE *a) : service(s), o(s.options()), access(a) {}

    size_t busy() override { return served.load(std::memory_order_relaxed); }

    void accept();
    // An accepted connection: served, or refused when the limit is reached.
    void take(tcp::socket socket);
    void refuse_over_limit(tcp::socket socket);
    void log_line(const std::string &remote, int port, const std::string &method, const std::string &target,
                  unsigned version, int status, size_t bytes, double ms);
};

std::string version_text(unsigned version) {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// The message of a status that the HTTP layer answers itself.
std::string status_message(int status, size_t max_body) {
    switch (status) {
    case 404:
        return "no such path: POST / (JSON-RPC), GET / (the page), /v1/count, /v1/series, /v1/stats, /v1/status, "
               "/healthz, /metrics";
    case 405: return "method not allowed";
    case 413: return "the request body is over the limit of " + std::to_string(max_body) + " bytes";
    case 414: return "the request line is too long";
    default: return "HTTP status " + std::to_string(status);
    }
}

// One connection within the limit.  Every member is used on its loop's thread only.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Core &server, tcp::socket socket, uint64_t id, size_t loop)
        : server_(server),
          stream_(std::move(socket)),
          stop_timer_(stream_.get_executor()),
          buffer_(kBufferMax),
          id_(id),
          loop_(loop) {
        error_code ec;
        const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            remote_ = remote.address().to_string();
            remote_port_ = remote.port();
        }
        stream_.socket().set_option(tcp::no_delay(true), ec);
        server_.served.fetch_add(1, std::memory_order_relaxed);
        server_.loop_connections[loop_].fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() {
        std::lock_guard<std::mutex> lock(server_.connections_mu);
        server_.connections.erase(id_);
        server_.served.fetch_sub(1, std::memory_order_relaxed);
        server_.loop_connections[loop_].fetch_sub(1, std::memory_order_relaxed);
    }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->next_request(); });
    }

    // The server stops: a connection between requests closes now, one with
    // a request under way has kStopGrace more (or less, as its own deadline
    // says) to finish it.  A deadline set on the stream holds for the
    // operations started after it, so the grace is a timer of its own.
    void stop() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->state_ == State::idle) return self->stream_.cancel();
            if (self->state_ == State::closing) return;
            self->stop_timer_.expires_after(kStopGrace);
            self->stop_timer_.async_wait([self](error_code ec) {
                if (!ec) self->close();
            });
        });
    }

private:
    enum class State { idle, reading, answering, closing };

    // Waits for the first byte of the next request, at most --timeout.
    void next_request() {
        if (server_.stopping.load()) return close();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        parser_->body_limit(server_.o.max_body);
        if (buffer_.size() > 0) return begin_request();  // pipelined behind the last one
        state_ = State::idle;
        stream_.expires_after(seconds(server_.o.request_timeout));
        const size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
        stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](error_code ec, size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->begin_request();
        });
    }

    // The request's time runs from its first byte to the end of its answer.
    void begin_request() {
        state_ = State::reading;
        started_ = Clock::now();
        deadline_ = started_ + seconds(server_.o.request_timeout);
        if (server_.stopping.load()) deadline_ = std::min(deadline_, started_ + kStopGrace);
        stream_.expires_at(deadline_);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        if (ec) return failed(ec);
        if (std::optional<Refusal> r = header_refusal()) return refuse(r->status, r->message);
        const http::request<http::string_body> &req = parser_->get();
        const auto expect = req.find(http::field::expect);
        if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
            continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            return http::async_write(stream_, *continue_, [self = shared_from_this()](error_code ec2, size_t) {
                if (ec2) return self->close();
                self->read_body();
            });
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, size_t) { self->on_request(ec); });
    }

    // What the header alone already refuses.
    std::optional<Refusal> header_refusal() const {
        const http::request<http::string_body> &req = parser_->get();
        const size_t line = req.method_string().size() + 1 + req.target().size() + 1 + 8;
        if (line > kRequestLine) return Refusal{414, status_message(414, 0)};
        size_t fields = 0, bytes = 0;
        for (const auto &f : req) {
            fields++;
            bytes += f.name_string().size() + 2 + f.value().size() + 2;
        }
        if (fields > kFields || bytes > kFieldBytes) return fields_refusal();
        const auto coding = req.find(http::field::content_encoding);
        if (coding != req.end() && !beast::iequals(coding->value(), "identity"))
            return Refusal{415, "Content-Encoding '" + std::string(coding->value().substr(0, 64)) +
                                    "' is not accepted: send the body as it is"};
        const auto transfer = req.find(http::field::transfer_encoding);
        if (transfer != req.end() && !(parser_->chunked() && beast::iequals(transfer->value(), "chunked")))
            return Refusal{501, "Transfer-Encoding '" + std::string(transfer->value().substr(0, 64)) +
                                    "' is not supported: send chunked or a Content-Length"};
        if (req.method() == http::verb::post && !parser_->chunked() && !parser_->content_length())
            return Refusal{411, "a POST needs a Content-Length or chunked Transfer-Encoding"};
        return std::nullopt;
    }

    static Refusal fields_refusal() {
        return Refusal{431, "the header fields are over the limit of " + std::to_string(kFields) + " lines and " +
                                std::to_string(kFieldBytes) + " bytes"};
    }

    // A request that failed to arrive: timed out or cut off (closed
    // without a word), or refused by the parser (answered).
    void failed(error_code ec) {
        if (ec == beast::error::timeout || ec == net::error::operation_aborted || ec == net::error::eof ||
            ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == net::error::connection_reset || ec == net::error::broken_pipe)
            return close();
        if (ec == http::error::body_limit) return refuse(413, status_message(413, server_.o.max_body));
        if (ec == http::error::header_limit) {
            // The request line, once whole, has been taken by the parser
            // (its target is set): the fields are then what is too long.
            if (parser_->get().target().empty()) return refuse(414, status_message(414, 0));
            const Refusal r = fields_refusal();
            return refuse(r.status, r.message);
        }
        if (ec == http::error::multiple_content_length) return refuse(400, "two different Content-Length headers");
        if (ec == http::error::bad_content_length)
            return refuse(400, "the Content-Length is not a length, or is sent with Transfer-Encoding");
        if (ec == http::error::bad_transfer_encoding)
            return refuse(400, "Transfer-Encoding twice, or with a Content-Length");
        if (ec == http::error::buffer_overflow) return refuse(400, "a chunk header is too long");
        return refuse(400, "not an HTTP request: " + ec.message());
    }

    void on_request(error_code ec) {
        if (ec) return failed(ec);
        state_ = State::answering;
        const http::request<http::string_body> &req = parser_->get();
        const ServeAnswer answer = route(req);
        send(answer, req.keep_alive() && !server_.stopping.load());
    }

    ServeAnswer route(const http::request<http::string_body> &req) {
        Service &service = server_.service;
        const std::string_view target(req.target().data(), req.target().size());
        const size_t q = target.find('?');
        const std::string path = decoded(target.substr(0, q));
        const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
        const http::verb method = req.method();
        const bool get = method == http::verb::get || method == http::verb::head;
        if (path == "/" && method == http::verb::post) return service.rpc(req.body());
        if (path == "/" || path.rfind("/web/", 0) == 0) {
            if (!get) return Service::refusal(false, 405, status_message(405, 0));
            const auto tags = req.find(http::field::if_none_match);
            const std::string_view if_none_match =
                tags == req.end() ? std::string_view{} : std::string_view(tags->value().data(), tags->value().size());
            if (std::optional<ServeAnswer> file = page_file(path, if_none_match)) return std::move(*file);
            return Service::refusal(false, 404, status_message(404, 0));
        }
        if (path == "/v1/count") {
            if (get) return service.count(query_params(query));
        } else if (path == "/v1/series") {
            if (get) return service.series(query_params(query));
        } else if (path == "/v1/stats") {
            if (get) return service.stats();
        } else if (path == "/v1/status") {
            if (get) return service.status();
        } else if (path == "/healthz") {
            if (get) return service.health();
        } else if (path == "/metrics") {
            if (get) return service.metrics_text();
        } else {
            return Service::refusal(false, 404, status_message(404, 0));
        }
        return Service::refusal(false, 405, status_message(405, 0));
    }

    // Answers and closes: what follows the request on this connection is
    // not one the server can find.
    void refuse(int status, const std::string &message) {
        const http::request<http::string_body> &req = parser_->get();
        const bool rpc = req.method() == http::verb::post && req.target() == "/";
        send(Service::refusal(rpc, status, message), false);
    }

    void send(const ServeAnswer &answer, bool keep_alive) {
        state_ = State::answering;
        const int status = answer.status;
        const std::string &body = answer.body;
        const http::request<http::string_body> &req = parser_->get();
        const unsigned version = req.version() == 10 ? 10 : 11;
        response_.emplace(static_cast<http::status>(status), version);
        if (!body.empty()) response_->set(http::field::content_type, answer.type);
        for (const auto &[name, value] : answer.headers) response_->set(name, value);
        response_->keep_alive(keep_alive);
        if (status == 204 || status == 304) {
            // No body and no length: a 304's length would have to be the
            // 200's, and a 204 has none.
        } else if (req.method() == http::verb::head) {
            response_->content_length(body.size());  // what a GET would carry, without it
        } else {
            response_->body() = body;
            response_->prepare_payload();
        }
        server_.service.metrics().request(status);
        if (server_.access != nullptr) {
            std::string target(req.target().substr(0, std::min<size_t>(req.target().find('?'), 512)));
            if (req.target().find('?') != beast::string_view::npos) target += "?...";
            const std::string method = req.method_string().empty() ? "-" : std::string(req.method_string());
            if (target.empty()) target = "-";
            server_.log_line(remote_, remote_port_, method, target, version, status, body.size(),
                             std::chrono::duration<double, std::milli>(Clock::now() - started_).count());
        }
        http::async_write(stream_, *response_, [self = shared_from_this(), keep_alive](error_code ec, size_t) {
            self->response_.reset();
            if (ec) return self->close();
            if (!keep_alive) return self->linger();
            self->next_request();
        });
    }

    // After the last answer: no more is sent, and what the client still
    // sends is read and dropped for a moment, so that the answer is not cut
    // short by a reset from unread data.
    void linger() {
        state_ = State::closing;
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        stream_.expires_after(kLinger);
        drain(0);
    }
    void drain(size_t dropped) {
        buffer_.clear();
        const size_t room = std::min(kReadSize, buffer_.max_size());
        stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), dropped](error_code ec, size_t n) {
            if (ec || dropped + n > kLingerBytes) return self->close();
            self->drain(dropped + n);
        });
    }

    void close() {
        state_ = State::closing;
        error_code ec;
        stream_.socket().close(ec);
        stop_timer_.cancel();
    }

    Core &server_;
    beast::tcp_stream stream_;
    net::steady_timer stop_timer_;
    beast::flat_buffer buffer_;
    const uint64_t id_;
    const size_t loop_;  // the serving loop it is on
    std::string remote_;
    int remote_port_ = 0;
    State state_ = State::idle;
    Clock::time_point started_{}, deadline_{};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::shared_ptr<http::response<http::empty_body>> continue_;
};

// One connection over the limit, on the front loop: 503 is written at once
// (a small answer that the socket's buffer takes whole), then what the
// client sends is dropped for a moment.  Nothing here waits on the client.
class Refused : public std::enable_shared_from_this<Refused> {
public:
    Refused(tcp::socket socket, std::string answer, size_t *count)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), answer_(std::move(answer)), count_(count) {
        ++*count_;
    }
    ~Refused() { --*count_; }

    void start() {
        timer_.expires_after(kLinger);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->socket_.close(ec);
        });
        net::async_write(socket_, net::buffer(answer_), [self = shared_from_this()](error_code ec, size_t) {
            if (ec) return self->finish();
            self->socket_.shutdown(tcp::socket::shutdown_send, ec);
            self->drain();
        });
    }

private:
    void drain() {
        socket_.async_read_some(net::buffer(buf_), [self = shared_from_this()](error_code ec, size_t) {
            if (ec) return self->finish();
            self->drain();
        });
    }
    void finish() {
        error_code ec;
        timer_.cancel();
        socket_.close(ec);
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    std::string answer_;
    size_t *count_;
    char buf_[4096];
};

void Core::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or memory, say: try again shortly rather
            // than spin.
            accept_pause.expires_after(std::chrono::milliseconds(50));
            accept_pause.async_wait([this](error_code) { accept(); });
            return;
        }
        try {
            take(std::move(socket));
        } catch (...) {  // memory: this connection is dropped, the next accepted
        }
        accept();
    });
}

void Core::take(tcp::socket socket) {
    if (served.load(std::memory_order_relaxed) >= o.max_connections) return refuse_over_limit(std::move(socket));
    // The descriptor moves to the serving loop with fewest connections.
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : socket.release(ec);
    if (ec) return;
    size_t loop = 0;
    for (size_t i = 1; i < serving.size(); i++) {
        if (loop_connections[i].load(std::memory_order_relaxed) <
            loop_connections[loop].load(std::memory_order_relaxed))
            loop = i;
    }
    tcp::socket moved(*serving[loop]);
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    const uint64_t id = next_id++;
    // Made outside the lock: its end takes the lock.
    const std::shared_ptr<Connection> c = std::make_shared<Connection>(*this, std::move(moved), id, loop);
    {
        std::lock_guard<std::mutex> lock(connections_mu);
        connections.emplace(id, c);
    }
    c->start();
}

void Core::refuse_over_limit(tcp::socket socket) {
    const std::string message =
        "too many connections: this server serves at most " + std::to_string(o.max_connections) + " at once";
    service.metrics().request(503);
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const ServeAnswer answer = Service::refusal(false, 503, message);
    if (access != nullptr && !ec)
        log_line(remote.address().to_string(), remote.port(), "-", "-", 11, 503, answer.body.size(), 0);
    if (refusing >= kMaxRefusing) return;  // closed at once: the socket goes out of scope
    std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + std::string(answer.type) +
                       "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                       answer.body;
    std::make_shared<Refused>(std::move(socket), std::move(text), &refusing)->start();
}

void Core::log_line(const std::string &remote, int port, const std::string &method, const std::string &target,
                    unsigned version, int status, size_t bytes, double ms) {
    std::lock_guard<std::mutex> lock(access_mu);
    std::fprintf(access, "%s %s:%d \"%s %s %s\" %d %zu %.3fms\n", local_time("%Y-%m-%dT%H:%M:%S%z").c_str(),
                 remote.c_str(), port, method.c_str(), target.c_str(), version_text(version).c_str(), status, bytes,
                 ms);
    std::fflush(access);
}

// Runs a loop until it has no more work.  A handler that fails (out of
// memory) ends only its own connection, whose handlers it held.
void run_loop(net::io_context &loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {}
    }
}

}  // namespace

struct HttpServer::Impl : Core {
    using Core::Core;
};

HttpServer::HttpServer(Service &service, FILE *access) : impl_(new Impl(service, access)) {
    service.set_connections(impl_.get());
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string &host, int port) {
    Impl &s = *impl_;
    error_code ec;
    net::ip::address address = net::ip::make_address(host, ec);
    if (ec) {
        tcp::resolver resolver(s.front);
        const auto found = resolver.resolve(host, std::to_string(port), ec);
        if (ec || found.empty()) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        address = found.begin()->endpoint().address();
    }
    const tcp::endpoint at(address, static_cast<unsigned short>(port));
    s.acceptor.open(at.protocol(), ec);
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(at, ec);
    if (!ec) s.acceptor.listen(kBacklog, ec);
    if (ec) {
        error_code ignored;
        s.acceptor.close(ignored);
        errno = ec.value();
        return -1;
    }
    return s.acceptor.local_endpoint(ec).port();
}

void HttpServer::start() {
    Impl &s = *impl_;
    const size_t n = std::min<size_t>(kMaxLoops, std::max<size_t>(s.o.max_connections, 1));
    s.loop_connections = std::make_unique<std::atomic<size_t>[]>(n);
    for (size_t i = 0; i < n; i++) {
        s.serving.push_back(std::make_unique<net::io_context>(1));
        s.serving_work.push_back(net::make_work_guard(*s.serving.back()));
    }
    for (size_t i = 0; i < n; i++) s.threads.emplace_back([&s, i] { run_loop(*s.serving[i]); });
    s.accept();
    s.threads.emplace_back([&s] { run_loop(s.front); });
}

void HttpServer::stop() {
    Impl &s = *impl_;
    if (s.threads.empty() || s.stopping.exchange(true)) return;
    net::post(s.front, [&s] {
        error_code ec;
        s.acceptor.close(ec);
        s.accept_pause.cancel();
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock(s.connections_mu);
        for (auto &[id, weak] : s.connections) {
            if (std::shared_ptr<Connection> c = weak.lock()) open.push_back(std::move(c));
        }
    }
    // Outside the lock: the last reference may go here, and a connection's
    // end takes the lock.
    for (const std::shared_ptr<Connection> &c : open) c->stop();
    open.clear();
    // Each loop ends once its last connection is done.
    s.front_work.reset();
    s.serving_work.clear();
    for (std::thread &t : s.threads) t.join();
    s.threads.clear();
}

}  // namespace qevcli
