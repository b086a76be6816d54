// A node that fails in every way it can, at random, for a sustained stretch
// of a long sync: error statuses, resets, stalls, cut and oversize bodies,
// JSON-RPC errors and logs outside the asked range.  While it fails, the
// store only ever holds a correct prefix of the chain; once the faults stop,
// the sync completes with every block exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fetcher.hpp"
#include "http_node.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// Short transfer bounds, so that stalls end in seconds and an oversize body
// is a few MiB; restored afterwards.
class Limits {
public:
    explicit Limits(const qev::UpstreamLimits &l) : saved_(qev::upstream_limits()) { qev::upstream_set_limits(l); }
    ~Limits() { qev::upstream_set_limits(saved_); }

private:
    qev::UpstreamLimits saved_;
};

// Three stores sync from the node at once, each with its own fetcher, so
// that a run of about a minute sees a few dozen failed cycles (a failed
// cycle backs off for 5 seconds).
TEST(NodeFaults, SyncHoldsAnExactPrefixDuringFaultsAndCompletesAfter) {
    qevtest::ShapedChain c;
    c.seed = 21;
    c.height = 100000;
    c.empty_pct = 50;
    c.max_logs = 3;
    const qevtest::ChainIndex index(c);

    Limits limits({2, 2, 1u << 20});
    qevtest::HttpNode node([&c](const qevtest::RpcRequest &r) { return c.reply(r); });
    ASSERT_TRUE(node.ok());
    node.set_stall_ms(4000);      // past the 2-second stall bound
    node.set_oversize(3u << 20);  // past the 1-MiB body bound
    std::vector<qevtest::HttpNode::Fault> kinds;
    for (int k = 0; k < static_cast<int>(qevtest::HttpNode::Fault::kCount); k++)
        kinds.push_back(static_cast<qevtest::HttpNode::Fault>(k));
    node.set_faults(0.03, kinds, 2024);

    constexpr int kStores = 3;
    qevtest::TempDir scratch;
    std::string dirs[kStores];
    qev_t *stores[kStores] = {};
    for (int i = 0; i < kStores; i++) {
        dirs[i] = scratch.sub("store" + std::to_string(i));
        ASSERT_EQ(qev_open(dirs[i].c_str(), 0, &stores[i]), QEV_OK);
        qev_update_height(stores[i], c.height);
        ASSERT_EQ(qev_set_upstream(stores[i], node.url().c_str()), QEV_OK);
    }

    // The fault stretch.  What each store holds is checked as it grows: the
    // blocks below a loaded blocks_count are complete and final, so their
    // count must be the chain's.
    uint64_t last[kStores] = {}, checks = 0;
    auto end = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < kStores; i++) {
            uint64_t b = qevtest::blocks_of(stores[i]);
            ASSERT_GE(b, last[i]);
            ASSERT_LE(b, c.blocks_count()) << "a block beyond the chain was stored";
            if (b > 0) {
                qevtest::LogFilter f;
                f.to = b - 1;
                ASSERT_EQ(qevtest::store_count(stores[i], f), static_cast<int64_t>(index.logs(0, b - 1)))
                    << "store " << i << ", prefix to block " << b;
                checks++;
            }
            last[i] = b;
        }
        std::this_thread::sleep_for(20ms);
    }
    node.stop_faults();
    std::printf("faults injected: %llu (%s) of %llu requests; %llu prefix checks; blocks reached during faults:",
                static_cast<unsigned long long>(node.injected_total()), node.fault_summary().c_str(),
                static_cast<unsigned long long>(node.request_count()), static_cast<unsigned long long>(checks));
    for (int i = 0; i < kStores; i++) std::printf(" %llu", static_cast<unsigned long long>(last[i]));
    std::printf(" of %llu\n", static_cast<unsigned long long>(c.blocks_count()));
    ::testing::Test::RecordProperty("faults_injected", static_cast<int>(node.injected_total()));
    // Progress under faults varies from run to run; what matters is that some
    // store still has most of the chain ahead of it when they stop.
    EXPECT_LT(*std::min_element(last, last + kStores), c.blocks_count() / 2) << "the chain is too short for the test";
    for (qevtest::HttpNode::Fault k : kinds) EXPECT_GE(node.injected(k), 1u) << qevtest::HttpNode::fault_name(k);

    for (int i = 0; i < kStores; i++) {
        SCOPED_TRACE("store " + std::to_string(i));
        EXPECT_TRUE(qevtest::wait_until([&] { return qevtest::blocks_of(stores[i]) == c.blocks_count(); }, 90s))
            << qevtest::blocks_of(stores[i]) << " of " << c.blocks_count();
        qev_free(stores[i]);

        // Exactly the chain: every block on its own, and filtered counts.
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dirs[i].c_str(), 0, &store), QEV_OK);
        EXPECT_EQ(qevtest::chain_mismatch(store, index), "");
        qev_free(store);
    }
}

}  // namespace
