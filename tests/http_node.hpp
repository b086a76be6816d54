// Helpers of the fetcher suites: a scripted JSON-RPC node (a small HTTP/1.1
// server on 127.0.0.1 that answers eth_getLogs as a test tells it), a
// deterministic chain model that gives both the node's answers and the
// counts a store must report, and a live capture of standard output and
// standard error as one ordered stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logsvandrel.h"

namespace qevtest {

// One request as the node received it.
struct RpcRequest {
    std::string method_line;           // "POST / HTTP/1.1"
    std::vector<std::string> headers;  // header lines without their line ends
    std::string body;
    bool parsed = false;  // body was an eth_getLogs request
    long long id = 0;
    uint64_t from = 0, to = 0;
    std::chrono::steady_clock::time_point at;
};

// What the node does with a request.
struct Reply {
    enum Kind { kAnswer, kReset, kHang };
    Kind kind = kAnswer;
    int status = 200;
    std::string body;
    int delay_ms = 0;                        // before answering (cut short when the node stops)
    std::vector<std::string> extra_headers;  // header lines after the usual ones, e.g. "Retry-After: 1"

    static Reply json(std::string body, int delay_ms = 0) {
        Reply r;
        r.body = std::move(body);
        r.delay_ms = delay_ms;
        return r;
    }
    static Reply code(int status, std::string body = "") {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply reset() {
        Reply r;
        r.kind = kReset;
        return r;
    }
    static Reply hang() {
        Reply r;
        r.kind = kHang;
        return r;
    }
};

// The server.  Each connection gets a thread and may carry many requests
// (keep-alive).  The handler runs on connection threads, possibly several
// at once.
class HttpNode {
public:
    using Handler = std::function<Reply(const RpcRequest &)>;
    explicit HttpNode(Handler handler);
    ~HttpNode();
    HttpNode(const HttpNode &) = delete;
    HttpNode &operator=(const HttpNode &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int port() const { return port_; }
    std::vector<RpcRequest> requests() const;
    // Requests whose range starts at `from`.
    size_t requests_from(uint64_t from) const;
    // Connections not yet closed by their client and read to their end: 0
    // once every client has gone and every request it sent is answered.
    size_t open_connections() const;
    void set_handler(Handler handler);

private:
    void accept_loop();
    void serve(int fd);
    bool pause(int ms);  // false once the node stops

    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    Handler handler_;
    std::vector<RpcRequest> requests_;
    std::set<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A chain of `blocks` blocks (0 to blocks - 1) whose logs follow from the
// block number: 0 to 3 logs per block, about a quarter of the blocks empty,
// addresses 0 to 4, 0 to 4 topics drawn from values 0 to 6.  Values are
// encoded as qevtest::make_log does, so none is zero.  A density of
// `min_logs` to `max_logs` logs per block gives chains shaped like today's
// mainnet (hundreds of logs in every block).
class Chain {
public:
    // `salt` picks another chain of the same shape.
    explicit Chain(uint64_t blocks, uint64_t salt = 0, int min_logs = 0, int max_logs = 3)
        : blocks_(blocks), salt_(salt), min_logs_(min_logs), max_logs_(max_logs) {}
    uint64_t blocks() const { return blocks_; }
    std::vector<qev_log_t> logs(uint64_t from, uint64_t to) const;
    uint64_t total_logs() const { return logs(0, blocks_ - 1).size(); }
    // Logs of blocks from..to, without building them.
    uint64_t log_count(uint64_t from, uint64_t to) const;
    // One past the highest block holding logs (what blocks_count reports).
    uint64_t blocks_count() const;
    // The JSON text of an eth_getLogs answer for the range.
    std::string answer(long long id, uint64_t from, uint64_t to, bool descending = false) const;
    Reply reply(const RpcRequest &request, int delay_ms = 0) const {
        return Reply::json(answer(request.id, request.from, request.to), delay_ms);
    }
    // Logs of [from, to] whose address is in `addresses` (any when empty) and
    // whose topic k is in topics[k] (any when empty).
    int64_t count(uint64_t from, uint64_t to, const std::vector<uint64_t> &addresses,
                  const std::vector<uint64_t> (&topics)[4]) const;

private:
    struct Entry {
        int address;
        int ntopics;
        int topics[4];
    };
    std::vector<Entry> entries(uint64_t block) const;
    int logs_in(uint64_t h) const;
    uint64_t blocks_;
    uint64_t salt_;
    int min_logs_, max_logs_;
};

// The JSON of one log as a node writes it.
std::string log_json(const qev_log_t &log, int ntopics, int index);

// Redirects descriptors 1 and 2 into one pipe for its lifetime, so that the
// library's INFO and ERR lines arrive as one stream in the order written.
// On destruction the descriptors come back; if the running test failed, the
// captured text is copied to the real standard error.
class LiveCapture {
public:
    LiveCapture();
    ~LiveCapture();
    LiveCapture(const LiveCapture &) = delete;
    LiveCapture &operator=(const LiveCapture &) = delete;

    std::string text() const;
    std::vector<std::string> lines() const;
    // Each complete line with the time the reader received it.
    struct TimedLine {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<TimedLine> timed_lines() const;
    // Waits until `needle` occurs at least `times` times; false on timeout.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout, size_t times = 1) const;
    size_t occurrences(const std::string &needle) const;
    void stop();

private:
    int saved_out_ = -1, saved_err_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string text_;
    // (end of the text after a read, time of that read), in reading order
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> reads_;
    bool stopped_ = false;
};

// One poll cycle on the test thread; a cycle that has not ended after
// `limit` is a stall: it is stopped and the test fails instead of hanging.
qev_status_t poll_cycle(qev_upstream_t *u, std::chrono::seconds limit = std::chrono::seconds(20));

// A count query over addresses and topics given by the ids of address_hex
// and topic_hex.
struct LogFilter {
    const char *name;
    uint64_t from, to;
    std::vector<uint64_t> addresses;
    std::vector<uint64_t> topics[4];
};

// The count the store gives for a filter; -1 when the query fails.
int64_t store_count(qev_t *store, const LogFilter &f);
uint64_t logs_of(qev_t *store);
uint64_t blocks_of(qev_t *store);

// Waits until `cond` holds, polling every 5 ms; false on timeout.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// A callback for a bare upstream that records each delivered range and its
// logs.  Set `upstream` to have the ranges recorded.
struct Recorder {
    qev_upstream_t *upstream = nullptr;
    std::mutex mu;
    std::vector<std::vector<qev_log_t>> calls;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::atomic<qev_status_t> refuse{QEV_OK};  // status to return instead of taking the logs
    static qev_status_t callback(vector_t *logs, void *data);
    std::vector<qev_log_t> all();
    size_t call_count();
};

}  // namespace qevtest
