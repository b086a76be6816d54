// Following the head of a real node through reorganisations: anvil on
// 127.0.0.1 (binary from $QEV_ANVIL) forks its chain with anvil_reorg and
// anvil_rollback while a store's fetcher follows it, and after each fork the
// store must count, block for block, what anvil's own eth_getLogs returns,
// with the fork recorded in qev_chain_state.  A fork deeper than the kept
// block hashes, and another chain behind the same URL, stop the fetcher for
// good and leave the store as it was.  qev sync --follow is run the same way
// as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "anvil.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "processes.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"
#ifdef QEV_BINARY
#include "qev_cli_test_util.hpp"
#endif

using namespace qevtest;
using namespace std::chrono_literals;

namespace {

// The fetcher keeps the hashes of the newest 256 blocks up to its height:
// height - 255 is the deepest fork block it can still recognise.
constexpr uint64_t kKeptHashes = 256;
constexpr uint64_t kAnvilChainId = 31337;
// Long enough for a fetcher that notices a fork within its idle wait of a
// second, on a loaded two-core machine.
constexpr auto kSettle = 30s;

enum class Fork { kReorg, kRollback };
// What the blocks of a stretch hold: logs in every block, in none, or in
// every other one (the first included).
enum class Shape { kLogs, kEmpty, kMixed };

bool holds_logs(Shape shape, uint64_t i) { return shape == Shape::kLogs || (shape == Shape::kMixed && i % 2 == 0); }

// The calls of one block with logs: one to three calls to emitters picked at
// random, each emitting one to six logs of random shapes.
std::vector<std::pair<std::string, std::string>> block_calls(std::mt19937 &rng,
                                                             const std::vector<std::string> &emitters) {
    std::vector<std::pair<std::string, std::string>> calls(1 + rng() % 3);
    for (auto &[to, data] : calls) {
        to = emitters[rng() % emitters.size()];
        data = random_records(rng, 1 + static_cast<int>(rng() % 6));
    }
    return calls;
}

// Appends `n` blocks of the shape to the node's chain, automining being off:
// a block with logs is its calls sent, then mined; empty blocks are mined
// in runs.
::testing::AssertionResult append(Anvil &node, std::mt19937 &rng, Shape shape, uint64_t n) {
    uint64_t empty_run = 0;
    auto flush_empty = [&] {
        bool ok = empty_run == 0 || node.mine(empty_run);
        empty_run = 0;
        return ok;
    };
    for (uint64_t i = 0; i < n; i++) {
        if (!holds_logs(shape, i)) {
            empty_run++;
            continue;
        }
        if (!flush_empty()) return ::testing::AssertionFailure() << "anvil_mine: " << node.error();
        for (const auto &[to, data] : block_calls(rng, node.emitters()))
            if (node.send(to, data, "0x200000").empty())
                return ::testing::AssertionFailure() << "eth_sendTransaction: " << node.error();
        if (!node.call("evm_mine", "[]")) return ::testing::AssertionFailure() << "evm_mine: " << node.error();
    }
    if (!flush_empty()) return ::testing::AssertionFailure() << "anvil_mine: " << node.error();
    return ::testing::AssertionSuccess();
}

// The transactions of the `depth` new blocks of an anvil_reorg, of the shape.
// A block without logs still gets a call that emits none, so that it differs
// from the block it replaces: anvil makes an empty block on the same parent
// in the same second with the same hash, which is no reorganisation at all.
std::vector<Anvil::ForkTx> fork_txs(std::mt19937 &rng, const std::vector<std::string> &emitters, Shape shape,
                                    uint64_t depth) {
    std::vector<Anvil::ForkTx> txs;
    for (uint64_t i = 0; i < depth; i++) {
        if (!holds_logs(shape, i)) {
            txs.push_back({emitters.front(), "0x", i});
            continue;
        }
        for (auto &[to, data] : block_calls(rng, emitters)) txs.push_back({to, data, i});
    }
    return txs;
}

// The node's chain as a store synced from it must count it.
struct NodeChain {
    uint64_t height = 0;
    std::vector<int64_t> per_block;  // logs of blocks 0 to height
    uint64_t logs = 0;
    uint64_t blocks = 0;  // blocks_count: one past the highest block with logs
};

::testing::AssertionResult read_chain(Anvil &node, NodeChain *chain) {
    chain->height = node.height();
    if (!node.error().empty()) return ::testing::AssertionFailure() << "eth_blockNumber: " << node.error();
    const std::vector<Anvil::Log> logs = node.logs(0, chain->height);
    if (!node.error().empty()) return ::testing::AssertionFailure() << "eth_getLogs: " << node.error();
    chain->per_block.assign(chain->height + 1, 0);
    chain->blocks = 0;
    for (const Anvil::Log &l : logs) {
        if (l.block > chain->height) return ::testing::AssertionFailure() << "a log of block " << l.block;
        chain->per_block[l.block]++;
        chain->blocks = std::max(chain->blocks, l.block + 1);
    }
    chain->logs = logs.size();
    return ::testing::AssertionSuccess();
}

// Empty when the store counts the node's logs in every block 0 to height and
// none above; else the first blocks that differ.
std::string block_differences(qev_t *store, const NodeChain &chain) {
    std::string out;
    int shown = 0;
    for (uint64_t b = 0; b <= chain.height && shown < 8; b++) {
        const int64_t got = store_count(store, Filter{"", b, b, {}, {}});
        if (got == chain.per_block[b]) continue;
        out += "block " + std::to_string(b) + ": store " + std::to_string(got) + ", node " +
               std::to_string(chain.per_block[b]) + "; ";
        shown++;
    }
    const int64_t above = store_count(store, Filter{"", chain.height + 1, ~0ull, {}, {}});
    if (above != 0) out += "above block " + std::to_string(chain.height) + ": store " + std::to_string(above);
    return out;
}

// Filters over [from, to] that split the logs by address and by topic.
std::vector<Filter> split_filters(const std::vector<std::string> &emitters, uint64_t from, uint64_t to) {
    const std::string t0 = topic_value(0), t1 = topic_value(1), t3 = topic_value(3), t5 = topic_value(5);
    return {
        {"one address", from, to, {emitters[0]}, {}},
        {"two addresses", from, to, {emitters[1], emitters[2]}, {}},
        {"topic 0", from, to, {}, {{t0}, {}, {}, {}}},
        {"topic 1 of two values", from, to, {}, {{}, {t1, t5}, {}, {}}},
        {"address and topic 2", from, to, {emitters[2]}, {{}, {}, {t3}, {}}},
    };
}

// Empty when the store and the node count the same for each filter.
std::string filter_differences(qev_t *store, Rpc &rpc, const std::vector<Filter> &filters) {
    std::string out;
    for (const Filter &f : filters) {
        const int64_t want = node_count(rpc, f), got = store_count(store, f);
        if (want < 0) return "eth_getLogs: " + rpc.error;
        if (got != want)
            out += f.name + " over " + std::to_string(f.from) + ".." + std::to_string(f.to) + ": store " +
                   std::to_string(got) + ", node " + std::to_string(want) + "; ";
    }
    return out;
}

qev_chain_state_t chain_state(qev_t *store) {
    qev_chain_state_t s;
    std::memset(&s, 0xee, sizeof s);
    qev_chain_state(store, &s);
    return s;
}

qev_fetcher_state_t fetcher_state(qev_t *store) {
    qev_fetcher_state_t s;
    std::memset(&s, 0, sizeof s);
    qev_fetcher_state(store, &s);
    return s;
}

// Whether the store holds what the node does, after at least `rollbacks`
// rollbacks: the fetcher has caught up with the chain's height, keeps that
// block's hash as its newest, and the counters agree.
bool reflects(qev_t *store, const NodeChain &chain, uint64_t rollbacks) {
    const qev_chain_state_t c = chain_state(store);
    const qev_fetcher_state_t f = fetcher_state(store);
    return c.rollbacks >= rollbacks && !c.halted && c.hashes > 0 && c.newest == chain.height && f.caught_up &&
           f.height == chain.height && logs_of(store) == chain.logs && blocks_of(store) == chain.blocks;
}

// What the fetcher, the chain state and the store say, for messages.
std::string describe(qev_t *store) {
    const qev_chain_state_t c = chain_state(store);
    const qev_fetcher_state_t f = fetcher_state(store);
    char buf[768];
    std::snprintf(buf, sizeof buf,
                  "store: %llu blocks, %llu logs; fetcher: next %llu, height %llu, caught_up %d, last failure '%s'; "
                  "chain: identity %d, id %llu, %llu hashes, newest %llu, %llu rollbacks, last fork %llu depth %llu, "
                  "halted %d",
                  static_cast<unsigned long long>(blocks_of(store)), static_cast<unsigned long long>(logs_of(store)),
                  static_cast<unsigned long long>(f.next), static_cast<unsigned long long>(f.height), f.caught_up,
                  f.last_failure, c.has_identity, static_cast<unsigned long long>(c.chain_id),
                  static_cast<unsigned long long>(c.hashes), static_cast<unsigned long long>(c.newest),
                  static_cast<unsigned long long>(c.rollbacks), static_cast<unsigned long long>(c.last_fork),
                  static_cast<unsigned long long>(c.last_depth), c.halted);
    return buf;
}

// Reads the node's chain, hands its height to the store and waits until the
// store reflects it after at least `rollbacks` rollbacks.
::testing::AssertionResult follow(qev_t *store, Anvil &node, NodeChain *chain, uint64_t rollbacks) {
    ::testing::AssertionResult read = read_chain(node, chain);
    if (!read) return read;
    qev_update_height(store, chain->height);
    if (wait_until([&] { return reflects(store, *chain, rollbacks); }, kSettle, 10ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the store does not reflect the node at block " << chain->height << " ("
                                         << chain->blocks << " blocks, " << chain->logs << " logs, " << rollbacks
                                         << " rollbacks) within " << kSettle.count() << " s; " << describe(store);
}

// Waits until the fetcher has stopped for good.
::testing::AssertionResult halts(qev_t *store) {
    if (wait_until([&] { return chain_state(store).halted; }, kSettle, 10ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the fetcher did not halt within " << kSettle.count() << " s; "
                                         << describe(store);
}

// Empty when every block the store holds has the timestamp of the node's
// block; else the first that differ.
std::string time_differences(qev_t *store, Anvil &node, const NodeChain &chain) {
    std::string out;
    int shown = 0;
    for (uint64_t b = 0; b < chain.blocks && shown < 8; b++) {
        Json block = node.call("eth_getBlockByNumber", "[\"0x" + hex_digits(b) + "\",false]");
        const JsonNode *ts = block ? json_get(block.get(), "timestamp") : nullptr;
        if (!json_is_string(ts)) return "eth_getBlockByNumber: " + node.error();
        uint64_t got = 0;
        const qev_status_t s = qev_block_time(store, b, &got);
        const uint64_t want = hex_number(json_str(ts));
        if (s == QEV_OK && got == want) continue;
        out += "block " + std::to_string(b) + ": store " + (s == QEV_OK ? std::to_string(got) : "none") + ", node " +
               std::to_string(want) + "; ";
        shown++;
    }
    return out;
}

// The store counts the chain block for block, and as the node does for
// filters over the whole chain and over [from, height]; its blocks have the
// node's timestamps.
void expect_counts(qev_t *store, Anvil &node, const NodeChain &chain, uint64_t from) {
    EXPECT_EQ(block_differences(store, chain), "");
    // Those the guard did not read (blocks the ring fetched without logs)
    // are filled in while the fetcher waits.
    std::string times;
    EXPECT_TRUE(wait_until([&] { return (times = time_differences(store, node, chain)).empty(); }, kSettle, 50ms))
        << times;
    EXPECT_EQ(logs_of(store), chain.logs);
    EXPECT_EQ(blocks_of(store), chain.blocks);
    std::vector<Filter> filters = split_filters(node.emitters(), 0, chain.height);
    for (Filter &f : split_filters(node.emitters(), from, chain.height)) filters.push_back(std::move(f));
    EXPECT_EQ(filter_differences(store, node.rpc(), filters), "");
}

// The chain identity recorded is the node's, and the kept hashes end at the
// chain's height.
void expect_identity(qev_t *store, uint64_t chain_id, const std::string &genesis, uint64_t height) {
    const qev_chain_state_t c = chain_state(store);
    EXPECT_TRUE(c.has_identity);
    EXPECT_EQ(c.chain_id, chain_id);
    EXPECT_EQ(to_hex(c.genesis_hash, 32), genesis);
    EXPECT_EQ(c.hashes, std::min(kKeptHashes, height + 1));
    EXPECT_EQ(c.newest, height);
    EXPECT_FALSE(c.halted);
}

// A message text of the library's lines: after the prefix's tab.
std::string message(const std::string &start) { return "]:\t" + start; }

// A fork of the chain that a following fetcher must undo.
struct ForkCase {
    const char *name;
    Fork kind;
    uint64_t depth;     // blocks replaced (reorg) or removed (rollback)
    bool fork_logs;     // the fork block, which stays, holds logs
    Shape replaced;     // the blocks above it as the store first indexes them
    Shape replacement;  // the blocks at their heights afterwards
    uint64_t above;     // blocks with logs mined on the new branch after that
    bool tell_lower;    // rollback: the host hands the lowered height on first
};

TEST(ChainAnvil, FollowsTheNodeThroughReorganisationsBlockForBlock) {
    QEV_SKIP_WITHOUT_ANVIL();
    Anvil node(3);
    ASSERT_EQ(node.failure(), "");
    ASSERT_TRUE(node.call("evm_setAutomine", "[false]")) << node.error();
    std::mt19937 rng(20240611);
    // Blocks with logs and runs of empty ones.
    for (int i = 0; i < 30; i++) ASSERT_TRUE(append(node, rng, i % 3 == 2 ? Shape::kEmpty : Shape::kMixed, 3));
    const std::string genesis = node.block_hash(0);
    ASSERT_FALSE(genesis.empty()) << node.error();

    TempDir dir;
    StoreHandle store;
    ASSERT_EQ(store.open(dir.path()), QEV_OK);
    LiveCapture cap;
    NodeChain chain;
    ASSERT_TRUE(read_chain(node, &chain));
    ASSERT_GT(chain.logs, 100u) << "the chain has logs to lose";
    ASSERT_EQ(qev_update_height(store.store, chain.height), QEV_OK);
    // A new store records the chain it follows.
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
    ASSERT_TRUE(follow(store.store, node, &chain, 0));
    expect_counts(store.store, node, chain, 0);
    expect_identity(store.store, kAnvilChainId, genesis, chain.height);
    EXPECT_EQ(chain_state(store.store).rollbacks, 0u);
    ASSERT_FALSE(HasFailure()) << "the chain without forks is not indexed as the node holds it";

    const ForkCase cases[] = {
        {"one block with logs replaced by one with other logs", Fork::kReorg, 1, true, Shape::kLogs, Shape::kLogs, 0,
         false},
        {"three blocks with logs replaced by empty ones", Fork::kReorg, 3, true, Shape::kLogs, Shape::kEmpty, 0, false},
        {"three empty blocks replaced by blocks with logs, more mined on top", Fork::kReorg, 3, true, Shape::kEmpty,
         Shape::kLogs, 2, false},
        {"twenty mixed blocks above an empty fork block replaced by twenty with logs", Fork::kReorg, 20, false,
         Shape::kMixed, Shape::kLogs, 0, false},
        {"twenty blocks with logs replaced by mixed ones, more mined on top", Fork::kReorg, 20, true, Shape::kLogs,
         Shape::kMixed, 3, false},
        {"twenty empty blocks replaced by empty ones", Fork::kReorg, 20, true, Shape::kEmpty, Shape::kEmpty, 0, false},
        {"five blocks with logs rolled back, the lower height told, then new ones", Fork::kRollback, 5, true,
         Shape::kLogs, Shape::kLogs, 2, true},
        {"three blocks with logs rolled back, then empty ones and more with logs", Fork::kRollback, 3, true,
         Shape::kLogs, Shape::kEmpty, 3, false},
        {"one block with logs rolled back and mined again", Fork::kRollback, 1, true, Shape::kLogs, Shape::kLogs, 0,
         true},
    };
    uint64_t rollbacks = 0;
    for (const ForkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The fork block and the blocks above it, indexed before the fork.
        ASSERT_TRUE(append(node, rng, c.fork_logs ? Shape::kLogs : Shape::kEmpty, 1));
        ASSERT_TRUE(append(node, rng, c.replaced, c.depth));
        NodeChain before;
        ASSERT_TRUE(follow(store.store, node, &before, rollbacks));
        const uint64_t fork = before.height - c.depth;
        const std::string fork_hash = node.block_hash(fork), replaced_hash = node.block_hash(fork + 1);
        // The new blocks an hour later than those they replace: a timestamp
        // kept from a replaced block shows.
        ASSERT_TRUE(node.call("evm_increaseTime", "[3600]")) << node.error();

        if (c.kind == Fork::kReorg) {
            ASSERT_TRUE(node.reorg(c.depth, fork_txs(rng, node.emitters(), c.replacement, c.depth))) << node.error();
            ASSERT_EQ(node.height(), before.height) << "a reorganisation keeps the height";
        } else {
            ASSERT_TRUE(node.rollback(c.depth)) << node.error();
            ASSERT_EQ(node.height(), fork) << "a rollback lowers the height";
            if (c.tell_lower) {
                ASSERT_EQ(qev_update_height(store.store, fork), QEV_OK);
            }
            ASSERT_TRUE(append(node, rng, c.replacement, c.depth));
        }
        ASSERT_TRUE(append(node, rng, Shape::kLogs, c.above));
        ASSERT_EQ(node.block_hash(fork), fork_hash) << "the fork block stays";
        ASSERT_NE(node.block_hash(fork + 1), replaced_hash) << "the block above it is new";

        NodeChain after;
        EXPECT_TRUE(follow(store.store, node, &after, rollbacks + 1));
        rollbacks++;
        expect_counts(store.store, node, after, fork);
        const qev_chain_state_t s = chain_state(store.store);
        EXPECT_EQ(s.rollbacks, rollbacks);
        EXPECT_EQ(s.last_fork, fork);
        EXPECT_EQ(s.last_depth, c.depth);
        expect_identity(store.store, kAnvilChainId, genesis, after.height);
        EXPECT_EQ(cap.occurrences(message("rollback:")), rollbacks) << cap.text();
        EXPECT_EQ(cap.occurrences("ERR ["), 0u) << cap.text();
        // Each case forks the chain the one before left: stop at the first
        // that fails.
        if (HasFailure()) return;
    }
}

TEST(ChainAnvil, AForkDeeperThanTheKeptHashesHaltsTheFetcherAndLeavesTheStore) {
    QEV_SKIP_WITHOUT_ANVIL();
    Anvil node(3);
    ASSERT_EQ(node.failure(), "");
    ASSERT_TRUE(node.call("evm_setAutomine", "[false]")) << node.error();
    std::mt19937 rng(611);
    // More blocks than the fetcher keeps hashes of, nearly all with logs; the
    // newest one too, so that the store's newest block is the chain's.
    ASSERT_TRUE(append(node, rng, Shape::kMixed, 20));
    ASSERT_TRUE(append(node, rng, Shape::kLogs, 290));
    const std::string genesis = node.block_hash(0);

    struct DeepCase {
        const char *name;
        Fork kind;
        uint64_t depth;
        bool undone;  // the fork block's hash is still kept: an ordinary rollback
    };
    const DeepCase cases[] = {
        {"a reorganisation down to the oldest kept hash", Fork::kReorg, kKeptHashes - 1, true},
        {"a reorganisation one block deeper", Fork::kReorg, kKeptHashes, false},
        {"a reorganisation of 280 blocks", Fork::kReorg, 280, false},
        {"280 blocks rolled back, 290 others mined", Fork::kRollback, 280, false},
    };
    for (const DeepCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh store: a halted fetcher stays halted.
        TempDir dir;
        StoreHandle store;
        ASSERT_EQ(store.open(dir.path()), QEV_OK);
        LiveCapture cap;
        NodeChain before;
        ASSERT_TRUE(read_chain(node, &before));
        ASSERT_GT(before.height, 300u);
        ASSERT_EQ(qev_update_height(store.store, before.height), QEV_OK);
        // A new store records the chain it follows.
        ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
        ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
        ASSERT_TRUE(follow(store.store, node, &before, 0));
        expect_identity(store.store, kAnvilChainId, genesis, before.height);
        const uint64_t fork = before.height - c.depth;

        if (c.kind == Fork::kReorg) {
            ASSERT_TRUE(node.reorg(c.depth, fork_txs(rng, node.emitters(), Shape::kMixed, c.depth))) << node.error();
        } else {
            ASSERT_TRUE(node.rollback(c.depth)) << node.error();
            ASSERT_TRUE(append(node, rng, Shape::kMixed, c.depth + 10));
        }
        if (c.undone) {
            NodeChain after;
            EXPECT_TRUE(follow(store.store, node, &after, 1));
            expect_counts(store.store, node, after, fork);
            const qev_chain_state_t s = chain_state(store.store);
            EXPECT_EQ(s.rollbacks, 1u);
            EXPECT_EQ(s.last_fork, fork);
            EXPECT_EQ(s.last_depth, c.depth);
            EXPECT_EQ(cap.occurrences(message("rollback:")), 1u) << cap.text();
            EXPECT_EQ(cap.occurrences("ERR ["), 0u) << cap.text();
            continue;
        }
        ASSERT_EQ(qev_update_height(store.store, node.height()), QEV_OK);
        EXPECT_TRUE(halts(store.store));
        EXPECT_TRUE(cap.wait_for(message("reorganisation deeper than"), 5s)) << cap.text();
        // The cause, then the failed cycle's own line, once: a halted fetcher asks nothing more.
        EXPECT_EQ(cap.occurrences(message("reorganisation deeper than")), 1u) << cap.text();
        EXPECT_EQ(cap.occurrences("failed perform upstream pool"), 1u) << cap.text();
        EXPECT_EQ(cap.occurrences("ERR ["), 2u) << cap.text();
        EXPECT_EQ(cap.occurrences(message("rollback:")), 0u) << cap.text();
        EXPECT_EQ(std::string(fetcher_state(store.store).last_failure).rfind("reorganisation deeper than", 0), 0u)
            << describe(store.store);
        // The store as it was before the fork: the logs of the branch the
        // node dropped, none of the new one.
        EXPECT_EQ(block_differences(store.store, before), "");
        EXPECT_EQ(logs_of(store.store), before.logs);
        EXPECT_EQ(blocks_of(store.store), before.blocks);
        const qev_chain_state_t s = chain_state(store.store);
        EXPECT_EQ(s.rollbacks, 0u);
        EXPECT_TRUE(s.has_identity);
    }
}

// A store cut back by its host, with the fetcher stopped, is then fetched
// again from the cut; a fork that happened while the store was closed is
// undone once it is opened again, with the hashes kept from before.
TEST(ChainAnvil, HostRollbackAndAForkWhileClosed) {
    QEV_SKIP_WITHOUT_ANVIL();
    Anvil node(3);
    ASSERT_EQ(node.failure(), "");
    ASSERT_TRUE(node.call("evm_setAutomine", "[false]")) << node.error();
    std::mt19937 rng(1106);
    ASSERT_TRUE(append(node, rng, Shape::kMixed, 40));
    ASSERT_TRUE(append(node, rng, Shape::kLogs, 12));
    const std::string genesis = node.block_hash(0);
    TempDir dir;
    NodeChain chain;
    {
        StoreHandle store;
        ASSERT_EQ(store.open(dir.path()), QEV_OK);
        LiveCapture cap;
        ASSERT_TRUE(read_chain(node, &chain));
        ASSERT_EQ(qev_update_height(store.store, chain.height), QEV_OK);
        // A new store records the chain it follows.
        ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
        ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
        ASSERT_TRUE(follow(store.store, node, &chain, 0));
        // Only the store's writer may cut it: the running fetcher.
        EXPECT_EQ(qev_rollback(store.store, chain.height - 5), QEV_ERR_BUSY);
        EXPECT_EQ(logs_of(store.store), chain.logs);
        EXPECT_EQ(block_differences(store.store, chain), "");
    }

    // Four blocks replaced while the store is closed.
    const uint64_t fork = chain.height - 4;
    ASSERT_TRUE(node.reorg(4, fork_txs(rng, node.emitters(), Shape::kLogs, 4))) << node.error();
    {
        StoreHandle store;
        ASSERT_EQ(store.open(dir.path()), QEV_OK);
        LiveCapture cap;
        const qev_chain_state_t kept = chain_state(store.store);
        EXPECT_TRUE(kept.has_identity);
        EXPECT_EQ(kept.newest, chain.height) << "the hashes are kept with the store";
        ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
        NodeChain after;
        EXPECT_TRUE(follow(store.store, node, &after, 1));
        expect_counts(store.store, node, after, fork);
        const qev_chain_state_t s = chain_state(store.store);
        EXPECT_EQ(s.rollbacks, 1u);
        EXPECT_EQ(s.last_fork, fork);
        EXPECT_EQ(s.last_depth, 4u);
        expect_identity(store.store, kAnvilChainId, genesis, after.height);
        chain = after;
    }

    // The host cuts the store back, with no fetcher running.
    const uint64_t cut = chain.height - 10;
    {
        StoreHandle store;
        ASSERT_EQ(store.open(dir.path()), QEV_OK);
        LiveCapture cap;
        ASSERT_EQ(qev_rollback(store.store, cut), QEV_OK) << cap.text();
        NodeChain kept = chain;
        kept.height = cut;
        kept.per_block.resize(cut + 1);
        kept.logs = 0;
        kept.blocks = 0;
        for (uint64_t b = 0; b <= cut; b++) {
            kept.logs += static_cast<uint64_t>(kept.per_block[b]);
            if (kept.per_block[b] > 0) kept.blocks = b + 1;
        }
        EXPECT_EQ(block_differences(store.store, kept), "");
        EXPECT_EQ(logs_of(store.store), kept.logs);
        EXPECT_EQ(blocks_of(store.store), kept.blocks);
        // Nothing above the newest block: nothing to cut.
        EXPECT_EQ(qev_rollback(store.store, chain.height + 5), QEV_OK);
        EXPECT_EQ(logs_of(store.store), kept.logs);
        // The fetcher takes up again above the cut.
        ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
        NodeChain again;
        EXPECT_TRUE(follow(store.store, node, &again, 0));
        expect_counts(store.store, node, again, cut);
        EXPECT_FALSE(chain_state(store.store).halted);
        EXPECT_EQ(cap.occurrences("ERR ["), 0u) << cap.text();
    }
}

// Another node behind the URL a store was synced from: a chain with another
// id, or with the same id and another genesis block.  The recorded identity
// refuses it before anything is inserted, in the library and in qev sync.
TEST(ChainAnvil, AnotherChainBehindTheSameUrlIsRefused) {
    QEV_SKIP_WITHOUT_ANVIL();
    // The genesis hash follows the genesis timestamp (and the gas limit),
    // not the chain id: with one timestamp, only the id tells the chains
    // apart.
    const std::string timestamp = "1700000000";
    auto first = std::make_unique<Anvil>(3, std::vector<std::string>{"--timestamp", timestamp});
    ASSERT_EQ(first->failure(), "");
    const int port = first->port();
    const std::string url = first->url();
    ASSERT_TRUE(first->call("evm_setAutomine", "[false]")) << first->error();
    std::mt19937 rng(31337);
    ASSERT_TRUE(append(*first, rng, Shape::kMixed, 40));
    const std::string genesis = first->block_hash(0);
    ASSERT_FALSE(genesis.empty());

    TempDir dir;
    NodeChain chain;
    {
        StoreHandle store;
        ASSERT_EQ(store.open(dir.path()), QEV_OK);
        LiveCapture cap;
        ASSERT_TRUE(read_chain(*first, &chain));
        ASSERT_EQ(qev_update_height(store.store, chain.height), QEV_OK);
        // A new store records the chain it follows.
        ASSERT_EQ(qev_check_chain(store.store, url.c_str()), QEV_OK);
        ASSERT_EQ(qev_set_upstream(store.store, url.c_str()), QEV_OK);
        ASSERT_TRUE(follow(store.store, *first, &chain, 0));
        expect_identity(store.store, kAnvilChainId, genesis, chain.height);
    }
    {
        // The same chain again, grown meanwhile: taken up where it was left.
        // Its timestamps' files gone, as in a store made before they were
        // kept: the fill asks the node for every block's header again.
        ASSERT_TRUE(append(*first, rng, Shape::kLogs, 5));
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::remove(dir.path() + "/00.s.qev", ec)) << ec.message();
        StoreHandle store;
        ASSERT_EQ(store.open(dir.path()), QEV_OK);
        LiveCapture cap;
        EXPECT_EQ(chain_state(store.store).chain_id, kAnvilChainId);
        ASSERT_EQ(qev_set_upstream(store.store, url.c_str()), QEV_OK);
        ASSERT_TRUE(follow(store.store, *first, &chain, 0));
        expect_counts(store.store, *first, chain, 0);
        EXPECT_EQ(cap.occurrences("ERR ["), 0u) << cap.text();
    }
    first.reset();

    struct OtherChain {
        const char *name;
        std::vector<std::string> args;
        uint64_t chain_id;
        bool same_genesis;
    };
    const OtherChain others[] = {
        {"another chain id", {"--chain-id", "31338", "--timestamp", timestamp}, 31338, true},
        {"another genesis block", {"--timestamp", "1700000001"}, kAnvilChainId, false},
    };
    for (const OtherChain &o : others) {
        SCOPED_TRACE(o.name);
        Anvil other(3, o.args, port);
        ASSERT_EQ(other.failure(), "");
        ASSERT_EQ(other.url(), url);
        ASSERT_EQ(other.chain_id(), o.chain_id);
        ASSERT_EQ(other.block_hash(0) == genesis, o.same_genesis) << other.block_hash(0);
        // Taller than the store's chain and full of logs: whatever were
        // fetched would show.
        ASSERT_TRUE(other.call("evm_setAutomine", "[false]")) << other.error();
        ASSERT_TRUE(append(other, rng, Shape::kLogs, chain.height + 20));
        const uint64_t height = other.height();
        {
            StoreHandle store;
            ASSERT_EQ(store.open(dir.path()), QEV_OK);
            LiveCapture cap;
            ASSERT_EQ(qev_update_height(store.store, height), QEV_OK);
            ASSERT_EQ(qev_set_upstream(store.store, url.c_str()), QEV_OK);
            EXPECT_TRUE(halts(store.store));
            EXPECT_TRUE(cap.wait_for(message("chain refused:"), 5s)) << cap.text();
            EXPECT_EQ(cap.occurrences(message("chain refused:")), 1u) << cap.text();
            EXPECT_EQ(std::string(fetcher_state(store.store).last_failure).rfind("chain refused:", 0), 0u)
                << describe(store.store);
            EXPECT_EQ(fetcher_state(store.store).blocks_delivered, 0u);
            EXPECT_EQ(block_differences(store.store, chain), "");
            EXPECT_EQ(logs_of(store.store), chain.logs);
            EXPECT_EQ(blocks_of(store.store), chain.blocks);
            // The identity recorded stays the first chain's.
            const qev_chain_state_t s = chain_state(store.store);
            EXPECT_TRUE(s.has_identity);
            EXPECT_EQ(s.chain_id, kAnvilChainId);
            EXPECT_EQ(to_hex(s.genesis_hash, 32), genesis);
        }
#ifdef QEV_BINARY
        Result r = run_qev({"sync", dir.path(), "--rpc", url});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("chain refused:"), std::string::npos) << r.err;
        StoreHandle store;
        ASSERT_EQ(store.open(dir.path()), QEV_OK);
        EXPECT_EQ(block_differences(store.store, chain), "");
        EXPECT_EQ(logs_of(store.store), chain.logs);
        EXPECT_EQ(blocks_of(store.store), chain.blocks);
#endif
    }
}

#ifdef QEV_BINARY
// The counters of a store's manifest: blocks, logs.
std::pair<uint64_t, uint64_t> manifest(const std::string &datadir) {
    unsigned long long b = 0, l = 0;
    if (std::sscanf(read_file(datadir + "/toc.txt").c_str(), "%llu %llu", &b, &l) != 2) return {0, 0};
    return {b, l};
}

// qev sync --follow, a child process that holds the store's lock: its
// progress is read from the manifest and its log, and the store is opened
// once it has stopped.
TEST(ChainAnvilCli, SyncFollowUndoesForksAndStopsCleanly) {
    QEV_SKIP_WITHOUT_ANVIL();
    Anvil node(3);
    ASSERT_EQ(node.failure(), "");
    ASSERT_TRUE(node.call("evm_setAutomine", "[false]")) << node.error();
    std::mt19937 rng(1907);
    ASSERT_TRUE(append(node, rng, Shape::kMixed, 60));
    ASSERT_TRUE(append(node, rng, Shape::kLogs, 6));

    TempDir tmp;
    const std::string dir = tmp.file("s"), log = dir + "/qev.log";
    Background sync(qev_binary(),
                    {"sync", dir, "--rpc", node.url(), "--follow", "--confirmations", "0", "--interval", "0.2"},
                    tmp.file("out"), tmp.file("err"));
    auto output = [&] { return read_file(tmp.file("err")) + read_file(log); };
    // Until the manifest holds the chain's counters, after `rollbacks`
    // rollbacks logged.
    auto reaches = [&](const NodeChain &c, size_t rollbacks) {
        return wait_until(
            [&] {
                return exists(dir + "/toc.txt") && manifest(dir) == std::make_pair(c.blocks, c.logs) &&
                       count_of(read_file(log), message("rollback:")) >= rollbacks;
            },
            kSettle, 20ms);
    };
    NodeChain chain;
    ASSERT_TRUE(read_chain(node, &chain));
    ASSERT_TRUE(reaches(chain, 0)) << output();

    struct CliFork {
        const char *name;
        Fork kind;
        uint64_t depth;
    };
    const CliFork forks[] = {
        {"four blocks with logs replaced by others with fewer", Fork::kReorg, 4},
        {"three blocks rolled back, five new ones mined", Fork::kRollback, 3},
    };
    size_t rollbacks = 0;
    for (const CliFork &f : forks) {
        SCOPED_TRACE(f.name);
        const std::pair<uint64_t, uint64_t> before = manifest(dir);
        if (f.kind == Fork::kReorg) {
            // One block of logs where there were four: the counters change.
            ASSERT_TRUE(node.reorg(f.depth, fork_txs(rng, node.emitters(), Shape::kLogs, 1))) << node.error();
        } else {
            ASSERT_TRUE(node.rollback(f.depth)) << node.error();
            ASSERT_TRUE(append(node, rng, Shape::kLogs, f.depth + 2));
        }
        ASSERT_TRUE(read_chain(node, &chain));
        ASSERT_NE(std::make_pair(chain.blocks, chain.logs), before) << "the fork changes the counters";
        rollbacks++;
        EXPECT_TRUE(reaches(chain, rollbacks)) << output();
        if (HasFailure()) break;
        // Following goes on above the new branch.
        ASSERT_TRUE(append(node, rng, Shape::kLogs, 2));
        ASSERT_TRUE(read_chain(node, &chain));
        EXPECT_TRUE(reaches(chain, rollbacks)) << output();
        if (HasFailure()) break;
    }

    sync.signal(SIGINT);
    EXPECT_EQ(sync.wait(20s), 0) << output();
    EXPECT_NE(read_file(tmp.file("err")).find("qev sync: stopped (Interrupt)"), std::string::npos) << output();
    EXPECT_EQ(count_of(read_file(log), message("rollback:")), rollbacks) << output();
    EXPECT_EQ(count_of(read_file(log), "ERR ["), 0u) << output();
    StoreHandle store;
    ASSERT_EQ(store.open(dir), QEV_OK);
    EXPECT_EQ(block_differences(store.store, chain), "");
    EXPECT_EQ(filter_differences(store.store, node.rpc(), split_filters(node.emitters(), 0, chain.height)), "");
}
#endif

}  // namespace
