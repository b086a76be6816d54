// Stores synced to the end through nodes that cap eth_getLogs as providers
// and node software do, on a chain shaped like today's mainnet (hundreds of
// logs in every block): every count of the store must be the chain's, and
// the sync rate through each capped node is printed beside the rate through
// an uncapped one (measured, not asserted).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "caps_node.hpp"
#include "diag_lines.hpp"
#include "fetcher.hpp"
#include "http_node.hpp"
#include "malloc_failure.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using namespace std::chrono_literals;

namespace {

struct Profile {
    const char *name;
    Caps caps;
    uint64_t body_bound = 0;  // the fetcher's, 0: its default
};

// What each profile stands for: a provider capping answers at 10,000 logs
// (two error shapes), node software capping them at 20,000 and naming the
// range to retry with, providers capping ranges at 10 blocks, one capping
// answers at 2 MiB, the fetcher's own body bound, and rate limits answered
// with 429 or 503 and Retry-After.
const Profile kProfiles[] = {
    {"uncapped", {"uncapped"}},
    {"10,000 results (-32005)", {"", 10000, 0, 0, Refusal::kResultsLimit}},
    {"10,000 results, range suggested (-32602)", {"", 10000, 0, 0, Refusal::kResultsSuggest}},
    {"20,000 results, retry with the range (-32602)", {"", 20000, 0, 0, Refusal::kResultsRetryWith}},
    {"10-block ranges (-32614)", {"", 0, 10, 0, Refusal::kRangeLimited}},
    {"10-block ranges (-32000)", {"", 0, 10, 0, Refusal::kRangeMaximum}},
    {"2 MiB answers (-32008)", {"", 0, 0, 2u << 20, Refusal::kSizeExceeded}},
    {"fetcher's body bound at 2 MiB", {"uncapped"}, 2u << 20},
    {"429 over 50 requests/s, 10-block ranges", {"", 0, 10, 0, Refusal::kRangeLimited, 50, 10, Throttle::kHttp429}},
    {"503 over 25 requests/s, 10,000 results", {"", 10000, 0, 0, Refusal::kResultsLimit, 25, 8, Throttle::kHttp503}},
};

// Lowers the fetcher's body bound for its lifetime (0: leaves it).
class BodyBound {
public:
    explicit BodyBound(uint64_t bytes) {
        if (bytes) qev::upstream_set_limits({qev::kUpstreamLimits.connect_timeout_s, 30, bytes});
    }
    ~BodyBound() { qev::upstream_set_limits(qev::kUpstreamLimits); }
};

struct Rate {
    std::string name;
    double seconds;
    uint64_t requests, refused, throttled, failed_cycles;
    long span, width;
};

}  // namespace

TEST(CappedSync, EveryCountIsTheChainsThroughEveryCappedNode) {
    // 240 blocks of 200 to 500 logs, about 84,000 logs; a quarter of that
    // under the sanitizers, which slow parsing most.  QEV_CAPS_BLOCKS sets
    // another length, for a longer measurement.
#ifdef QEV_TEST_SANITIZED
    const uint64_t blocks = 60;
#else
    const uint64_t blocks = 240;
#endif
    const char *blocks_env = std::getenv("QEV_CAPS_BLOCKS");
    const Chain chain(blocks_env && *blocks_env ? std::strtoull(blocks_env, nullptr, 10) : blocks, 11, 200, 500);
    const uint64_t height = chain.blocks() - 1, total = chain.log_count(0, height);
    const BlockTexts texts(chain);
    const std::vector<LogFilter> filters = {
        {"everything", 0, UINT64_MAX, {}, {}},
        {"a range", 50, 120, {}, {}},
        {"one address", 0, UINT64_MAX, {2}, {}},
        {"address and topic 1", 10, 200, {1, 4}, {{}, {3}, {}, {}}},
        {"topics 0 and 3", 0, UINT64_MAX, {}, {{0, 5}, {}, {}, {6}}},
    };
    std::vector<Rate> rates;
    for (const Profile &p : kProfiles) {
        SCOPED_TRACE(p.name);
        CapsNode node(chain, texts, p.caps);
        BodyBound bound(p.body_bound);
        TempDir dir;
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        LiveCapture cap;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(qev_update_height(store, height), QEV_OK);
        ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
        const bool done = wait_until([&] { return logs_of(store) >= total; }, 90s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_TRUE(done) << logs_of(store) << " of " << total << " logs";
        // Caught up: no request is left to spoil the counts below.
        EXPECT_TRUE(wait_until([&] { return caught_up(store, height); }, 30s));

        EXPECT_EQ(logs_of(store), total);
        EXPECT_EQ(blocks_of(store), chain.blocks_count());
        uint64_t wrong = 0;
        for (uint64_t b = 0; b <= height; b++)
            wrong += store_count(store, LogFilter{"block", b, b, {}, {}}) == static_cast<int64_t>(chain.log_count(b, b))
                         ? 0
                         : 1;
        EXPECT_EQ(wrong, 0u) << "blocks whose count is not the chain's";
        for (const LogFilter &f : filters)
            EXPECT_EQ(store_count(store, f), chain.count(f.from, f.to, f.addresses, f.topics)) << f.name;
        qev_fetcher_state_t fetcher;
        qev_fetcher_state(store, &fetcher);
        qev_free(store);
        cap.stop();

        // Every ERR line is one the caps explain; an uncapped node changes
        // nothing in the lines.
        for (const std::string &l : cap.lines()) {
            DiagLine d = parse_line(l);
            if (d.kind != "ERR") continue;
            const bool explained =
                d.message.rfind("RPC error: ", 0) == 0 || d.message.rfind("server responded with code 429", 0) == 0 ||
                d.message.rfind("server responded with code 503", 0) == 0 ||
                d.message.rfind("too big response", 0) == 0 || d.message.rfind("curl_perform failed: ", 0) == 0 ||
                d.message.rfind("failed perform upstream pool: ", 0) == 0;
            EXPECT_TRUE(explained) << l;
        }
        const bool capped = std::string(p.name) != "uncapped";
        if (!capped) {
            EXPECT_EQ(cap.occurrences("ERR ["), 0u);
            EXPECT_EQ(cap.occurrences("range size "), 0u);
            EXPECT_EQ(cap.occurrences("requests in flight "), 0u);
        } else {
            EXPECT_GT(node.refused() + node.throttled() + cap.occurrences("too big response"), 0u)
                << "the caps were met";
        }
        // What the node served stayed within its caps.
        EXPECT_LE(node.largest_answer_logs(), p.caps.max_results ? p.caps.max_results : UINT64_MAX);
        EXPECT_LE(node.largest_answer_blocks(), p.caps.max_range ? p.caps.max_range : UINT64_MAX);
        rates.push_back({p.name, seconds, node.http().requests().size(), node.refused(), node.throttled(),
                         fetcher.failed_cycles, static_cast<long>(fetcher.range_size), fetcher.max_in_flight});
    }

    ASSERT_FALSE(rates.empty());
    const double base = static_cast<double>(total) / rates.front().seconds;
    std::printf("[ caps     ] %llu logs in %llu blocks, synced through each node:\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(chain.blocks()));
    for (const Rate &r : rates) {
        const double logs_s = static_cast<double>(total) / r.seconds;
        std::printf(
            "[ caps     ] %-46s %7.3f s %9.0f logs/s %7.0f blocks/s %5.1f%% of uncapped; %4llu requests, "
            "%3llu refused, %3llu throttled, %2llu failed cycles; range size %ld, in flight %ld\n",
            r.name.c_str(), r.seconds, logs_s, static_cast<double>(chain.blocks()) / r.seconds, 100.0 * logs_s / base,
            static_cast<unsigned long long>(r.requests), static_cast<unsigned long long>(r.refused),
            static_cast<unsigned long long>(r.throttled), static_cast<unsigned long long>(r.failed_cycles), r.span,
            r.width);
        ::testing::Test::RecordProperty(r.name + " logs/s", std::to_string(static_cast<long long>(logs_s)));
    }
}
