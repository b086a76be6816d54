// `qev serve`: follow the chain like qev sync --follow and answer counts over
// HTTP to any number of clients.
//
// Threads: the main thread owns the store, takes SIGINT and SIGTERM (blocked
// everywhere else) and samples the indexing rate once a second; a poller
// hands the fetcher the node's height; the library's fetcher inserts; the
// HTTP server (cpp-httplib) accepts on one thread and serves each connection
// on a thread of a fixed pool.  Counting is the library's lock-free query,
// so connections never wait for each other or for the fetcher.
//
// The newest block a count may cover is the fetcher's position (every block
// below it is inserted before it moves) or the store's blocks count,
// whichever is higher; a request's "latest" is read once, so one answer
// always counts one fixed range, which it reports.
//
// Limits, each refused with a message that names it: the body size, the
// entries of one filter, the calls of a batch, the connections served at
// once (more are answered 503 by a small pool of their own), and the time
// of a request (socket timeouts while reading and writing; a batch checks
// its deadline between calls, since a count in the library cannot be cut
// short).
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "count_filter.hpp"
#include "json.hpp"
#include "listen_backlog.hpp"
#include "poller.hpp"
#include "commands.hpp"
#include "exit_status.hpp"
#include "library_output.hpp"
#include "stats.hpp"
#include "store.hpp"
#include "values.hpp"
#include "serve_metrics.hpp"
#include "stop_signals.hpp"

namespace qevcli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFailingAfter = 3;  // failures in a row that make /healthz answer 503
constexpr size_t kRejecters = 2;       // threads that answer connections over the limit
constexpr int kBacklog = 1024;         // connections waiting to be accepted

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerBusy = -32000;  // a limit of this server, not a fault of the call

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::string now_text() { return local_time("%Y-%m-%dT%H:%M:%S%z"); }

// Set on the threads that answer connections over the limit.
thread_local bool t_rejecting = false;
// When the request on this connection thread began (for the access line).
thread_local Clock::time_point t_started{};

// The server's task queue: one thread per connection up to the limit, so
// that keep-alive clients never wait behind each other; connections beyond
// it go to a few threads that answer each of their requests 503.
class ConnectionPool : public httplib::TaskQueue {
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
    size_t busy() {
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

// Everything a request handler reads.
class Service {
public:
    Service(const ServeOptions &o, qev_t *store, HeightPoller &poller, uint64_t chain_id)
        : o_(o), store_(store), poller_(poller), chain_id_(chain_id) {}

    ServeMetrics &metrics() { return metrics_; }
    void set_pool(ConnectionPool *pool) { pool_.store(pool); }
    void set_rate(double logs_per_s) { rate_.store(logs_per_s); }

    Heads heads() const {
        Heads h;
        h.indexed_end = indexed_end();
        h.finalized = poller_.finalized();
        h.safe = poller_.safe();
        return h;
    }

    // One past the newest block every count may cover.
    uint64_t indexed_end() const {
        qev_fetcher_state_t s;
        qev_fetcher_state(store_, &s);
        uint64_t blocks = 0;
        qev_blocks_count(store_, &blocks);
        return std::max(s.next, blocks);
    }

    bool failing(std::string *why) const {
        qev_fetcher_state_t s;
        qev_fetcher_state(store_, &s);
        if (s.failures >= kFailingAfter) {
            *why = "the fetcher failed " + std::to_string(s.failures) + " poll cycles in a row" +
                   (s.last_failure[0] != '\0' ? std::string(" (last: ") + s.last_failure + ")" : "");
            return true;
        }
        if (poller_.failures() >= kFailingAfter) {
            *why = "the node's height could not be read " + std::to_string(poller_.failures()) +
                   " times in a row (last: " + poller_.last_error() + ")";
            return true;
        }
        return false;
    }

    ServeGauges gauges() const {
        ServeGauges g;
        qev_fetcher_state_t s;
        qev_fetcher_state(store_, &s);
        const uint64_t end = indexed_end();
        g.indexed = end > 0;
        g.indexed_block = end > 0 ? end - 1 : 0;
        g.node_height = poller_.node_height();
        qev_logs_count(store_, &g.logs);
        g.logs_per_second = rate_.load();
        g.fetcher_failed_cycles = s.failed_cycles;
        g.fetcher_failures_in_a_row = s.failures;
        g.height_poll_failures = poller_.failures();
        ConnectionPool *pool = pool_.load();
        g.connections = pool != nullptr ? pool->busy() : 0;
        return g;
    }

    // Runs a filter and keeps its time in the metrics.
    bool count(const CountFilter &filter, CountResult *result, FilterError *error) {
        if (!run_filter(store_, heads(), filter, result, error)) return false;
        if (result->counted) metrics_.query(result->elapsed_ms / 1000.0);
        return true;
    }

    // ---- JSON-RPC.

    // The answer to one call (appended to *out), or nothing for a
    // notification.
    void call(const Json &request, Clock::time_point deadline, std::string *out) {
        if (request.kind != Json::kObject) {
            error_reply(out, nullptr, kInvalidRequest, "a call must be an object");
            return;
        }
        const Json *id = request.member("id");
        if (id != nullptr && id->kind != Json::kString && id->kind != Json::kNumber && id->kind != Json::kNull) {
            error_reply(out, nullptr, kInvalidRequest, "id must be a string, a number or null");
            return;
        }
        const Json *version = request.member("jsonrpc");
        if (version == nullptr || version->kind != Json::kString || version->text != "2.0") {
            error_reply(out, id, kInvalidRequest, "jsonrpc must be \"2.0\"");
            return;
        }
        const Json *method = request.member("method");
        if (method == nullptr || method->kind != Json::kString) {
            error_reply(out, id, kInvalidRequest, "method must be a string");
            return;
        }
        const Json *params = request.member("params");
        if (params != nullptr && params->kind != Json::kArray && params->kind != Json::kObject) {
            error_reply(out, id, kInvalidRequest, "params must be an array or an object");
            return;
        }
        if (id == nullptr) return;  // a notification: nothing to answer, and counting changes nothing
        if (Clock::now() > deadline) {
            error_reply(
                out, id, kServerBusy,
                "the request's time limit of " + seconds_text(o_.request_timeout) + " s passed before this call");
            return;
        }
        const std::string &name = method->text;
        const size_t nparams = params == nullptr ? 0 : params->values.size();
        if (name == "qev_countLogs") {
            if (params == nullptr || params->kind != Json::kArray || nparams != 1) {
                error_reply(out, id, kInvalidParams, "params: must be [filter], one filter object");
                return;
            }
            CountFilter filter;
            FilterError error;
            CountResult result;
            if (!filter_from_json(params->values[0], o_.max_entries, &filter, &error) ||
                !count(filter, &result, &error)) {
                error_reply(out, id, kInvalidParams, "invalid params: " + error.text());
                return;
            }
            if (result.status != QEV_OK && result.status != QEV_ERR_LIMIT) {
                error_reply(out, id, kInternalError, std::string("the count failed: ") + qev_strerror(result.status));
                return;
            }
            result_reply(out, *id,
                         boost::json::object{
                             {"count", hex(static_cast<uint64_t>(result.count))},
                             {"partial", result.status == QEV_ERR_LIMIT},
                             {"fromBlock", result.counted ? boost::json::value(hex(result.from)) : nullptr},
                             {"toBlock", result.counted ? boost::json::value(hex(result.to)) : nullptr},
                         });
            return;
        }
        const bool known = name == "qev_status" || name == "eth_chainId" || name == "eth_blockNumber";
        if (!known) {
            std::string shown = name.substr(0, 64);
            error_reply(out, id, kMethodNotFound,
                        "method '" + shown + "' not found (qev_countLogs, qev_status, eth_chainId, eth_blockNumber)");
            return;
        }
        if (nparams != 0) {
            error_reply(out, id, kInvalidParams, "params: " + name + " takes none");
            return;
        }
        if (name == "eth_chainId") {
            result_reply(out, *id, boost::json::value(hex(chain_id_)));
        } else if (name == "eth_blockNumber") {
            const uint64_t end = indexed_end();
            result_reply(out, *id, boost::json::value(hex(end > 0 ? end - 1 : 0)));
        } else {
            result_reply(out, *id, status_json());
        }
    }

    // The fetcher's state and the store's counters.
    boost::json::value status_json() const {
        qev_fetcher_state_t s;
        qev_fetcher_state(store_, &s);
        const uint64_t end = indexed_end();
        uint64_t blocks = 0, logs = 0;
        qev_blocks_count(store_, &blocks);
        qev_logs_count(store_, &logs);
        const boost::json::object fetcher{
            {"running", s.running},
            {"next", hex(s.next)},
            {"height", hex(s.height)},
            {"caughtUp", s.caught_up},
            {"rangeSize", s.range_size},
            {"maxInFlight", s.max_in_flight},
            {"logsDelivered", hex(s.logs_delivered)},
            {"blocksDelivered", hex(s.blocks_delivered)},
            {"failures", s.failures},
            {"failedCycles", s.failed_cycles},
            {"lastFailure", s.last_failure},
        };
        return boost::json::object{
            {"indexedBlock", end > 0 ? boost::json::value(hex(end - 1)) : nullptr},
            {"nodeHeight", hex(poller_.node_height())},
            {"blocks", hex(blocks)},
            {"logs", hex(logs)},
            {"heightPollFailures", poller_.failures()},
            {"fetcher", fetcher},
        };
    }

    // A JSON-RPC answer: the id goes back as it came, or null.
    static void error_reply(std::string *out, const Json *id, int code, const std::string &message) {
        *out += "{\"jsonrpc\":\"2.0\",\"id\":" + (id != nullptr ? json_text(*id) : std::string("null")) +
                ",\"error\":" + json_text(boost::json::object{{"code", code}, {"message", message}}) + "}";
    }
    static void result_reply(std::string *out, const Json &id, const boost::json::value &result) {
        *out += "{\"jsonrpc\":\"2.0\",\"id\":" + json_text(id) + ",\"result\":" + json_text(result) + "}";
    }
    static std::string seconds_text(double s) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", s);
        return buf;
    }

    const ServeOptions &options() const { return o_; }
    qev_t *store() const { return store_; }

private:
    const ServeOptions &o_;
    qev_t *store_;
    HeightPoller &poller_;
    const uint64_t chain_id_;
    ServeMetrics metrics_;
    // Set by the listening thread when the server makes its pool, before
    // the first connection; read by request threads.
    std::atomic<ConnectionPool *> pool_{nullptr};
    std::atomic<double> rate_{0};  // written by the main thread once a second
};

void json_error(httplib::Response &res, int status, const std::string &message) {
    res.status = status;
    res.set_content(json_text(boost::json::object{{"error", message}}) + "\n", "application/json");
}

// POST /: one call or a batch.
void handle_rpc(Service &service, const httplib::Request &req, httplib::Response &res) {
    const ServeOptions &o = service.options();
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.request_timeout));
    Json root;
    std::string out;
    if (!parse_json(req.body.data(), req.body.size(), &root)) {
        Service::error_reply(&out, nullptr, kParseError, "parse error: the body is not valid JSON");
    } else if (root.kind == Json::kArray) {
        if (root.values.empty()) {
            Service::error_reply(&out, nullptr, kInvalidRequest, "an empty batch");
        } else if (root.values.size() > o.max_batch) {
            Service::error_reply(&out, nullptr, kInvalidRequest,
                                 "a batch of " + std::to_string(root.values.size()) + " calls is over the limit of " +
                                     std::to_string(o.max_batch));
        } else {
            std::string items;
            for (const Json &call : root.values) {
                const size_t before = items.size();
                if (!items.empty()) items.push_back(',');
                const size_t start = items.size();
                service.call(call, deadline, &items);
                if (items.size() == start) items.resize(before);  // a notification
            }
            if (!items.empty()) out = "[" + items + "]";
        }
    } else {
        service.call(root, deadline, &out);
    }
    if (out.empty()) {
        res.status = 204;  // notifications only
        return;
    }
    out.push_back('\n');
    res.set_content(out, "application/json");
}

// GET /v1/count.
void handle_count(Service &service, const httplib::Request &req, httplib::Response &res) {
    std::vector<std::pair<std::string, std::string>> params(req.params.begin(), req.params.end());
    CountFilter filter;
    FilterError error;
    CountResult result;
    if (!filter_from_query(params, service.options().max_entries, &filter, &error)) {
        json_error(res, 400, error.text());
        return;
    }
    if (filter.from.number > filter.to.number && filter.to.kind == BlockRef::kNumber) {
        json_error(
            res, 400,
            "from: block " + std::to_string(filter.from.number) + " is above to " + std::to_string(filter.to.number));
        return;
    }
    if (!service.count(filter, &result, &error)) {
        json_error(res, 400, error.text());
        return;
    }
    if (result.status == QEV_ERR_QUERY_TOO_LARGE) {
        json_error(res, 400, "too many filters: a query holds at most 4 MiB of them");
        return;
    }
    if (result.status != QEV_OK && result.status != QEV_ERR_LIMIT) {
        json_error(res, 500, std::string("the count failed: ") + qev_strerror(result.status));
        return;
    }
    const boost::json::object body{
        {"count", result.count},
        {"from", result.counted ? boost::json::value(result.from) : nullptr},
        {"to", result.counted ? boost::json::value(result.to) : nullptr},
        {"partial", result.status == QEV_ERR_LIMIT},
        {"elapsed_ms", result.elapsed_ms},
    };
    // The time with three decimals, as the counts of this server have
    // always reported it.
    res.set_content(json_text(body, 3) + "\n", "application/json");
}

// GET /v1/stats: what qev stats --json prints.
void handle_stats(Service &service, httplib::Response &res) {
    std::string why;
    std::string body;
    if (!stats_json(service.store(), service.options().datadir, &body, &why)) {
        json_error(res, 500, why);
        return;
    }
    res.set_content(body + "\n", "application/json");
}

void handle_health(Service &service, httplib::Response &res) {
    std::string why;
    if (service.failing(&why)) {
        res.status = 503;
        res.set_content(json_text(boost::json::object{{"status", "failing"}, {"reason", why}}) + "\n",
                        "application/json");
        return;
    }
    res.set_content("{\"status\":\"ok\"}\n", "application/json");
}

bool parse_listen(const std::string &text, std::string *host, int *port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::optional<uint64_t> p = parse_block(text.substr(colon + 1));
    if (!p || *p > 65535 || text.compare(colon + 1, 2, "0x") == 0) return false;
    *host = text.substr(0, colon);
    *port = static_cast<int>(*p);
    return true;
}

}  // namespace

int run_serve(const ServeOptions &o) {
    const sigset_t signals = block_stop_signals();

    const std::string shown_url = redact_url(o.rpc);
    if (!http_url_option("serve", "--rpc", o.rpc)) return kExitUsage;
    std::string host;
    int port = 0;
    if (!parse_listen(o.listen, &host, &port)) {
        std::fprintf(stderr, "qev serve: --listen: '%s' is not HOST:PORT (for example 127.0.0.1:8547)\n",
                     o.listen.c_str());
        return kExitUsage;
    }
    if (!make_datadir("serve", o.datadir)) return kExitFailure;
    const std::string log_path = o.log.empty() ? o.datadir + "/qev.log" : o.log;
    FILE *log = std::fopen(log_path.c_str(), "a");
    if (log == nullptr) {
        std::fprintf(stderr, "qev serve: cannot open the log file %s: %s\n", log_path.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> log_owner(log, std::fclose);
    FILE *access = nullptr;
    std::unique_ptr<FILE, int (*)(FILE *)> access_owner(nullptr, std::fclose);
    if (o.access_log == "-") {
        access = stderr;
    } else if (!o.access_log.empty()) {
        access = std::fopen(o.access_log.c_str(), "a");
        if (access == nullptr) {
            std::fprintf(stderr, "qev serve: cannot open the access log %s: %s\n", o.access_log.c_str(),
                         std::strerror(errno));
            return kExitFailure;
        }
        access_owner.reset(access);
    }

    // The node first: one that cannot be reached ends the command before the
    // store is touched.
    std::string why;
    std::optional<uint64_t> start_height, chain_id;
    {
        RpcClient rpc(o.rpc);
        start_height = rpc.height(o.finalized, &why);
        if (start_height) chain_id = rpc.chain_id(&why);
    }
    if (!start_height || !chain_id) {
        std::fprintf(stderr, "qev serve: cannot read the %s of %s: %s\n", start_height ? "chain id" : "height",
                     shown_url.c_str(), why.c_str());
        return kExitFailure;
    }
    std::fprintf(log, "# qev serve %s: node %s\n", now_text().c_str(), shown_url.c_str());
    std::fflush(log);

    LibraryOutput lib;
    const FinishAtEnd reader_ends{lib};
    auto echo = [&](const LibraryLine &line) {
        if (o.verbose) std::fprintf(stderr, "%s\n", line.raw.c_str());
    };
    Store store;
    if (!open_store("serve", o.datadir, true, lib, &store, log, echo)) return kExitFailure;
    uint64_t first_block = 0;
    if (std::string why; !store.start_at(o.from, &first_block, &why)) {
        std::fprintf(stderr, "qev serve: %s\n", why.c_str());
        return kExitFailure;
    }
    // The node must serve the store's chain before anything of it is served
    // or inserted.
    if (qev_check_chain(store.get(), o.rpc.c_str()) != QEV_OK) {
        const std::vector<std::string> errors = lib.recent_errors();
        std::fprintf(stderr, "qev serve: %s\n",
                     errors.empty() ? "the node's chain cannot be checked" : errors.back().c_str());
        return kExitFailure;
    }

    HeightPoller poller({o.rpc, o.finalized, o.confirmations, o.interval, std::nullopt, true}, store.get(),
                        [&](uint64_t n, const std::string &failure) {
                            std::fprintf(stderr, "qev serve: cannot read the height of %s: %s (%" PRIu64 " in a row)\n",
                                         shown_url.c_str(), failure.c_str(), n);
                        });
    Service service(o, store.get(), poller, *chain_id);
    httplib::Server server;
    server.new_task_queue = [&] {
        auto *pool = new ConnectionPool(o.max_connections);
        service.set_pool(pool);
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
    server.set_pre_routing_handler([&](const httplib::Request &, httplib::Response &res) {
        t_started = Clock::now();
        if (!t_rejecting) return httplib::Server::HandlerResponse::Unhandled;
        json_error(
            res, 503,
            "too many connections: this server serves at most " + std::to_string(o.max_connections) + " at once");
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/", [&](const httplib::Request &req, httplib::Response &res) { handle_rpc(service, req, res); });
    server.Get("/v1/count",
               [&](const httplib::Request &req, httplib::Response &res) { handle_count(service, req, res); });
    server.Get("/v1/stats", [&](const httplib::Request &, httplib::Response &res) { handle_stats(service, res); });
    server.Get("/healthz", [&](const httplib::Request &, httplib::Response &res) { handle_health(service, res); });
    server.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(service.metrics().text(service.gauges()), "text/plain; version=0.0.4");
    });
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([&](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string message;
            switch (res.status) {
            case 404: message = "no such path: POST / (JSON-RPC), GET /v1/count, /v1/stats, /healthz, /metrics"; break;
            case 405: message = "method not allowed"; break;
            case 413:
                // cpp-httplib reads a form body only up to 8 KiB, whatever the
                // limit: curl's -d sends one unless told otherwise.
                message = req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0
                              ? "a form body is read up to 8192 bytes: send Content-Type: application/json"
                              : "the request body is over the limit of " + std::to_string(o.max_body) + " bytes";
                break;
            case 414: message = "the request line is too long"; break;
            default: message = "HTTP status " + std::to_string(res.status);
            }
            if (req.method == "POST" && req.path == "/") {
                std::string body;
                Service::error_reply(&body, nullptr, kInvalidRequest, message);
                res.set_content(body + "\n", "application/json");
            } else {
                json_error(res, res.status, message);
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    std::mutex access_mu;
    server.set_logger([&](const httplib::Request &req, const httplib::Response &res) {
        service.metrics().request(res.status);
        if (access == nullptr) return;
        const double ms = t_started == Clock::time_point{}
                              ? -1
                              : std::chrono::duration<double, std::milli>(Clock::now() - t_started).count();
        t_started = Clock::time_point{};
        std::string target = req.path.substr(0, 512);
        if (!req.params.empty()) target += "?...";
        std::lock_guard<std::mutex> lock(access_mu);
        std::fprintf(access, "%s %s:%d \"%s %s %s\" %d %zu %.3fms\n", now_text().c_str(), req.remote_addr.c_str(),
                     req.remote_port, req.method.c_str(), target.c_str(), req.version.c_str(), res.status,
                     res.body.size(), ms);
        std::fflush(access);
    });

    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
        std::fprintf(stderr, "qev serve: cannot listen on %s: %s\n", o.listen.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    widen_listen_backlog(bound, kBacklog);
    poller.start(*start_height);
    qev_status_t status = qev_set_upstream(store.get(), o.rpc.c_str());
    if (status != QEV_OK) {
        poller.stop();
        std::fprintf(stderr, "qev serve: the library refused the node URL: %s\n", qev_strerror(status));
        return kExitFailure;
    }
    std::thread listener([&] { server.listen_after_bind(); });
    std::fprintf(stderr,
                 "qev serve: %s: serving on http://%s:%d/, following %s from block %" PRIu64 " (library log: %s)\n",
                 o.datadir.c_str(), host.c_str(), bound, shown_url.c_str(), store.blocks(), log_path.c_str());

    std::deque<std::pair<Clock::time_point, uint64_t>> samples;
    int signal_seen = 0;
    bool halt_told = false;
    while (signal_seen == 0) {
        timespec wait{1, 0};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            signal_seen = sig;
            break;
        }
        if (qev_chain_state_t chain; !halt_told && qev_chain_state(store.get(), &chain) == QEV_OK && chain.halted) {
            qev_fetcher_state_t state;
            qev_fetcher_state(store.get(), &state);
            std::fprintf(stderr, "qev serve: the fetcher stopped: %s; counts are served as the store stands\n",
                         state.last_failure);
            halt_told = true;
        }
        samples.emplace_back(Clock::now(), store.logs());
        while (samples.size() > 11) samples.pop_front();
        const double dt = std::chrono::duration<double>(samples.back().first - samples.front().first).count();
        service.set_rate(dt > 0 ? static_cast<double>(samples.back().second - samples.front().second) / dt : 0);
    }
    std::fprintf(stderr, "qev serve: stopping...\n");
    // Stops accepting; the connections being served end after the request
    // under way, and the pool is joined before listen returns.
    server.stop();
    listener.join();
    poller.stop();
    store.close();  // stops the fetcher; the manifest is current
    lib.finish();
    std::fprintf(log, "# qev serve %s: stopped\n", now_text().c_str());
    std::fprintf(stderr, "qev serve: stopped (%s): %" PRIu64 " requests, %" PRIu64 " counts\n", strsignal(signal_seen),
                 service.metrics().requests(), service.metrics().queries());
    return kExitOk;
}

}  // namespace qevcli
