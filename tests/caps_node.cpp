/*
 * Answers eth_getLogs requests from a chain's logs while imitating a provider's limits. Each
 * block's logs are rendered to text once, and answers are joined from those texts. A parsed
 * request first passes the token bucket, then the range, result and byte caps in that order, and
 * the first limit it breaks decides the reply. Throttled requests get an HTTP error status, while
 * capped ones get a JSON-RPC error worded by the configured refusal. Counters are atomic and the
 * bucket has its own mutex, because the HTTP node's threads call in concurrently.
 */
#include "caps_node.hpp"

#include <cinttypes>
#include <cstdio>

namespace qevtest {

namespace {

// The message goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string error_answer(long long id, int code, const std::string &message) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":\"" + message + "\"}}";
}

// The format may use at most two 64-bit conversions; an unused b is ignored by snprintf. Text
// beyond 511 characters is cut.
std::string format(const char *fmt, uint64_t a, uint64_t b = 0) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

}  // namespace

std::string refusal_answer(Refusal refusal, const RpcRequest &r, const Caps &caps, uint64_t fits_to) {
    switch (refusal) {
    case Refusal::kResultsLimit:
        return error_answer(r.id, -32005, format("query returned more than %" PRIu64 " results", caps.max_results));
    case Refusal::kResultsSuggest:
        return error_answer(r.id, -32602,
                            format("Log response size exceeded. You can make eth_getLogs requests with up to a 2K "
                                   "block range and no limit on the response size, or you can request any block "
                                   "range with a cap of 10K logs in the response. Based on your parameters, this "
                                   "block range should work: [0x%" PRIx64 ", 0x%" PRIx64 "]",
                                   r.from, fits_to));
    case Refusal::kResultsRetryWith:
        return error_answer(r.id, -32602,
                            format("query exceeds max results %" PRIu64, caps.max_results) +
                                format(", retry with the range %" PRIu64 "-%" PRIu64, r.from, fits_to));
    case Refusal::kRangeLimited:
        return error_answer(r.id, -32614, format("eth_getLogs is limited to a %" PRIu64 " range", caps.max_range));
    case Refusal::kRangeMaximum:
        return error_answer(r.id, -32000, format("exceed maximum block range: %" PRIu64, caps.max_range));
    case Refusal::kRangeServer: return error_answer(r.id, -32000, "query block range exceeds server limit");
    case Refusal::kSizeExceeded: return error_answer(r.id, -32008, "response size exceeded");
    }
    return "";
}

BlockTexts::BlockTexts(const Chain &chain) : items_(chain.blocks()) {
    for (uint64_t b = 0; b < chain.blocks(); b++) {
        const std::string a = chain.answer(0, b, b);
        // 10 is the length of the searched marker, so open is the first character inside the
        // array; the 2 taken off below drops the closing "]}". A block without logs leaves an
        // empty string.
        const size_t open = a.find("\"result\":[") + 10;
        items_[b] = a.substr(open, a.size() - 2 - open);
    }
}

std::string BlockTexts::answer(long long id, uint64_t from, uint64_t to) const {
    std::string s = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":[";
    // A range ending past the chain is cut to its last block; one starting past it yields an empty
    // array.
    if (to >= items_.size()) to = items_.size() - 1;
    size_t len = s.size() + 2;
    for (uint64_t b = from; b <= to; b++) len += items_[b].size() + 1;
    s.reserve(len);
    bool first = true;
    for (uint64_t b = from; b <= to; b++) {
        // Skipping blocks without logs keeps stray commas out of the array.
        if (items_[b].empty()) continue;
        if (!first) s += ',';
        s += items_[b];
        first = false;
    }
    return s + "]}";
}

CapsNode::CapsNode(const Chain &chain, const BlockTexts &texts, const Caps &caps)
    : chain_(chain),
      texts_(texts),
      caps_(caps),
      tokens_(caps.burst),
      filled_at_(std::chrono::steady_clock::now()),
      node_([this](const RpcRequest &r) { return answer(r); }) {}

bool CapsNode::take_token() {
    std::lock_guard<std::mutex> lock(bucket_mu_);
    const auto now = std::chrono::steady_clock::now();
    // Refill follows elapsed time: at 50 per second, 20 ms adds one token. Fractions stay in
    // tokens_ even when the call is refused, so frequent callers still earn their next token.
    tokens_ += std::chrono::duration<double>(now - filled_at_).count() * caps_.per_second;
    if (tokens_ > caps_.burst) tokens_ = caps_.burst;
    filled_at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

Reply CapsNode::answer(const RpcRequest &r) {
    if (!r.parsed) return Reply::code(400, "{}");
    if (caps_.per_second > 0 && !take_token()) {
        throttled_.fetch_add(1);
        Reply reply = Reply::code(caps_.throttle == Throttle::kHttp429 ? 429 : 503,
                                  error_answer(r.id, -32005, "Too Many Requests"));
        reply.extra_headers.push_back("Retry-After: 1");
        return reply;
    }
    // Both ends count: 5 to 14 is 10 blocks.
    const uint64_t blocks = r.to - r.from + 1;
    if (caps_.max_range > 0 && blocks > caps_.max_range) {
        refused_.fetch_add(1);
        return Reply::json(refusal_answer(caps_.refusal, r, caps_, r.from + caps_.max_range - 1));
    }
    if (caps_.max_results > 0 && chain_.log_count(r.from, r.to) > caps_.max_results) {
        refused_.fetch_add(1);
        // The last block up to which the answer stays within the cap (the
        // first one alone when even it does not).
        uint64_t fits_to = r.from, logs = chain_.log_count(r.from, r.from);
        // With a cap of 10,000 and blocks of 4,000 logs each, this stops at the second block,
        // since a third would make 12,000.
        while (fits_to < r.to && logs + chain_.log_count(fits_to + 1, fits_to + 1) <= caps_.max_results) {
            fits_to++;
            logs += chain_.log_count(fits_to, fits_to);
        }
        return Reply::json(refusal_answer(caps_.refusal, r, caps_, fits_to));
    }
    std::string body = texts_.answer(r.id, r.from, r.to);
    if (caps_.max_bytes > 0 && body.size() > caps_.max_bytes) {
        refused_.fetch_add(1);
        // Scales the range by the average bytes per block, so it is an estimate: 100 blocks making
        // 4 MiB under a 2 MiB cap give 50, ending at from + 49. A result of zero names the first
        // block alone.
        const uint64_t fits = blocks * caps_.max_bytes / body.size();
        return Reply::json(refusal_answer(caps_.refusal, r, caps_, r.from + (fits > 0 ? fits - 1 : 0)));
    }
    served_.fetch_add(1);
    const uint64_t logs = chain_.log_count(r.from, r.to);
    // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
    // has stored one at least as large.
    for (uint64_t seen = largest_logs_.load(); logs > seen && !largest_logs_.compare_exchange_weak(seen, logs);) {}
    for (uint64_t seen = largest_blocks_.load();
         blocks > seen && !largest_blocks_.compare_exchange_weak(seen, blocks);) {}
    return Reply::json(std::move(body));
}

}  // namespace qevtest
