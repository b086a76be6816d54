// The chain guard against the scripted node's own chain: the identity a
// store records and the chains it refuses, the window of blocks fetched by
// hash, reorganisations followed by a rollback, a fork below every kept
// hash, and the store as a crash or damage leaves it.  The node's chain can
// fork at any block (HttpNode::set_fork); the logs of each fork come from a
// chain model of their own, so a count tells which fork a block came from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "chain.hpp"
#include "fetcher.hpp"
#include "handle.hpp"
#include "hex.hpp"
#include "http_node.hpp"
#include "log_values.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;

namespace {

constexpr uint64_t kBlocks = 2000;  // the models' length; no test goes beyond it

// The library's lines, as a host's log function receives them.
class Lines {
public:
    Lines() { qev_set_log(&Lines::take, this, QEV_LOG_ALL); }
    ~Lines() { qev_set_log(nullptr, nullptr, QEV_LOG_ALL); }
    bool has(const std::string &needle) const {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &l : lines_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s;
        for (const auto &l : lines_) s += l;
        return s;
    }

private:
    static void take(int, const char *line, void *data) {
        auto *self = static_cast<Lines *>(data);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->lines_.emplace_back(line);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

qev_chain_state_t chain_of(qev_t *store) {
    qev_chain_state_t s;
    std::memset(&s, 0x5a, sizeof s);
    EXPECT_EQ(qev_chain_state(store, &s), QEV_OK);
    return s;
}

class ChainGuard : public ::testing::Test {
protected:
    // Logs of fork v come from model v; ranges are asked only below every fork.
    Reply answer(const RpcRequest &r) {
        if (r.method == "eth_blockNumber") {
            char text[80];
            std::snprintf(text, sizeof text, "{\"jsonrpc\":\"2.0\",\"id\":%lld,\"result\":\"0x%llx\"}", r.id,
                          static_cast<unsigned long long>(node_height.load()));
            return Reply::json(text);
        }
        if (!r.parsed) return Reply::code(400, "{}");
        if (r.by_hash) return Reply::json(model(r.variant).answer(r.id, r.from, r.to));
        for (uint64_t b = r.from; b <= r.to; b++)
            if (node.variant_of(b) != 0) ranges_into_forks++;
        return Reply::json(model(0).answer(r.id, r.from, r.to));
    }
    const Chain &model(uint32_t v) const { return models.at(v); }

    void open() {
        ASSERT_EQ(store.open(dir), QEV_OK);
        qev::FetcherWaits w = qev::kFetcherWaits;
        w.idle_ms = 10;
        w.back_off_ms = 10;
        qev::fetcher_set_waits(store.store->upstream, w);
    }
    // The node's newest block and the fetcher's height both go to `height`.
    void set_height(uint64_t height) {
        node_height.store(height);
        ASSERT_EQ(qev_update_height(store.store, height), QEV_OK);
    }
    void follow(uint64_t height) {
        set_height(height);
        ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
    }
    // Until the fetcher has delivered up to `height` and sees nothing else to do.
    bool caught_up(uint64_t height, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        return wait_until(
            [&] {
                qev_fetcher_state_t s;
                qev_fetcher_state(store.store, &s);
                return s.next == height + 1;
            },
            timeout);
    }
    // Every block up to `height` counts what the node's chain holds there.
    void expect_exact(uint64_t height) {
        uint64_t total = 0, top = 0;
        for (uint64_t b = 0; b <= height; b++) {
            const uint64_t want = model(node.variant_of(b)).log_count(b, b);
            total += want;
            if (want > 0) top = b + 1;
            LogFilter f;
            f.from = f.to = b;
            ASSERT_EQ(store_count(store.store, f), static_cast<int64_t>(want)) << "block " << b;
        }
        EXPECT_EQ(store.logs(), total);
        EXPECT_EQ(store.blocks(), top);
    }

    Lines lines;  // first: it outlives the store's last lines
    TempDir tmp;
    const std::string dir = tmp.file("s");
    // One model per fork, made before the node answers from them.
    const std::vector<Chain> models = [] {
        std::vector<Chain> m;
        for (uint64_t v = 0; v < 10; v++) m.emplace_back(kBlocks, 1000 + v);
        return m;
    }();
    std::atomic<uint64_t> ranges_into_forks{0};
    std::atomic<uint64_t> node_height{0};
    HttpNode node{[this](const RpcRequest &r) { return answer(r); }};
    StoreHandle store;
};

TEST_F(ChainGuard, RecordsTheChainAndRefusesAnother) {
    ASSERT_TRUE(node.ok());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    open();
    EXPECT_FALSE(chain_of(store.store).has_identity);
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    qev_chain_state_t s = chain_of(store.store);
    EXPECT_TRUE(s.has_identity);
    EXPECT_EQ(s.chain_id, 31337u);
    EXPECT_EQ(to_hex(s.genesis_hash, 32), chain_hash(0));
    EXPECT_EQ(read_file(dir + "/chain.txt"), "chain 31337 genesis " + chain_hash(0) + "\n");
    follow(40);
    ASSERT_TRUE(caught_up(40));
    store.close();

    struct Case {
        const char *name;
        uint64_t chain_id;
        uint64_t fork_from;  // the other chain's blocks from here on
    };
    const Case cases[] = {{"another chain id", 1, UINT64_MAX}, {"another block 0", 31337, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpNode other{[this](const RpcRequest &r) { return answer(r); }};
        other.set_chain_id(c.chain_id);
        other.set_fork(c.fork_from, 7);
        open();
        const uint64_t blocks = store.blocks(), logs = store.logs();
        // The host's check says so at once; the fetcher of an identified
        // store halts without asking for a log.
        EXPECT_EQ(qev_check_chain(store.store, other.url().c_str()), QEV_ERR_NODE);
        EXPECT_TRUE(lines.has("chain refused: the node serves chain " + std::to_string(c.chain_id)));
        set_height(80);
        ASSERT_EQ(qev_set_upstream(store.store, other.url().c_str()), QEV_OK);
        ASSERT_TRUE(wait_until([&] { return chain_of(store.store).halted; }, std::chrono::seconds(30)));
        qev_fetcher_state_t f;
        qev_fetcher_state(store.store, &f);
        EXPECT_EQ(std::string(f.last_failure).rfind("chain refused: ", 0), 0u) << f.last_failure;
        for (const RpcRequest &r : other.requests()) EXPECT_NE(r.method, "eth_getLogs");
        EXPECT_EQ(store.blocks(), blocks);
        EXPECT_EQ(store.logs(), logs);
        // The store's own node again: the fetcher goes on.
        ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
        ASSERT_TRUE(wait_until([&] { return !chain_of(store.store).halted; }, std::chrono::seconds(30))) << lines.all();
        ASSERT_TRUE(caught_up(80)) << lines.all();
        expect_exact(80);
        store.close();
    }
    EXPECT_EQ(read_file(dir + "/chain.txt"), "chain 31337 genesis " + chain_hash(0) + "\n");
}

// Below the window ranges as ever; in it, one block at a time by its hash.
TEST_F(ChainGuard, RangesBelowTheWindowAndBlocksByHashInIt) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    open();
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    const uint64_t height = 1000, first = height - qev::kRecentWindow + 1;
    follow(height);
    ASSERT_TRUE(caught_up(height));
    std::vector<uint64_t> by_hash;
    for (const RpcRequest &r : node.requests()) {
        if (!r.parsed) continue;
        if (r.by_hash) {
            by_hash.push_back(r.from);
        } else {
            EXPECT_LT(r.to, first) << "a range reaches into the window";
        }
    }
    std::sort(by_hash.begin(), by_hash.end());
    by_hash.erase(std::unique(by_hash.begin(), by_hash.end()), by_hash.end());
    ASSERT_EQ(by_hash.size(), qev::kRecentWindow);
    EXPECT_EQ(by_hash.front(), first);
    EXPECT_EQ(by_hash.back(), height);
    expect_exact(height);
    ASSERT_TRUE(wait_until([&] { return chain_of(store.store).newest == height; }, std::chrono::seconds(30)));
    const qev_chain_state_t s = chain_of(store.store);
    EXPECT_EQ(s.hashes, qev::kRecentWindow);
    EXPECT_EQ(s.newest, height);
    EXPECT_EQ(s.rollbacks, 0u);
}

// A height far below the node's newest block holds no block that a
// reorganisation may still replace: ranges all the way.
TEST_F(ChainGuard, AHeightFarBelowTheNodesHeadIsFetchedInRanges) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    open();
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    node_height.store(1900);
    ASSERT_EQ(qev_update_height(store.store, 600), QEV_OK);
    ASSERT_EQ(qev_set_upstream(store.store, node.url().c_str()), QEV_OK);
    ASSERT_TRUE(caught_up(600));
    for (const RpcRequest &r : node.requests()) EXPECT_FALSE(r.by_hash) << "block " << r.from;
    expect_exact(600);
}

TEST_F(ChainGuard, FollowsReorganisationsWithinTheWindow) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    open();
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    uint64_t height = 300;
    follow(height);
    ASSERT_TRUE(caught_up(height));
    expect_exact(height);

    struct Case {
        const char *name;
        uint64_t depth;    // blocks replaced below the height
        int64_t grow;      // the node's new height against the old one
        uint64_t fork_at;  // expected newest block kept
    };
    // A reorganisation at the same height; a shorter chain then a longer one
    // (the node went back, as a rollback of the node does); a fork below a
    // range of blocks without logs.
    const Case cases[] = {
        {"depth 1", 1, 0, 299},
        {"depth 3", 3, 0, 297},
        {"depth 20, two more blocks", 20, 2, 282},
        {"node back 5 blocks", 5, -5, 297},
    };
    uint32_t variant = 1;
    uint64_t rollbacks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t first = height - c.depth + 1;
        if (c.grow < 0) {
            node.set_chain_top(height + static_cast<uint64_t>(c.grow));
            height += static_cast<uint64_t>(c.grow);
            set_height(height);
        } else {
            node.set_fork(first, variant++);
            height += static_cast<uint64_t>(c.grow);
            set_height(height);
        }
        ASSERT_TRUE(
            wait_until([&] { return chain_of(store.store).rollbacks == rollbacks + 1; }, std::chrono::seconds(30)))
            << lines.all();
        rollbacks++;
        ASSERT_TRUE(caught_up(height));
        const qev_chain_state_t s = chain_of(store.store);
        EXPECT_EQ(s.last_fork, c.grow < 0 ? height : first - 1);
        EXPECT_FALSE(s.halted);
        EXPECT_TRUE(lines.has("rollback: depth " + std::to_string(s.last_depth) + ", fork at block " +
                              std::to_string(s.last_fork)));
        expect_exact(height);
        if (c.grow < 0) node.set_chain_top(UINT64_MAX);
    }
    EXPECT_EQ(ranges_into_forks.load(), 0u);
    // What the store holds is what a reopening finds.
    store.close();
    open();
    expect_exact(height);
}

TEST_F(ChainGuard, AForkBelowEveryKeptHashHaltsAndChangesNothing) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    open();
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    const uint64_t height = 600;
    follow(height);
    ASSERT_TRUE(caught_up(height));
    const uint64_t blocks = store.blocks(), logs = store.logs();
    node.set_fork(height - qev::kRecentWindow - 10, 1);
    ASSERT_TRUE(wait_until([&] { return chain_of(store.store).halted; }, std::chrono::seconds(30))) << lines.all();
    EXPECT_TRUE(lines.has("reorganisation deeper than the 256 kept hashes"));
    EXPECT_EQ(store.blocks(), blocks);
    EXPECT_EQ(store.logs(), logs);
    EXPECT_EQ(chain_of(store.store).rollbacks, 0u);
}

// A store whose blocks go beyond its kept hashes (an insert whose hashes
// were not written, or a rollback cut short by a crash) is cut back to them
// when its fetcher starts, and fetched again from there.
TEST_F(ChainGuard, AStoreAboveItsKeptHashesIsCutBackAtTheStart) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    open();
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    follow(100);
    ASSERT_TRUE(caught_up(100));
    store.close();
    open();
    // Blocks 101 to 105 that the node's chain does not hold.
    std::vector<qev_log_t> extra;
    for (uint64_t b = 101; b <= 105; b++) extra.push_back(make_log(b, 9, {9}));
    ASSERT_EQ(store.insert(extra), QEV_OK);
    follow(120);
    ASSERT_TRUE(caught_up(120)) << lines.all();
    EXPECT_TRUE(lines.has("blocks 101 to 105 were not checked against the chain: cut back"));
    expect_exact(120);
}

TEST_F(ChainGuard, DamagedFilesAreNeverTakenForAChain) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    open();
    ASSERT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_OK);
    follow(50);
    ASSERT_TRUE(caught_up(50));
    store.close();
    // Damaged hashes are fetched again; the store stays exact.
    std::string hashes = read_file(dir + "/hashes.qev");
    ASSERT_GT(hashes.size(), 40u);
    hashes[30] ^= 1;
    write_file(dir + "/hashes.qev", hashes);
    open();
    EXPECT_EQ(chain_of(store.store).hashes, 0u);
    follow(60);
    ASSERT_TRUE(caught_up(60));
    expect_exact(60);
    // The hashes are written after the blocks they cover.
    EXPECT_TRUE(wait_until([&] { return chain_of(store.store).newest == 60; }, std::chrono::seconds(30)));
    store.close();
    // A damaged identity lets no chain in.
    write_file(dir + "/chain.txt", "chain 31337 genesis 0x12\n");
    open();
    EXPECT_TRUE(lines.has("chain.txt is damaged"));
    EXPECT_EQ(qev_check_chain(store.store, node.url().c_str()), QEV_ERR_IO);
    EXPECT_TRUE(lines.has("chain refused: the store's chain.txt cannot be read"));
}

// The guard alone, over a store of the test's own and a bare fetcher: what
// the guard keeps is what the fetcher delivered, never a block it fetched
// and checked that the store then refused.
TEST(ChainGuardOverAnyStore, AHashIsKeptOnlyOnceItsBlockIsStored) {
    constexpr uint64_t kHeight = 400, kRefused = 200;  // window: blocks 145 to 400
    const Chain model(kBlocks, 1000);
    HttpNode node{[&](const RpcRequest &r) {
        if (r.method == "eth_blockNumber")
            return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) + ",\"result\":\"0x190\"}");
        return Reply::json(model.answer(r.id, r.from, r.to));
    }};
    struct Sink {
        qev_upstream_t *u = nullptr;
        std::atomic<bool> refuse{true};
        std::atomic<uint64_t> stored{0};  // blocks taken, in order
        std::atomic<int> rollbacks{0};
    } sink;
    // The block a delivery of the guard's carries is the fetcher's position.
    const auto take = [](vector_t *, void *data) noexcept -> qev_status_t {
        auto *k = static_cast<Sink *>(data);
        if (k->u->next.load() == kRefused && k->refuse.load()) return QEV_ERR_IO;
        k->stored.store(k->u->next.load() + 1);
        return QEV_OK;
    };
    qev::ChainStore store;
    store.ctx = &sink;
    store.window = qev::kRecentWindow;
    store.blocks = [](void *ctx) { return static_cast<Sink *>(ctx)->stored.load(); };
    store.rollback = [](void *ctx, uint64_t) -> qev_status_t {
        static_cast<Sink *>(ctx)->rollbacks++;
        return QEV_OK;
    };
    TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_EQ(qev_upstream_init(&sink.u, 0, take, &sink), QEV_OK);
    auto guard = std::make_unique<qev::ChainGuard>(store, dir.c_str(), &sink.u->stop);
    ASSERT_EQ(guard->check(node.url().c_str()), QEV_OK);
    sink.u->chain = guard.get();
    qev::FetcherWaits w = qev::kFetcherWaits;
    w.idle_ms = w.back_off_ms = 10;
    qev::fetcher_set_waits(sink.u, w);
    ASSERT_EQ(qev_upstream_set_height(sink.u, kHeight), QEV_OK);
    ASSERT_EQ(qev_upstream_set_url(sink.u, node.url().c_str()), QEV_OK);

    // Refused again and again: the kept hashes, in memory and in the file,
    // end at the block below.
    ASSERT_TRUE(wait_until(
        [&] {
            qev_fetcher_state_t f;
            qev_upstream_state(sink.u, &f);
            return f.next == kRefused && f.failed_cycles >= 3;
        },
        std::chrono::seconds(30)));
    qev_chain_state_t c;
    guard->state(&c);
    EXPECT_EQ(c.newest, kRefused - 1);
    {
        qev::ChainGuard reader(store, dir.c_str(), nullptr);
        reader.load();
        reader.state(&c);
        EXPECT_EQ(c.newest, kRefused - 1) << "hashes.qev holds no block the store refused";
    }

    // Taken: every block to the height, and the hashes kept are the chain's,
    // one per block.
    sink.refuse.store(false);
    ASSERT_TRUE(wait_until(
        [&] {
            guard->state(&c);
            return c.newest == kHeight;
        },
        std::chrono::seconds(30)));
    qev_upstream_free(sink.u);
    EXPECT_EQ(sink.stored.load(), kHeight + 1);
    EXPECT_EQ(sink.rollbacks.load(), 0);
    std::vector<qev::Hash32> kept;
    uint64_t first = 0;
    guard->save(&kept, &first);
    ASSERT_EQ(kept.size(), qev::kRecentWindow);
    EXPECT_EQ(first + kept.size() - 1, kHeight);
    for (uint64_t i = 0; i < kept.size(); i++) {
        const std::string want = chain_hash(first + i);
        qev::Hash32 h{};
        ASSERT_TRUE(qev::hash_from_text(want.data(), want.size(), h.b));
        EXPECT_TRUE(kept[i] == h) << "block " << first + i;
    }
}

}  // namespace
