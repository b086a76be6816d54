// A store synced from anvil through a capping proxy: a small HTTP server on
// 127.0.0.1 that forwards eth_getLogs to anvil and refuses, with a
// provider's error shape, ranges over N blocks or answers over M logs.  The
// chain has hundreds of logs in every block; the synced store must count
// what anvil's own eth_getLogs returns, for every filter.  The sync rate
// through each proxy is printed beside the rate from anvil directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "anvil.hpp"
#include "http_node.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using namespace std::chrono_literals;

namespace {

// One sync profile. A cap of 0 turns that check off, so a profile with both at 0 measures the cost
// of the proxy alone.
struct ProxyCaps {
    const char *name;
    uint64_t max_range;    // blocks; 0: none
    uint64_t max_results;  // logs; 0: none
    bool direct;           // no proxy: anvil itself
};

// The message is pasted in unescaped, so it must hold no quote or backslash. The caller's id is
// echoed because JSON-RPC matches an answer to its request by id.
std::string rpc_error(long long id, int code, const std::string &message) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":\"" + message + "\"}}";
}

// Forwards every request to anvil and applies the caps to eth_getLogs.
class CappingProxy {
public:
    // Members are built in declaration order, so upstream_, caps_ and refused_ exist before node_
    // can hand a request to forward().
    CappingProxy(const std::string &upstream, const ProxyCaps &caps)
        : upstream_(upstream), caps_(caps), node_([this](const RpcRequest &r) { return forward(r); }) {
        node_.set_chain(false);  // anvil's chain passes through
    }
    std::string url() const { return node_.url(); }
    uint64_t refused() const { return refused_.load(); }
    size_t requests() const { return node_.requests().size(); }

private:
    Reply forward(const RpcRequest &r) {
        // Both ends of a range are inclusive: with a cap of 5, blocks 0 to 4 pass and 0 to 5, six
        // blocks, are refused without asking anvil.
        if (r.parsed && caps_.max_range && r.to - r.from + 1 > caps_.max_range) {
            refused_.fetch_add(1);
            return Reply::json(
                rpc_error(r.id, -32000, "exceed maximum block range: " + std::to_string(caps_.max_range)));
        }
        // A client per call, so the threads that run forward() share none.
        Rpc rpc(upstream_);
        std::string out = rpc.post(r.body);
        // A failed forward becomes a 502 and leaves refused_ alone, which counts only refusals
        // made by the caps.
        if (!rpc.error.empty()) return Reply::code(502, "{}");
        if (r.parsed && caps_.max_results) {
            Json root = parse_json(out);
            const JsonNode *result = root ? json_get(root.get(), "result") : nullptr;
            // Only an array longer than the cap is refused: 1,000 logs pass a cap of 1,000 and
            // 1,001 do not. An answer without a result array goes through unchanged.
            if (json_is_array(result) && static_cast<uint64_t>(json_size(result)) > caps_.max_results) {
                refused_.fetch_add(1);
                return Reply::json(rpc_error(
                    r.id, -32005, "query returned more than " + std::to_string(caps_.max_results) + " results"));
            }
        }
        return Reply::json(std::move(out));
    }

    const std::string upstream_;
    const ProxyCaps caps_;
    std::atomic<uint64_t> refused_{0};
    HttpNode node_;  // last: its threads call forward() until it is gone
};

}  // namespace

TEST(CappedAnvil, StoreCountsWhatTheNodeReturnsThroughACappingProxy) {
    QEV_SKIP_WITHOUT_ANVIL();
    Anvil node(3);
    ASSERT_EQ(node.failure(), "");
    Rpc &rpc = node.rpc();
    const std::vector<std::string> &emitters = node.emitters();

    // 40 blocks of 2 or 3 transactions that emit 100 to 150 logs each: 200
    // to 450 logs in every block.
    ASSERT_TRUE(rpc.call("evm_setAutomine", "[false]")) << rpc.error;
    // The fixed seed repeats the same transaction and log counts on every run.
    std::mt19937 rng(7);
    int64_t sent = 0;
    for (int block = 0; block < 40; block++) {
        const int txs = 2 + static_cast<int>(rng() % 2);
        for (int t = 0; t < txs; t++) {
            const int logs = 100 + static_cast<int>(rng() % 51);
            sent += logs;
            const std::string data = random_records(rng, logs);
            const std::string &to = emitters[rng() % emitters.size()];
            ASSERT_FALSE(node.send(to, data, "0x400000").empty()) << rpc.error;
        }
        // With automine off, the transactions sent above wait until this call puts them in a block
        // together.
        ASSERT_TRUE(rpc.call("evm_mine", "[]")) << rpc.error;
    }
    // Read back from the node instead of assumed to be 40, so blocks mined before the loop are
    // counted too.
    const uint64_t height = hex_number(rpc.call_string("eth_blockNumber", "[]"));
    const Filter all{"everything", 0, height, {}, {}};
    const int64_t total = node_count(rpc, all);
    ASSERT_EQ(total, sent) << "every record became one log " << rpc.error;

    const std::string t0v = topic_value(0), t2v = topic_value(2), t4v = topic_value(4);
    const Filter filters[] = {
        all,
        {"a middle range", height / 4, height / 2, {}, {}},
        {"one block", height / 3, height / 3, {}, {}},
        {"one address", 0, height, {emitters[1]}, {}},
        {"topic 0", 0, height, {}, {{t0v}, {}, {}, {}}},
        {"address, topics 1 and 3", 5, height - 5, {emitters[0], emitters[2]}, {{}, {t2v, t4v}, {}, {t0v}}},
    };
    // The direct profile must stay first, since the printout takes rates.front() as its 100%. Both
    // log caps exceed the 450 logs a block can hold, so a range cut down to one block is always
    // served.
    const ProxyCaps profiles[] = {
        {"anvil directly", 0, 0, true},
        {"proxy without caps", 0, 0, false},
        {"ranges over 5 blocks refused (-32000)", 5, 0, false},
        {"answers over 1,000 logs refused (-32005)", 0, 1000, false},
        {"ranges over 8 blocks and answers over 2,000 logs refused", 8, 2000, false},
    };
    struct Rate {
        const char *name;
        double seconds;
        uint64_t refused;
        size_t requests;
    };
    std::vector<Rate> rates;
    for (const ProxyCaps &p : profiles) {
        SCOPED_TRACE(p.name);
        // Built for the direct profile too, where the store gets anvil's own URL and the proxy's
        // counters stay at 0.
        CappingProxy proxy(node.url(), p);
        TempDir dir;
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dir.c_str(), 1 << 20, &store), QEV_OK);
        LiveCapture cap;
        const auto s0 = std::chrono::steady_clock::now();
        ASSERT_EQ(qev_update_height(store, height), QEV_OK);
        ASSERT_EQ(qev_set_upstream(store, (p.direct ? node.url() : proxy.url()).c_str()), QEV_OK);
        // Waiting for "at least" lets a store with too many logs end the wait as well; the exact
        // comparison below then reports it.
        const bool done = wait_until([&] { return logs_of(store) >= static_cast<uint64_t>(total); }, 60s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        EXPECT_TRUE(done);
        EXPECT_TRUE(wait_until([&] { return caught_up(store, height); }, 30s));
        EXPECT_EQ(logs_of(store), static_cast<uint64_t>(total));
        for (const Filter &f : filters) {
            SCOPED_TRACE(f.name);
            // A filter that matches nothing would let an empty result pass as correct, so the
            // node's count must be above 0.
            const int64_t want = node_count(rpc, f);
            ASSERT_GT(want, 0) << rpc.error;
            EXPECT_EQ(store_count(store, f), want);
        }
        qev_free(store);
        cap.stop();
        const bool capped = p.max_range || p.max_results;
        EXPECT_EQ(proxy.refused() > 0, capped);
        // The pattern stops before the new size, which may differ between profiles; what counts is
        // that the size leaves 129 exactly once.
        EXPECT_EQ(cap.occurrences("range size 129 -> "), capped ? 1u : 0u) << cap.text();
        if (!capped) {
            EXPECT_EQ(cap.occurrences("ERR ["), 0u) << cap.text();
        }
        rates.push_back({p.name, seconds, proxy.refused(), proxy.requests()});
    }
    std::printf("[ anvil    ] %lld logs in %llu blocks, synced:\n", static_cast<long long>(total),
                static_cast<unsigned long long>(height + 1));
    for (const Rate &r : rates) {
        // Blocks are counted as height + 1 because block 0 is synced too. The percentage compares
        // times: 0.5 s directly against 1.0 s through a proxy prints 50%.
        const double logs_s = static_cast<double>(total) / r.seconds;
        std::printf(
            "[ anvil    ] %-58s %7.3f s %8.0f logs/s %6.0f blocks/s %5.1f%% of anvil directly; %3zu "
            "requests, %3llu refused\n",
            r.name, r.seconds, logs_s, static_cast<double>(height + 1) / r.seconds,
            100.0 * rates.front().seconds / r.seconds, r.requests, static_cast<unsigned long long>(r.refused));
    }
}
