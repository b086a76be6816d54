// The fetcher against nodes that cap eth_getLogs: which refusals it reads as
// "too large", how it lowers the range size and the requests in flight, how
// it raises them again, and that the ranges it delivers stay consecutive and
// ascending whatever sizes they have.  Cycles run on the test thread; the
// thread's waits are checked at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caps_node.hpp"
#include "diag_lines.hpp"
#include "fetcher.hpp"
#include "http_node.hpp"
#include "line_capture.hpp"
#include "sync_util.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using namespace std::chrono_literals;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

namespace {

// The ranges are consecutive from `from` to `to`, ascending.
void expect_consecutive(const Ranges &r, uint64_t from, uint64_t to) {
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front().first, from);
    EXPECT_EQ(r.back().second, to);
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_LE(r[i].first, r[i].second) << i;
        if (i > 0) {
            EXPECT_EQ(r[i].first, r[i - 1].second + 1) << "range " << i << " of " << r.size();
        }
    }
}

// The messages of the capture's lines that start with `prefix`.
std::vector<std::string> messages(const LiveCapture &cap, const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &l : cap.lines()) {
        DiagLine d = parse_line(l);
        if (d.ok && d.message.rfind(prefix, 0) == 0) out.push_back(d.message);
    }
    return out;
}

// A bare upstream on a node the test scripts.
class Bare {
public:
    explicit Bare(const std::string &url) {
        EXPECT_EQ(qev_upstream_init(&u, 0, Recorder::callback, &rec), QEV_OK);
        rec.upstream = u;
        EXPECT_EQ(qev::upstream_accept_url(u, url.c_str()), QEV_OK);
    }
    ~Bare() { qev_upstream_free(u); }
    Ranges delivered() {
        std::lock_guard<std::mutex> lock(rec.mu);
        return rec.ranges;
    }
    qev_upstream_t *u = nullptr;
    Recorder rec;
};

// Parsed requests of the node from index `from` on.
Ranges requested(const HttpNode &node, size_t from = 0) {
    Ranges r;
    std::vector<RpcRequest> all = node.requests();
    for (size_t i = from; i < all.size(); i++)
        if (all[i].parsed) r.emplace_back(all[i].from, all[i].to);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(SizeRefusal, ReadsTheErrorsNodesAndProvidersWrite) {
    struct Case {
        const char *name;
        bool has_code;
        long code;
        const char *message;
        bool too_large, suggested;
        uint64_t from, to;
    };
    const Case cases[] = {
        {"results over the cap", true, -32005, "query returned more than 10000 results", true, false, 0, 0},
        {"results, with a range to try", true, -32005,
         "query returned more than 10000 results. Try with this block range [0x10AF, 0x10ff].", true, true, 0x10af,
         0x10ff},
        {"limit exceeded, any message", true, -32005, "query timeout exceeded", true, false, 0, 0},
        {"-32005 for a request quota", true, -32005, "daily request count exceeded, request rate limited", false, false,
         0, 0},
        {"-32005 for a rate", true, -32005, "project ID request rate exceeded", false, false, 0, 0},
        {"response size, suggested range", true, -32602,
         "Log response size exceeded. You can make eth_getLogs requests with up to a 2K block range and no limit on "
         "the response size, or you can request any block range with a cap of 10K logs in the response. Based on "
         "your parameters, this block range should work: [0x12a05f2, 0x12a0631]",
         true, true, 0x12a05f2, 0x12a0631},
        {"max results, retry with decimal range", true, -32602,
         "query exceeds max results 20000, retry with the range 16-32", true, true, 16, 32},
        {"max results, retry with hex range", true, -32000,
         "query exceeds max results 20000, retry with the range 0x10-0x20", true, true, 16, 32},
        {"block range cap", true, -32614, "eth_getLogs is limited to a 10,000 range", true, false, 0, 0},
        {"maximum block range", true, -32000, "exceed maximum block range: 5000", true, false, 0, 0},
        {"server limit", true, -32000, "query block range exceeds server limit", true, false, 0, 0},
        {"too many logs", true, -32000, "Too many logs requested. Max logs per request: 10000", true, false, 0, 0},
        {"block range too large", true, -32600, "eth_getLogs block range too large, range: 2001, max: 2000", true,
         false, 0, 0},
        {"response too big, other code", true, -32008, "Response is too big", true, false, 0, 0},
        {"size in a string error", false, 0, "Log response size exceeded", true, false, 0, 0},
        {"suggested range reversed", true, -32602, "query exceeds max results 1, retry with the range 32-16", true,
         false, 16, 32},
        {"range given as a too long number", true, -32602,
         "retry with the range 0x10000000000000000-0x10000000000000001, max results exceeded", true, false, 0, 0},
        {"header not found", true, -32000, "header not found", false, false, 0, 0},
        {"invalid block range", true, -32602, "invalid block range params", false, false, 0, 0},
        {"execution reverted", true, 3, "execution reverted", false, false, 0, 0},
        {"rate limit in the message", true, -32000, "rate limit exceeded for eth_getLogs", false, false, 0, 0},
        {"too many requests", true, -32000, "Too many requests, results limited", false, false, 0, 0},
        {"no message", true, -32000, nullptr, false, false, 0, 0},
        {"no code, no message", false, 0, nullptr, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qev::Refusal r = qev::size_refusal(c.has_code, c.code, c.message);
        EXPECT_EQ(r.too_large, c.too_large);
        EXPECT_EQ(r.suggested, c.suggested);
        if (c.suggested) {
            EXPECT_EQ(r.suggest_from, c.from);
            EXPECT_EQ(r.suggest_to, c.to);
        }
    }
}

TEST(SizeRefusal, ParseTellsTheRefusalAndKeepsItsErrLine) {
    struct Case {
        const char *name;
        std::string body;
        bool too_large;
        std::string err;
    };
    const Case cases[] = {
        {"error object", R"({"id":1,"error":{"code":-32005,"message":"query returned more than 10000 results"}})", true,
         "RPC error: [message] query returned more than 10000 results, [code] -32005\n"},
        {"error string", R"({"id":1,"error":"query block range exceeds server limit"})", true,
         "RPC error: query block range exceeds server limit\n"},
        {"other error", R"({"id":1,"error":{"code":-32000,"message":"header not found"}})", false,
         "RPC error: [message] header not found, [code] -32000\n"},
        {"error of no kind", R"({"id":1,"error":7})", false, "RPC error: unrecognized\n"},
        {"an answer", R"({"id":1,"result":[]})", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vector_t logs;
        ASSERT_TRUE(vector_init(&logs, 16, sizeof(qev_log_t)));
        qev::Refusal r;
        r.too_large = !c.too_large;
        Capture err(2);
        qev::req_parse(c.body.c_str(), c.body.size(), 0, 10, &logs, &r);
        std::vector<std::string> lines = err.lines();
        EXPECT_EQ(r.too_large, c.too_large);
        if (c.err.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(parse_line(lines[0]).message, c.err);
            EXPECT_EQ(parse_line(lines[0]).func, "req_parse");
        }
        vector_destroy(&logs);
    }
}

// ---------------------------------------------------------------------------
// Lowering the range size

namespace {

struct ShrinkCase {
    const char *name;
    Caps caps;
    uint64_t body_bound;          // the fetcher's, 0: its default
    std::vector<uint64_t> sizes;  // range sizes cycle after cycle; the last one is served
    qev_status_t status;          // of each refused cycle
    std::string err;              // start of the telling ERR line of a refused cycle
};

}  // namespace

TEST(RangeSize, RefusalLowersTheSizeOfTheRequestsThatFollow) {
    // Two logs in every block: 129 blocks carry 258, 50 blocks 100.
    const Chain chain(600, 3, 2, 2);
    const BlockTexts texts(chain);
    // The first cycle asks three whole ranges; the last size is served in
    // fewer answers than it takes to raise it.
    const uint64_t height = 3 * 129 - 1;
    // A body bound that every 16-block range meets and no 32-block range
    // does (ids take up to 10 digits).
    auto sizes = [&](uint64_t blocks) {
        std::vector<size_t> out;
        for (uint64_t f = 0; f + blocks - 1 <= height; f += blocks)
            out.push_back(chain.answer(1, f, f + blocks - 1).size());
        std::sort(out.begin(), out.end());
        return out;
    };
    const size_t most16 = sizes(16).back() + 10, least32 = sizes(32).front();
    ASSERT_GT(least32, most16 + 2);
    const uint64_t bound = (most16 + least32) / 2;
    const ShrinkCase cases[] = {
        {"results over the cap, halved",
         {"results", 100, 0, 0, Refusal::kResultsLimit},
         0,
         {129, 64, 32},
         QEV_ERR_NODE,
         "RPC error: [message] query returned more than 100 results, [code] -32005\n"},
        {"results over the cap, suggested range",
         {"suggest", 100, 0, 0, Refusal::kResultsSuggest},
         0,
         {129, 50},
         QEV_ERR_NODE,
         "RPC error: [message] Log response size exceeded."},
        {"results over the cap, retry with the range",
         {"retry with", 100, 0, 0, Refusal::kResultsRetryWith},
         0,
         {129, 50},
         QEV_ERR_NODE,
         "RPC error: [message] query exceeds max results 100, retry with the range "},
        {"range limited",
         {"limited", 0, 10, 0, Refusal::kRangeLimited},
         0,
         {129, 64, 32, 16, 8},
         QEV_ERR_NODE,
         "RPC error: [message] eth_getLogs is limited to a 10 range, [code] -32614\n"},
        {"maximum block range",
         {"maximum", 0, 10, 0, Refusal::kRangeMaximum},
         0,
         {129, 64, 32, 16, 8},
         QEV_ERR_NODE,
         "RPC error: [message] exceed maximum block range: 10, [code] -32000\n"},
        {"server limit",
         {"server", 0, 10, 0, Refusal::kRangeServer},
         0,
         {129, 64, 32, 16, 8},
         QEV_ERR_NODE,
         "RPC error: [message] query block range exceeds server limit, [code] -32000\n"},
        {"response size",
         {"size", 0, 0, bound, Refusal::kSizeExceeded},
         0,
         {129, 64, 32, 16},
         QEV_ERR_NODE,
         "RPC error: [message] response size exceeded, [code] -32008\n"},
        {"the fetcher's body bound", {"uncapped"}, bound, {129, 64, 32, 16}, QEV_ERR_CURL, "too big response, size: "},
    };
    for (const ShrinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        CapsNode node(chain, texts, c.caps);
        Bare b(node.url());
        if (c.body_bound) qev::upstream_set_limits({qev::kUpstreamLimits.connect_timeout_s, 5, c.body_bound});
        qev_upstream_set_height(b.u, height);
        for (size_t i = 0; i < c.sizes.size(); i++) {
            SCOPED_TRACE("cycle " + std::to_string(i));
            const size_t asked = node.http().requests().size();
            const bool last = i + 1 == c.sizes.size();
            LiveCapture cap;
            EXPECT_EQ(poll_cycle(b.u), last ? QEV_OK : c.status);
            cap.stop();
            // No request so far has a size that was not yet in force (the
            // last one may be cut at the height); this cycle used the size
            // set by the one before.  (Requests of a failed cycle may reach
            // the node after the next one has begun.)
            size_t current = 0;
            for (auto [from, to] : requested(node.http())) {
                if (to == height) continue;
                const uint64_t size = to - from + 1;
                EXPECT_NE(std::find(c.sizes.begin(), c.sizes.begin() + i + 1, size), c.sizes.begin() + i + 1)
                    << from << " to " << to;
            }
            for (auto [from, to] : requested(node.http(), asked)) current += to - from + 1 == c.sizes[i] ? 1 : 0;
            EXPECT_GE(current, 1u);
            const std::vector<std::string> resized = messages(cap, "range size ");
            if (last) {
                EXPECT_TRUE(resized.empty()) << cap.text();
                EXPECT_EQ(messages(cap, "requests in flight ").size(), 0u);
                break;
            }
            const std::vector<std::string> told = messages(cap, c.err);
            EXPECT_GE(told.size(), 1u) << cap.text();
            EXPECT_EQ(resized, std::vector<std::string>{"range size " + std::to_string(c.sizes[i]) + " -> " +
                                                        std::to_string(c.sizes[i + 1]) + "\n"});
            EXPECT_EQ(b.u->retry_ms, 0) << "the next cycle follows without the back-off";
            EXPECT_EQ(parse_line(cap.lines().back()).message, "end poll\n") << "the failed cycle ends as before";
        }
        EXPECT_EQ(b.u->span, c.sizes.back());
        const Ranges got = b.delivered();
        expect_consecutive(got, 0, height);
        for (size_t i = 0; i + 1 < got.size(); i++) EXPECT_EQ(got[i].second - got[i].first + 1, c.sizes.back());
        EXPECT_EQ(b.rec.all().size(), chain.log_count(0, height));
        qev::upstream_set_limits(qev::kUpstreamLimits);
    }
}

TEST(RangeSize, OtherErrorsLeaveTheSizeAndBackOff) {
    const Chain chain(600, 3, 2, 2);
    struct Case {
        const char *name;
        std::string error;
    };
    const Case cases[] = {
        {"header not found", R"("error":{"code":-32000,"message":"header not found"})"},
        {"request quota under -32005",
         R"("error":{"code":-32005,"message":"daily request count exceeded, request rate limited"})"},
        {"plain string", R"("error":"busy")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpNode node([&](const RpcRequest &r) {
            return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) + "," + c.error + "}");
        });
        Bare b(node.url());
        qev_upstream_set_height(b.u, 300);
        LiveCapture cap;
        EXPECT_EQ(poll_cycle(b.u), QEV_ERR_NODE);
        cap.stop();
        EXPECT_EQ(cap.occurrences("range size "), 0u) << cap.text();
        EXPECT_EQ(b.u->span, 129u);
        EXPECT_EQ(b.u->retry_ms, 5000);
    }
}

TEST(RangeSize, BlockRefusedAloneIsNamedAndWaitsForTheBackOff) {
    // Every range holding block 300 is refused, down to the block alone.
    const Chain chain(600, 3, 2, 2);
    std::atomic<bool> relent{false};
    HttpNode node([&](const RpcRequest &r) {
        if (!relent.load() && r.from <= 300 && r.to >= 300)
            return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) +
                               ",\"error\":{\"code\":-32005,\"message\":\"query returned more than 10000 results\"}}");
        return chain.reply(r);
    });
    Bare b(node.url());
    qev_upstream_set_height(b.u, 400);
    std::vector<std::string> resized;
    int alone = 0;
    // Blocks just before it may come back in the same step as its refusal,
    // which then ends the cycle before they are delivered: a few more cycles
    // deliver them.
    for (int cycle = 0; cycle < 20 && (alone == 0 || b.u->next.load() < 300); cycle++) {
        const size_t before = node.requests().size();
        LiveCapture cap;
        EXPECT_EQ(poll_cycle(b.u), QEV_ERR_NODE);
        cap.stop();
        const std::vector<std::string> mine = messages(cap, "range size ");
        for (const std::string &m : mine) resized.push_back(m);
        if (b.u->retry_ms == 5000) {
            alone++;
            EXPECT_EQ(messages(cap, "block 300 is too large for the node even alone\n").size(), 1u) << cap.text();
            const Ranges asked = requested(node, before);
            EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(uint64_t{300}, uint64_t{300})), asked.end());
            // One block per request, unless a run of 64 answers raised the
            // size a step before the refusal came back.
            EXPECT_TRUE(b.u->span == 1 || (b.u->span == 2 && !mine.empty() && mine.back() == "range size 1 -> 2\n"))
                << b.u->span;
        } else {
            EXPECT_EQ(b.u->retry_ms, 0);
        }
        EXPECT_LE(b.u->next.load(), 300u);
    }
    EXPECT_GE(alone, 1) << "a block alone cannot be split: the normal back-off";
    // Halvings down to one block.  Small ranges take many answers to reach
    // block 300, so a raise of one step after 64 accepted answers may come
    // in between, depending on how the answers interleave.
    ASSERT_FALSE(resized.empty());
    EXPECT_EQ(resized.front(), "range size 129 -> 64\n");
    // The last halving reaches one block, from 2, or from 3 after a raise.
    unsigned long long last_halved_to = 0;
    for (const std::string &m : resized) {
        unsigned long long from = 0, to = 0;
        ASSERT_EQ(std::sscanf(m.c_str(), "range size %llu -> %llu", &from, &to), 2) << m;
        EXPECT_TRUE(to == from / 2 || to == from + std::max(1ull, from / 4)) << m;
        if (to < from) last_halved_to = to;
    }
    EXPECT_EQ(last_halved_to, 1u);
    EXPECT_EQ(b.u->next.load(), 300u) << "every block before it is delivered";

    // The block is asked again, at the size in force (one block, or two
    // after a raise), until the node serves it.
    const size_t asked = node.requests().size();
    const uint64_t span = b.u->span;
    EXPECT_LE(span, 2u);
    relent = true;
    EXPECT_EQ(poll_cycle(b.u), QEV_OK);
    Ranges again = requested(node, asked);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again.front(), std::make_pair(uint64_t{300}, 300 + span - 1));
    expect_consecutive(b.delivered(), 0, 400);
    EXPECT_EQ(b.rec.all().size(), chain.log_count(0, 400));
}

// ---------------------------------------------------------------------------
// Raising again

TEST(RangeSize, RaisedStepByStepAfterRunsOfAcceptedAnswersUpToTheDefault) {
    // Empty blocks: many quick answers.  The node notes how many requests it
    // serves at once.
    const Chain chain(60000, 0, 0, 0);
    std::atomic<int> serving{0};
    std::mutex mu;
    std::vector<int> at_once;  // per request, in arrival order
    HttpNode node([&](const RpcRequest &r) {
        const int now = serving.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> lock(mu);
            at_once.push_back(now);
        }
        std::this_thread::sleep_for(1ms);
        serving.fetch_sub(1);
        return chain.reply(r);
    });
    Bare b(node.url());
    b.u->span = 8;
    b.u->width = 4;
    qev_upstream_set_height(b.u, 50000);
    LiveCapture cap;
    EXPECT_EQ(poll_cycle(b.u, 60s), QEV_OK);
    cap.stop();

    const std::vector<std::string> spans = {"range size 8 -> 10\n",   "range size 10 -> 12\n",  "range size 12 -> 15\n",
                                            "range size 15 -> 18\n",  "range size 18 -> 22\n",  "range size 22 -> 27\n",
                                            "range size 27 -> 33\n",  "range size 33 -> 41\n",  "range size 41 -> 51\n",
                                            "range size 51 -> 63\n",  "range size 63 -> 78\n",  "range size 78 -> 97\n",
                                            "range size 97 -> 121\n", "range size 121 -> 129\n"};
    EXPECT_EQ(messages(cap, "range size "), spans);
    const std::vector<std::string> widths = {
        "requests in flight 4 -> 5\n",   "requests in flight 5 -> 6\n",   "requests in flight 6 -> 7\n",
        "requests in flight 7 -> 8\n",   "requests in flight 8 -> 10\n",  "requests in flight 10 -> 12\n",
        "requests in flight 12 -> 15\n", "requests in flight 15 -> 18\n", "requests in flight 18 -> 22\n",
        "requests in flight 22 -> 27\n", "requests in flight 27 -> 32\n"};
    EXPECT_EQ(messages(cap, "requests in flight "), widths);
    EXPECT_EQ(b.u->span, 129u);
    EXPECT_EQ(b.u->width, 32);

    // Sizes only grow, through the steps announced, and the ranges stay
    // consecutive.
    const Ranges got = b.delivered();
    expect_consecutive(got, 0, 50000);
    const std::vector<uint64_t> steps = {8, 10, 12, 15, 18, 22, 27, 33, 41, 51, 63, 78, 97, 121, 129};
    uint64_t prev = 0;
    for (size_t i = 0; i + 1 < got.size(); i++) {
        const uint64_t size = got[i].second - got[i].first + 1;
        EXPECT_GE(size, prev) << i;
        EXPECT_NE(std::find(steps.begin(), steps.end(), size), steps.end()) << i;
        prev = size;
    }
    EXPECT_EQ(prev, 129u);
    // Until the first raise, at most 4 requests at once; never more than 32.
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GT(at_once.size(), 64u);
    EXPECT_LE(*std::max_element(at_once.begin(), at_once.begin() + 64), 4);
    EXPECT_LE(*std::max_element(at_once.begin(), at_once.end()), 32);
}

// ---------------------------------------------------------------------------
// Throttling

TEST(Throttle, HalvesRequestsInFlightAndTakesTheWaitTheNodeAsks) {
    const Chain chain(600, 3, 2, 2);
    struct Case {
        const char *name;
        int status;
        const char *header;  // null: none
        int32_t width_after;
        int64_t wait_ms;
    };
    const Case cases[] = {
        {"429 with Retry-After", 429, "Retry-After: 2", 16, 2000},
        {"429 without Retry-After", 429, nullptr, 16, 5000},
        {"429 asking for no wait", 429, "Retry-After: 0", 16, 1000},
        {"429 asking for a day", 429, "Retry-After: 86400", 16, 60000},
        {"429 with a date passed", 429, "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", 16, 1000},
        {"503 with Retry-After", 503, "Retry-After: 1", 16, 1000},
        {"503 without Retry-After", 503, nullptr, 32, 5000},
        {"500 with Retry-After", 500, "Retry-After: 1", 32, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpNode node([&](const RpcRequest &) {
            Reply r = Reply::code(c.status, "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":\"slow down\"}");
            if (c.header) r.extra_headers.push_back(c.header);
            return r;
        });
        Bare b(node.url());
        qev_upstream_set_height(b.u, 300);
        LiveCapture cap;
        EXPECT_EQ(poll_cycle(b.u), QEV_ERR_NODE);
        cap.stop();
        EXPECT_GE(messages(cap, "server responded with code ").size(), 1u) << cap.text();
        EXPECT_EQ(b.u->width, c.width_after);
        EXPECT_EQ(b.u->retry_ms, c.wait_ms);
        EXPECT_EQ(cap.occurrences("requests in flight 32 -> 16\n"), c.width_after == 16 ? 1u : 0u) << cap.text();
        EXPECT_EQ(b.u->span, 129u) << "a throttle is no matter of size";
    }
}

TEST(Throttle, DownToOneRequestAtATimeThenServedOneByOne) {
    const Chain chain(2000, 3, 2, 2);
    std::atomic<bool> throttle{true};
    std::atomic<int> serving{0}, most{0};
    HttpNode node([&](const RpcRequest &r) {
        if (throttle.load()) {
            Reply t = Reply::code(429, "{}");
            t.extra_headers.push_back("Retry-After: 1");
            return t;
        }
        const int now = serving.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        std::this_thread::sleep_for(2ms);
        serving.fetch_sub(1);
        return chain.reply(r);
    });
    Bare b(node.url());
    qev_upstream_set_height(b.u, 1500);
    std::vector<std::string> widths;
    for (int i = 0; i < 6; i++) {
        LiveCapture cap;
        EXPECT_EQ(poll_cycle(b.u), QEV_ERR_NODE);
        cap.stop();
        for (const std::string &m : messages(cap, "requests in flight ")) widths.push_back(m);
    }
    const std::vector<std::string> want = {"requests in flight 32 -> 16\n", "requests in flight 16 -> 8\n",
                                           "requests in flight 8 -> 4\n", "requests in flight 4 -> 2\n",
                                           "requests in flight 2 -> 1\n"};
    EXPECT_EQ(widths, want) << "never below one";
    EXPECT_EQ(b.u->width, 1);
    // Requests the failed cycles left behind may still be read and answered
    // by the node; each cycle closes its connections, so they are all done
    // once the node has none open.
    ASSERT_TRUE(wait_until([&] { return node.open_connections() == 0; }, 30s));
    throttle = false;
    EXPECT_EQ(poll_cycle(b.u), QEV_OK);
    EXPECT_EQ(most.load(), 1);
    expect_consecutive(b.delivered(), 0, 1500);
    EXPECT_EQ(b.rec.all().size(), chain.log_count(0, 1500));
}

// ---------------------------------------------------------------------------
// The thread's waits

TEST(CapsThread, RetriesAtOnceAfterASizeRefusalAndAfterTheWaitTheNodeAsks) {
    // A refusal as too large is followed by the next cycle at once, a
    // throttle with "Retry-After: 1" after a second.  The back-off after
    // any other failure is set to an hour: a sync that completes never
    // waited it.
    const Chain chain(3000, 5);
    const BlockTexts texts(chain);
    struct Case {
        const char *name;
        Caps caps;
        // Failed cycles, at least: how often the rate limit bites depends on
        // the machine's speed, and the range cut at the height may be the
        // first refusal read, halved straight to 16 blocks.
        size_t refusals;
    };
    const Case cases[] = {
        {"range limited to 16 blocks", {"limited", 0, 16, 0, Refusal::kRangeLimited}, 1},
        {"429 while more than 40 requests a second", {"rate", 0, 0, 0, Refusal::kResultsLimit, 40, 8}, 1},
    };
    qev::FetcherWaits waits = qev::kFetcherWaits;
    waits.back_off_ms = 3600 * 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CapsNode node(chain, texts, c.caps);
        qev_upstream_t *u = nullptr;
        Recorder rec;
        ASSERT_EQ(qev_upstream_init(&u, 0, Recorder::callback, &rec), QEV_OK);
        rec.upstream = u;
        qev::fetcher_set_waits(u, waits);
        qev_upstream_set_height(u, chain.blocks() - 1);
        LiveCapture cap;
        ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
        const bool done = wait_until([&] { return u->next.load() == chain.blocks(); }, 120s);
        qev_fetcher_state_t state;
        ASSERT_EQ(qev_upstream_state(u, &state), QEV_OK);
        qev_upstream_free(u);
        cap.stop();
        ASSERT_TRUE(done) << cap.text();
        EXPECT_GE(state.failed_cycles, c.refusals) << "the node did refuse";
        EXPECT_EQ(cap.occurrences("failed perform upstream pool: "), state.failed_cycles);
        std::lock_guard<std::mutex> lock(rec.mu);
        expect_consecutive(rec.ranges, 0, chain.blocks() - 1);
        size_t logs = 0;
        for (auto &call : rec.calls) logs += call.size();
        EXPECT_EQ(logs, chain.log_count(0, chain.blocks() - 1));
    }
}

TEST(CapsThread, FreeCutsTheRetryAfterWaitShort) {
    // The node asks for a minute; the shortest wait a Retry-After gets is
    // set to an hour, so a free that returned at all cut the wait short.
    HttpNode node([](const RpcRequest &) {
        Reply r = Reply::code(429, "{}");
        r.extra_headers.push_back("Retry-After: 60");
        return r;
    });
    qev_upstream_t *u = nullptr;
    Recorder rec;
    ASSERT_EQ(qev_upstream_init(&u, 0, Recorder::callback, &rec), QEV_OK);
    qev::FetcherWaits waits = qev::kFetcherWaits;
    waits.retry_after_min_ms = waits.retry_after_max_ms = 3600 * 1000;
    qev::fetcher_set_waits(u, waits);
    qev_upstream_set_height(u, 100);
    LiveCapture cap;
    ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
    ASSERT_TRUE(cap.wait_for("failed perform upstream pool: ", 10s));
    const auto t0 = std::chrono::steady_clock::now();
    qev_upstream_free(u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10min) << "far below the hour it waits";
    cap.stop();
    EXPECT_EQ(parse_line(cap.lines().back()).message, "exit fetcher thread\n");
    EXPECT_EQ(cap.occurrences("start new poll from "), 1u) << "still waiting when freed";
}
