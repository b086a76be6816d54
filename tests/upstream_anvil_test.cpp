// A store synced from a real Ethereum node: anvil on 127.0.0.1 (binary from
// $QEV_ANVIL).  The test deploys a small
// contract that emits LOG0 to LOG4 with topics from its call data, fills a
// few hundred blocks with a few thousand logs from several addresses (empty
// blocks between), syncs a fresh store through the fetcher and compares
// qev_query with anvil's own eth_getLogs for a set of filters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "anvil.hpp"
#include "http_node.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using namespace std::chrono_literals;

TEST(AnvilSync, StoreCountsWhatTheNodeReturns) {
    QEV_SKIP_WITHOUT_ANVIL();
    Anvil node(5);  // five addresses running the same code
    ASSERT_EQ(node.failure(), "");
    Rpc &rpc = node.rpc();
    const std::vector<std::string> &emitters = node.emitters();

    // Blocks of several transactions, each emitting several logs, with runs
    // of empty blocks between.
    ASSERT_TRUE(rpc.call("evm_setAutomine", "[false]")) << rpc.error;
    std::mt19937 rng(20240607);
    int64_t sent = 0;  // log records sent: the logs the chain must hold
    for (int block = 0; block < 150; block++) {
        int txs = 1 + static_cast<int>(rng() % 4);
        for (int t = 0; t < txs; t++) {
            int logs = 1 + static_cast<int>(rng() % 16);
            sent += logs;
            const std::string data = random_records(rng, logs);
            const std::string &to = emitters[rng() % emitters.size()];
            ASSERT_FALSE(node.send(to, data, "0x200000").empty()) << rpc.error;
        }
        ASSERT_TRUE(rpc.call("evm_mine", "[]")) << rpc.error;
        int empty = static_cast<int>(rng() % 4);
        if (empty > 0) {
            ASSERT_TRUE(rpc.call("anvil_mine", "[\"0x" + std::to_string(empty) + "\"]")) << rpc.error;
        }
    }
    const uint64_t height = hex_number(rpc.call_string("eth_blockNumber", "[]"));
    ASSERT_GE(height, 200u);

    // Anvil's own rate: one eth_getLogs over the whole chain.
    Filter all{"everything", 0, height, {}, {}};
    auto t0 = std::chrono::steady_clock::now();
    const int64_t total = node_count(rpc, all);
    const double node_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(total, sent) << "every record became one log " << rpc.error;

    TempDir dir;
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 1 << 20, &store), QEV_OK);
    double sync_s = 0;
    {
        LiveCapture cap;
        auto s0 = std::chrono::steady_clock::now();
        ASSERT_EQ(qev_update_height(store, height), QEV_OK);
        ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
        ASSERT_TRUE(wait_until([&] { return logs_of(store) >= static_cast<uint64_t>(total); }, 60s));
        sync_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        qev_fetcher_state_t s;
        ASSERT_TRUE(wait_until(
            [&] {
                qev_fetcher_state(store, &s);
                return s.caught_up;
            },
            30s));
        // The fetcher's own account of the sync agrees with the store's.
        EXPECT_TRUE(s.running);
        EXPECT_EQ(s.height, height);
        EXPECT_EQ(s.next, height + 1);
        EXPECT_EQ(s.blocks_delivered, height + 1);
        EXPECT_EQ(s.logs_delivered, logs_of(store));
        EXPECT_EQ(s.failures, 0u);
        EXPECT_EQ(s.failed_cycles, 0u);
        EXPECT_STREQ(s.last_failure, "");
        EXPECT_EQ(cap.occurrences("ERR ["), 0u) << cap.text();
    }
    EXPECT_EQ(logs_of(store), static_cast<uint64_t>(total));

    const std::string &a0 = emitters[0], &a1 = emitters[1], &a4 = emitters[4];
    const std::string t0v = topic_value(0), t1v = topic_value(1), t2v = topic_value(2), t3v = topic_value(3),
                      t5v = topic_value(5);
    const Filter filters[] = {
        all,
        {"a middle range", height / 4, height / 2, {}, {}},
        {"one block", height / 3, height / 3, {}, {}},
        {"one address", 0, height, {a1}, {}},
        {"two addresses, a range", 10, height - 10, {a0, a4}, {}},
        {"topic 0", 0, height, {}, {{t0v}, {}, {}, {}}},
        {"topic 1 of two values", 0, height, {}, {{}, {t1v, t5v}, {}, {}}},
        {"topic 2", 0, height, {}, {{}, {}, {t2v}, {}}},
        {"topic 3", 0, height, {}, {{}, {}, {}, {t3v}}},
        {"topics 0 and 3", 0, height, {}, {{t0v, t1v}, {}, {}, {t5v}}},
        {"address and topics 1 and 2", 0, height, {a0, a1}, {{}, {t2v}, {t3v, t0v}, {}}},
        {"everything on all positions",
         0,
         height,
         {a0, a1, emitters[2], emitters[3], a4},
         {{t0v, t1v, t2v}, {t0v, t1v, t2v, t3v, t5v}, {}, {t0v, t1v, t2v, t3v, topic_value(4), t5v}}},
    };
    int hits = 0;
    for (const Filter &f : filters) {
        SCOPED_TRACE(f.name);
        int64_t want = node_count(rpc, f);
        ASSERT_GE(want, 0) << rpc.error;
        EXPECT_EQ(store_count(store, f), want);
        hits += want > 0 ? 1 : 0;
    }
    EXPECT_GE(hits, 10) << "the filters select something";
    qev_free(store);

    const double node_rate = static_cast<double>(total) / node_s;
    const double sync_rate = static_cast<double>(total) / sync_s;
    std::printf(
        "[ anvil    ] %lld logs in %llu blocks; fetcher sync %.3f s = %.0f logs/s; "
        "anvil eth_getLogs over all %.3f s = %.0f logs/s\n",
        static_cast<long long>(total), static_cast<unsigned long long>(height + 1), sync_s, sync_rate, node_s,
        node_rate);
    ::testing::Test::RecordProperty("sync_logs_per_s", std::to_string(static_cast<long long>(sync_rate)));
    ::testing::Test::RecordProperty("anvil_logs_per_s", std::to_string(static_cast<long long>(node_rate)));
}
