// The scripted node of the suites: a small HTTP/1.1 server on 127.0.0.1
// (port 0: the kernel picks a free one) whose answers a test scripts per
// request.  An answer can be any status, body and headers, come after a
// delay, stop part way through its body, and end its connection with a
// close, a reset or a stall; on top of the script, a share of the JSON-RPC
// log answers can be spoiled at random, the way a failing node or network
// spoils them.  The node records and counts what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qevtest {

// One request as the node received it.
struct RpcRequest {
    std::string method_line;           // "POST / HTTP/1.1"
    std::vector<std::string> headers;  // header lines without their line ends
    std::string body;
    std::string method;   // the JSON-RPC method, when the body names one
    bool parsed = false;  // body was an eth_getLogs request with a numeric id and a range
    long long id = 0;     // the numeric JSON-RPC id, when there is one
    uint64_t from = 0, to = 0;
    bool by_hash = false;  // an eth_getLogs of one block named by its (synthetic) hash: from == to
    uint32_t variant = 0;  // the fork that hash belongs to (see HttpNode::set_fork)
    bool header = false;   // an eth_getBlockByNumber of a numbered block (not a tag)
    uint64_t number = 0;   // that block
    std::chrono::steady_clock::time_point at;
};

// The node's own chain, which answers the chain's identity and headers
// unless a test turns it off (HttpNode::set_chain): chain id 31337 and a
// header for every block number up to a top, whose hash is chain_hash(n, v)
// and whose parent is the hash of block n - 1.  v is the fork the block is
// on: 0, or what set_fork gave for the blocks from its first on.  A log
// request naming such a hash reaches the handler as the range n..n, with
// `variant` v.
std::string chain_hash(uint64_t n, uint32_t variant = 0);

// What the node does with a request.
struct Reply {
    // How the connection goes on once what is to be sent is sent.
    enum After {
        kNext,   // keeps it for the next request
        kClose,  // closes it in order (with bytes of a cut body missing)
        kReset,  // resets it
        kStall,  // sends nothing more until `stall_ms` pass or the client hangs up, then closes it
    };
    int status = 200;
    std::string body;
    std::vector<std::string> extra_headers;  // header lines after the usual ones, e.g. "Retry-After: 1"
    int delay_ms = 0;                        // before anything is sent
    bool send = true;                        // false: no byte of the answer goes out
    size_t body_sent = std::string::npos;    // bytes of the body sent; the head still announces all
    After after = kNext;
    int stall_ms = 24 * 3600 * 1000;  // bound of a kStall
    // chunk > 0: a 200 answer sent chunked, `chunk` bytes of the body every
    // `every_ms`, to the end of the body, or round and round for ever when
    // `endless` (until the client goes or the node stops).
    size_t chunk = 0;
    int every_ms = 0;
    bool endless = false;

    static Reply stream(std::string body, size_t chunk, int every_ms, bool endless) {
        Reply r;
        r.body = std::move(body);
        r.chunk = chunk;
        r.every_ms = every_ms;
        r.endless = endless;
        return r;
    }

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
    // The connection is reset before any byte of an answer.
    static Reply reset() {
        Reply r;
        r.send = false;
        r.after = kReset;
        return r;
    }
    // Nothing is ever sent: the request waits until its client gives up.
    static Reply hang() {
        Reply r;
        r.send = false;
        r.after = kStall;
        return r;
    }
};

// The server.  Each connection gets a thread and may carry many requests
// (keep-alive).  The handler runs on connection threads, possibly several
// at once, and may block.
class HttpNode {
public:
    using Handler = std::function<Reply(const RpcRequest &)>;

    // The ways a spoiled log answer fails.
    enum class Fault : int {
        kHttp500,
        kHttp429,
        kResetBeforeAnswer,  // connection reset before any byte of the answer
        kResetMidBody,       // reset after part of the body
        kStall,              // nothing is sent until the client gives up
        kStallMidBody,       // headers and part of the body, then nothing
        kShortBody,          // Content-Length promises more than is sent
        kCutJson,            // a complete HTTP answer whose JSON is cut short
        kOversize,           // a valid answer longer than the client accepts
        kOutOfRange,         // one log just outside the asked range
        kFarBlock,           // one log far beyond the asked range
        kRpcError,           // a JSON-RPC error object
        kCount
    };
    static const char *fault_name(Fault f);

    explicit HttpNode(Handler handler);
    ~HttpNode();
    HttpNode(const HttpNode &) = delete;
    HttpNode &operator=(const HttpNode &) = delete;

    // False when the node could not listen (its url then leads nowhere).
    bool ok() const { return port_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int port() const { return port_; }
    void set_handler(Handler handler);
    // Off: eth_chainId and eth_getBlockByNumber reach the handler like any
    // other request.
    void set_chain(bool on) { chain_.store(on); }
    void set_chain_id(uint64_t id) { chain_id_.store(id); }
    // Blocks from `first` on belong to fork `variant` (0: the first chain).
    void set_fork(uint64_t first, uint32_t variant) {
        fork_first_.store(first);
        fork_variant_.store(variant);
    }
    // Headers above `top` are null: the node does not have those blocks.
    void set_chain_top(uint64_t top) { chain_top_.store(top); }
    uint32_t variant_of(uint64_t n) const { return n >= fork_first_.load() ? fork_variant_.load() : 0; }

    // Every request received, in order; off, only their number is kept (a
    // long sync then does not pile them up).
    void keep_requests(bool keep);
    std::vector<RpcRequest> requests() const;
    uint64_t request_count() const { return request_count_.load(); }
    // Requests whose range starts at `from`.
    size_t requests_from(uint64_t from) const;
    // Connections not yet closed by their client and read to their end: 0
    // once every client has gone and every request it sent is answered.
    size_t open_connections() const;

    // Spoils a share `rate` (0 to 1) of the answers to parsed log requests,
    // drawn at random from `seed`, with `kinds` in turn; 0 stops it.
    void set_faults(double rate, std::vector<Fault> kinds, uint64_t seed = 1);
    void stop_faults() { fault_ppm_.store(0); }
    // How long a fault's stall lasts at most (it also ends when the client hangs up).
    void set_stall_ms(int ms) { stall_ms_.store(ms); }
    // Padding of an oversize answer.
    void set_oversize(uint64_t bytes) { oversize_.store(bytes); }
    uint64_t injected(Fault f) const { return injected_[static_cast<int>(f)].load(); }
    uint64_t injected_total() const;
    std::string fault_summary() const;  // "http500 3, reset 2", or "none"

private:
    void accept_loop();
    void serve(int fd, uint64_t number);
    // Waits `ms`; false when the node stops or the client hangs up first.
    bool wait(int fd, int ms);
    // Sends a chunked reply (Reply::chunk); false once the client has gone.
    bool stream(int fd, const Reply &reply);
    bool draw_fault(Fault *f);
    void spoil(Fault f, const RpcRequest &request, Reply &reply);

    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> chain_{true};
    std::atomic<uint64_t> chain_id_{31337};
    std::atomic<uint64_t> fork_first_{UINT64_MAX};
    std::atomic<uint32_t> fork_variant_{0};
    std::atomic<uint64_t> chain_top_{UINT64_MAX};
    bool chain_answer(const RpcRequest &r, Reply *out) const;
    std::atomic<uint64_t> request_count_{0};
    std::atomic<uint32_t> fault_ppm_{0};
    std::atomic<int> stall_ms_{3000};
    std::atomic<uint64_t> oversize_{8u << 20};
    std::atomic<uint64_t> injected_[static_cast<int>(Fault::kCount)] = {};

    mutable std::mutex mu_;  // guards everything below
    Handler handler_;
    bool keep_requests_ = true;
    std::vector<RpcRequest> requests_;
    std::set<int> open_fds_;
    std::map<uint64_t, std::thread> threads_;  // by connection number
    std::vector<uint64_t> finished_;           // connections whose thread has ended, to be joined
    uint64_t connections_ = 0;
    std::mt19937_64 fault_rng_;
    std::vector<Fault> fault_kinds_;
    size_t next_fault_ = 0;
    std::thread acceptor_;
};

}  // namespace qevtest
