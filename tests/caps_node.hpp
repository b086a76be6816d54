// Nodes that cap eth_getLogs the way public providers and node software do:
// a cap on the logs of one answer, on the blocks of one range, on the bytes
// of one answer, and a rate limit, each refused with the error shape the
// provider writes.  A CapsNode serves a Chain through the scripted HttpNode
// and counts what it refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http_node.hpp"
#include "sync_util.hpp"

namespace qevtest {

// How a node words a refusal of a request as too large.
enum class Refusal {
    kResultsLimit,      // -32005 "query returned more than N results"
    kResultsSuggest,    // -32602 "Log response size exceeded. ... this block range should work: [A, B]"
    kResultsRetryWith,  // -32602 "query exceeds max results N, retry with the range A-B"
    kRangeLimited,      // -32614 "eth_getLogs is limited to a N range"
    kRangeMaximum,      // -32000 "exceed maximum block range: N"
    kRangeServer,       // -32000 "query block range exceeds server limit"
    kSizeExceeded,      // -32008 "response size exceeded"
};

// How a node words a rate limit.
enum class Throttle {
    kHttp429,  // 429 with "Retry-After: 1"
    kHttp503,  // 503 with "Retry-After: 1"
};

struct Caps {
    const char *name;
    uint64_t max_results = 0;  // logs in one answer; 0: no cap
    uint64_t max_range = 0;    // blocks in one request; 0: no cap
    uint64_t max_bytes = 0;    // bytes of one answer's body; 0: no cap
    Refusal refusal = Refusal::kResultsLimit;
    // A token bucket of `burst` requests refilled at `per_second`; 0: none.
    int per_second = 0;
    int burst = 0;
    Throttle throttle = Throttle::kHttp429;
};

// The JSON-RPC error answer of `refusal` for the request; `fits_to` is the
// last block the node would serve from the request's first one.
std::string refusal_answer(Refusal refusal, const RpcRequest &request, const Caps &caps, uint64_t fits_to);

// Each block's logs as a node writes them, comma-separated, made once per
// chain: answers are joined from them, so that a node's own work stays small
// beside the fetcher's.
class BlockTexts {
public:
    explicit BlockTexts(const Chain &chain);
    // The eth_getLogs answer for blocks from..to.
    std::string answer(long long id, uint64_t from, uint64_t to) const;

private:
    std::vector<std::string> items_;
};

class CapsNode {
public:
    CapsNode(const Chain &chain, const BlockTexts &texts, const Caps &caps);
    std::string url() const { return node_.url(); }
    HttpNode &http() { return node_; }
    uint64_t refused() const { return refused_.load(); }
    uint64_t throttled() const { return throttled_.load(); }
    uint64_t served() const { return served_.load(); }
    // The largest answer served, in logs and in blocks.
    uint64_t largest_answer_logs() const { return largest_logs_.load(); }
    uint64_t largest_answer_blocks() const { return largest_blocks_.load(); }

private:
    Reply answer(const RpcRequest &request);
    bool take_token();

    const Chain &chain_;
    const BlockTexts &texts_;
    const Caps caps_;
    std::atomic<uint64_t> refused_{0}, throttled_{0}, served_{0};
    std::atomic<uint64_t> largest_logs_{0}, largest_blocks_{0};
    std::mutex bucket_mu_;  // guards the bucket
    double tokens_ = 0;
    std::chrono::steady_clock::time_point filled_at_;
    HttpNode node_;  // last: its threads call answer() until it is gone
};

}  // namespace qevtest
