// Killing the host with SIGKILL at random moments: a child process opens a
// store, gives it a node and a height and waits while the fetcher syncs;
// the test kills it at moments of its choosing (on the way through the
// chain, and the moment a new page file appears), checks what the directory
// holds, and starts it again.  After every kill the store opens and holds an
// exact prefix of the chain; at the end it holds the chain, every block
// once.  A kill during the creation of a new store leaves a directory that
// opens as that new store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include <dirent.h>

#include "anvil.hpp"
#include "grow_rows.hpp"
#include "handle.hpp"
#include "http_node.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

uint64_t seed_from_env() {
    const char *s = std::getenv("QEV_REL_SEED");
    return s != nullptr ? std::strtoull(s, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
}

// What a round ended with.
struct Kill {
    bool killed = false;          // false: the child ended on its own first
    bool page_was_short = false;  // the page file being watched was not yet at full size
};

// Starts the child on `args`, waits until `trigger` holds (polled every
// `poll`), lets `delay_us` more pass and kills it.  With a watched page file
// the child is first stopped where it is, so that the file's size tells
// whether the kill lands while the page is being created.
Kill kill_when(const std::vector<std::string> &args, const std::string &logdir, const std::string &tag,
               const std::function<bool()> &trigger, int delay_us, const std::string &watched = "", int64_t full = 0,
               std::chrono::microseconds poll = std::chrono::microseconds(100)) {
    Kill k;
    qevtest::Child c(args, logdir, tag);
    bool fired = qevtest::wait_until([&] { return trigger() || c.wait(0ms) >= 0; }, 120s, poll);
    if (c.running() && fired) {
        if (!watched.empty()) {
            c.signal(SIGSTOP);
            k.page_was_short = qevtest::file_size(watched) < full;
        }
        if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        k.killed = c.signal(SIGKILL) && c.wait() == 128 + SIGKILL;
    }
    return k;
}

// Runs the child once more, to the end of the sync: empty when it exits 0,
// else its status and what it wrote to standard error.
std::string sync_to_end(const std::vector<std::string> &args, const std::string &logdir,
                        std::chrono::milliseconds limit) {
    qevtest::Child last(args, logdir, "final");
    const int status = last.wait(limit);
    if (status == 0) return "";
    return "exit " + std::to_string(status) + ": " + qevtest::read_file(last.err_path).substr(0, 2000);
}

// The store in `dir` holds exactly the first blocks of a chain whose
// per-block counts are `per_block` (prefix sums in `prefix`); returns its
// blocks_count.  `last_blocks` may only grow.
uint64_t expect_exact_prefix(const std::string &dir, const std::vector<uint64_t> &prefix, uint64_t last_blocks,
                             const std::function<void(qev_t *, uint64_t)> &more = nullptr) {
    qev_t *store = nullptr;
    qevtest::Capture err(2);
    qev_status_t rc = qev_open(dir.c_str(), 0, &store);
    err.stop();
    EXPECT_EQ(rc, QEV_OK) << err.text();
    if (rc != QEV_OK) return last_blocks;
    uint64_t b = qevtest::blocks_of(store), l = qevtest::logs_of(store);
    EXPECT_GE(b, last_blocks) << "the store lost blocks";
    EXPECT_LT(b, prefix.size()) << "blocks beyond the chain";
    if (b < prefix.size()) {
        EXPECT_EQ(l, prefix[b]) << "logs of blocks below " << b;
        if (b > 0) {
            qevtest::LogFilter f;
            f.to = b - 1;
            EXPECT_EQ(qevtest::store_count(store, f), static_cast<int64_t>(prefix[b]));
        }
        if (more) more(store, b);
    }
    qev_free(store);
    return b;
}

// ---------------------------------------------------------------------------

// The scripted node serves a chain whose log 1,000,000 lies in block 10000
// and which goes on past block 100,000.  The test inserts most of the dense
// part itself, so that the fetcher soon creates data page 01; later it
// creates blocks page 01.
TEST(KillDuringSync, ScriptedNodeRoundsLoseNothingAndRepeatNothing) {
    qevtest::ShapedChain c;
    c.seed = 31;
    c.height = 130000;
    c.dense_until = 10100;
    c.dense_logs = 100;
    c.empty_pct = 85;
    c.max_logs = 3;
    const qevtest::ChainIndex index(c);
    std::vector<uint64_t> prefix(c.height + 2);
    for (uint64_t b = 0; b <= c.height + 1; b++) prefix[b] = b == 0 ? 0 : index.logs(0, b - 1);
    qevtest::HttpNode node([&c](const qevtest::RpcRequest &r) { return c.reply(r); });
    ASSERT_TRUE(node.ok());
    qevtest::TempDir scratch;
    std::string dir = scratch.sub("store"), logs = scratch.sub("logs");
    {
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        std::vector<qev_log_t> batch;
        for (uint64_t b = 0; b < 9900; b += 900) {
            batch.clear();
            c.append_logs(b, std::min<uint64_t>(9899, b + 899), batch);
            ASSERT_EQ(qev_insert(store, batch.size(), batch.data()), QEV_OK);
        }
        qev_free(store);
    }

    const uint64_t seed = seed_from_env();
    std::mt19937_64 rng(seed);
    std::printf("QEV_REL_SEED=%llu\n", static_cast<unsigned long long>(seed));
    std::vector<std::string> args = {"sync",
                                     dir,
                                     node.url(),
                                     std::to_string(c.height),
                                     std::to_string(c.blocks_count()),
                                     std::to_string(index.total())};

    // The rounds in chain order: the moment each of the two new pages
    // appears, and random blocks (kept clear of block 100,000, so that no
    // round overshoots into the page round).
    struct Round {
        uint64_t at;
        std::string page;  // non-empty: kill when this page file appears
        int64_t full;
    };
    std::vector<Round> rounds = {{10000, "01.a.qev", static_cast<int64_t>(qevtest::kAddressPageBytes)},
                                 {100000, "01.b.qev", static_cast<int64_t>(qevtest::kBlocksPageBytes)}};
    std::uniform_int_distribution<uint64_t> block(10100, c.height - 1000);
    while (rounds.size() < 14) {
        uint64_t at = block(rng);
        if (at + 3000 > 100000 && at < 100500) continue;
        rounds.push_back({at, "", 0});
    }
    std::sort(rounds.begin(), rounds.end(), [](const Round &a, const Round &b) { return a.at < b.at; });

    uint64_t blocks = 9900, kills = 0, short_pages = 0;
    for (size_t i = 0; i < rounds.size(); i++) {
        const Round &r = rounds[i];
        SCOPED_TRACE("round " + std::to_string(i) + " at block " + std::to_string(r.at));
        std::string watched = r.page.empty() ? "" : dir + "/" + r.page;
        if (!watched.empty() && qevtest::exists(watched)) continue;  // an earlier round ran past it
        auto trigger = [&]() -> bool {
            if (!watched.empty()) return qevtest::exists(watched);
            uint64_t mb = 0, ml = 0;
            return qevtest::manifest_counters(dir, &mb, &ml) && mb >= r.at;
        };
        int delay = r.page.empty() ? static_cast<int>(rng() % 3000) : static_cast<int>(rng() % 200);
        Kill k = kill_when(args, logs, "round" + std::to_string(i), trigger, delay, watched, r.full,
                           std::chrono::microseconds(watched.empty() ? 100 : 0));
        kills += k.killed;
        short_pages += k.page_was_short;
        blocks = expect_exact_prefix(dir, prefix, blocks);
        if (HasFailure()) return;
    }

    ASSERT_EQ(sync_to_end(args, logs, 180s), "");
    std::printf("kill -9 rounds: %llu killed, %llu with the watched page file not yet full\n",
                static_cast<unsigned long long>(kills), static_cast<unsigned long long>(short_pages));
    ::testing::Test::RecordProperty("kills", static_cast<int>(kills));
    EXPECT_GE(kills, 12u);

    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    EXPECT_EQ(qevtest::blocks_of(store), c.blocks_count());
    EXPECT_EQ(qevtest::chain_mismatch(store, index), "");
    qev_free(store);
}

// ---------------------------------------------------------------------------

// anvil serves a chain of a few thousand blocks filled by the emitter; the
// child is killed at random blocks of its sync, and at the end every block
// holds what anvil's eth_getLogs says, as do filters on addresses and topics.
TEST(KillDuringSync, AnvilRoundsLoseNothingAndRepeatNothing) {
    QEV_SKIP_WITHOUT_ANVIL();
    qevtest::TempDir scratch;
    std::string dir = scratch.sub("store"), logs = scratch.sub("logs");
    // Pruned history keeps mining fast (logs stay available).
    qevtest::Anvil anvil(2, {"--prune-history"});
    ASSERT_EQ(anvil.failure(), "");

    const uint64_t seed = seed_from_env();
    std::mt19937_64 rng(seed);
    std::printf("QEV_REL_SEED=%llu\n", static_cast<unsigned long long>(seed));
    const std::vector<std::string> &emitters = anvil.emitters();
    std::vector<std::string> values;
    for (int v = 0; v < 6; v++) values.push_back(qevtest::topic_hex(static_cast<uint64_t>(v)));
    for (int i = 0; i < 120; i++) {
        int txs = 1 + static_cast<int>(rng() % 2);
        for (int t = 0; t < txs; t++) {
            // Five logs: none of four random values as topics, then the
            // first one to all four of them.
            std::vector<std::string> words;
            for (int w = 0; w < 4; w++) words.push_back(values[rng() % values.size()]);
            std::string data = "0x";
            for (size_t k = 0; k <= words.size(); k++)
                data += qevtest::emitter_record({words.begin(), words.begin() + static_cast<long>(k)});
            ASSERT_FALSE(anvil.send(emitters[rng() % 2], data).empty()) << anvil.error();
        }
        ASSERT_TRUE(anvil.mine(1 + rng() % 30)) << anvil.error();
    }
    const uint64_t height = anvil.height();
    std::vector<qevtest::Anvil::Log> truth = anvil.logs(0, height);
    ASSERT_FALSE(truth.empty()) << anvil.error();
    std::vector<uint64_t> per_block(height + 1, 0), prefix(height + 2, 0);
    for (auto &l : truth) per_block[l.block]++;
    for (uint64_t b = 0; b <= height; b++) prefix[b + 1] = prefix[b] + per_block[b];
    uint64_t want_blocks = 0;
    for (uint64_t b = 0; b <= height; b++)
        if (per_block[b] > 0) want_blocks = b + 1;

    std::vector<std::string> args = {
        "sync", dir, anvil.url(), std::to_string(height), std::to_string(want_blocks), std::to_string(truth.size())};
    std::vector<uint64_t> targets;
    std::uniform_int_distribution<uint64_t> block(1, want_blocks - 1);
    while (targets.size() < 10) targets.push_back(block(rng));
    std::sort(targets.begin(), targets.end());
    uint64_t blocks = 0, kills = 0;
    for (size_t i = 0; i < targets.size(); i++) {
        SCOPED_TRACE("round " + std::to_string(i) + " at block " + std::to_string(targets[i]));
        auto trigger = [&]() -> bool {
            uint64_t mb = 0, ml = 0;
            return qevtest::manifest_counters(dir, &mb, &ml) && mb >= targets[i];
        };
        Kill k = kill_when(args, logs, "anvil" + std::to_string(i), trigger, static_cast<int>(rng() % 2000));
        kills += k.killed;
        blocks = expect_exact_prefix(dir, prefix, blocks);
        if (HasFailure()) return;
    }
    ASSERT_EQ(sync_to_end(args, logs, 120s), "");
    std::printf("kill -9 rounds against anvil: %llu killed of %zu; %zu logs in %llu blocks\n",
                static_cast<unsigned long long>(kills), targets.size(), truth.size(),
                static_cast<unsigned long long>(height + 1));
    ::testing::Test::RecordProperty("kills", static_cast<int>(kills));

    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    EXPECT_EQ(qevtest::blocks_of(store), want_blocks);
    EXPECT_EQ(qevtest::logs_of(store), truth.size());
    uint64_t wrong = 0;
    for (uint64_t b = 0; b <= height; b++)
        if (qevtest::store_block_logs(store, b) != static_cast<int64_t>(per_block[b])) wrong++;
    EXPECT_EQ(wrong, 0u) << "blocks with a wrong number of logs";
    // Filters by address and by topic at each position, against anvil's logs.
    for (const std::string &a : emitters) {
        int64_t n = 0;
        for (auto &l : truth) n += l.address == a;
        EXPECT_EQ(qevtest::store_count(store, qevtest::Filter{a, 0, height, {a}, {}}), n) << a;
    }
    for (int k = 0; k < 4; k++)
        for (const std::string &v : values) {
            qevtest::Filter f{"topic", 0, height, {}, {}};
            f.topics[k] = {v};
            int64_t n = 0;
            for (auto &l : truth) n += l.topics.size() > static_cast<size_t>(k) && l.topics[k] == v;
            EXPECT_EQ(qevtest::store_count(store, f), n) << "topic " << k << " " << v;
        }
    qev_free(store);
}

// ---------------------------------------------------------------------------

// A host that inserts without pause and leaves its index at work is killed
// at moments of the index's files: while a run file is written, just after
// one is in place, while the sealed page's file is written, just after it is
// (the runs below it going), and at random moments; every reopened store
// counts exactly at once and once indexed, and the last opening leaves no
// temporary file and no run file that no run uses.
TEST(KillDuringIndexing, EveryReopenedStoreCountsExactly) {
    constexpr uint64_t kSeed = 17;
    namespace grow = qevtest::grow;
    const grow::Pick picks[] = {{0, UINT64_MAX}, {5, UINT64_MAX}, {1000 + 777, UINT64_MAX}, {UINT64_MAX, 2}, {0, 0}};
    auto filter = [](const grow::Pick &p) {
        qevtest::Filter f;
        if (p.address != UINT64_MAX) f.addresses = {qevtest::address_hex(p.address)};
        if (p.topic0 != UINT64_MAX) f.topics[0] = {qevtest::topic_hex(p.topic0)};
        return f;
    };
    qevtest::TempDir scratch;
    const std::string dir = scratch.sub("store"), logs = scratch.sub("logs");
    // Names in the directory ending so.
    auto any = [&](const char *suffix) {
        bool found = false;
        if (DIR *d = opendir(dir.c_str())) {
            const size_t n = std::strlen(suffix);
            while (const dirent *e = readdir(d)) {
                const size_t m = std::strlen(e->d_name);
                found |= m >= n && std::strcmp(e->d_name + m - n, suffix) == 0;
            }
            closedir(d);
        }
        return found;
    };
    // Run files as (first, end, written: still .tmp).
    struct RunName {
        uint64_t first, end;
        bool tmp;
    };
    auto runs = [&] {
        std::vector<RunName> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d)) {
                const std::string n = e->d_name;
                const bool tmp = n.size() == 43 && n.compare(33, 10, ".r.qev.tmp") == 0;
                if ((n.size() == 39 && n.compare(33, 6, ".r.qev") == 0) || tmp)
                    out.push_back({std::strtoull(n.substr(0, 16).c_str(), nullptr, 16),
                                   std::strtoull(n.substr(17, 16).c_str(), nullptr, 16), tmp});
            }
            closedir(d);
        }
        return out;
    };
    // A run file being written that replaces one in place: a merge of runs
    // (same first log, further end) or the oldest run merged again over
    // the logs it still serves once the page's file has the rest (same end).
    auto replacing = [&](bool same_first) {
        const std::vector<RunName> r = runs();
        for (const RunName &t : r)
            for (const RunName &f : r)
                if (t.tmp && !f.tmp &&
                    (same_first ? f.first == t.first && f.end < t.end : f.end == t.end && f.first < t.first))
                    return true;
        return false;
    };
    const uint64_t sealing = QEV_BLOCKS_PER_PAGE + 256 + 3000;
    struct Moment {
        const char *name;
        uint64_t blocks;  // the child grows the store to this many blocks
        std::function<bool()> when;
    };
    std::mt19937_64 rng(seed_from_env());
    const auto started = [&] { return std::chrono::steady_clock::now(); };
    auto t0 = started();
    auto after = [&](int ms) {
        return [&, ms] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms); };
    };
    const Moment moments[] = {
        {"a run file written", 30000, [&] { return any(".r.qev.tmp"); }},
        {"a run file in place", 60000, [&] { return any(".r.qev"); }},
        {"runs merged into a run file", 95000, [&] { return replacing(true); }},
        {"at random", 97000, after(static_cast<int>(rng() % 400))},
        {"the page's file written", sealing, [&] { return any(".v.qev.tmp"); }},
        {"the page's file in place", sealing, [&] { return qevtest::exists(dir + "/00.v.qev"); }},
        {"at random", sealing + 20000, after(static_cast<int>(rng() % 600))},
        // Made only when a run file straddles the page's end: else at 0.9 s.
        {"the oldest run merged again (or at 0.9 s)", sealing + 30000,
         [&, late = after(900)] { return replacing(false) || late(); }},
    };
    uint64_t fired = 0;
    for (const Moment &m : moments) {
        SCOPED_TRACE(m.name);
        t0 = started();
        const Kill k = kill_when(
            {"grow", dir, std::to_string(kSeed), std::to_string(m.blocks)}, logs, "grow", [&] { return m.when(); }, 0);
        ASSERT_TRUE(k.killed) << qevtest::read_file(logs + "/grow.err");
        fired += m.when();
        qevtest::StoreHandle s;
        qevtest::Capture err(2);
        ASSERT_EQ(s.open(dir), QEV_OK) << err.text();
        const uint64_t blocks = qevtest::blocks_of(s.store);
        for (const grow::Pick &p : picks)
            EXPECT_EQ(qevtest::store_count(s.store, filter(p)), grow::count(kSeed, blocks, p)) << "at once, " << blocks;
        s.store->vindex.wait_idle();
        for (const grow::Pick &p : picks)
            EXPECT_EQ(qevtest::store_count(s.store, filter(p)), grow::count(kSeed, blocks, p)) << "indexed, " << blocks;
        s.close();
        EXPECT_EQ(err.stop(), "") << "no file of the index is refused after a kill";
    }
    EXPECT_FALSE(any(".tmp"));
    std::printf("kill -9 during indexing: %llu of %zu moments seen before the kill\n",
                static_cast<unsigned long long>(fired), std::size(moments));
}

// A host killed while it creates a new store (its first page files are
// being made) leaves a directory that opens as that new store.
TEST(KillDuringFirstOpen, DirectoryOpensAsTheNewStore) {
    qevtest::TempDir scratch;
    std::string logs = scratch.sub("logs");
    const char *pages[] = {"00.b.qev", "00.a.qev", "00.t.qev"};
    uint64_t kills = 0, short_pages = 0;
    for (int round = 0; round < 9; round++) {
        std::string page = pages[round % 3];
        SCOPED_TRACE("round " + std::to_string(round) + ", kill when " + page + " appears");
        std::string dir = scratch.sub("store" + std::to_string(round));
        Kill k = kill_when(
            {"hold", dir}, logs, "first" + std::to_string(round), [&] { return qevtest::exists(dir + "/" + page); }, 0,
            dir + "/" + page,
            static_cast<int64_t>(page[3] == 'b'   ? qevtest::kBlocksPageBytes
                                 : page[3] == 'a' ? qevtest::kAddressPageBytes
                                                  : qevtest::kTopicPageBytes),
            std::chrono::microseconds(0));
        short_pages += k.page_was_short;
        // Killed before qev_open returned: the child had not yet said so.
        if (k.killed &&
            qevtest::read_file(logs + "/first" + std::to_string(round) + ".out").find("open ") == std::string::npos)
            kills++;
        qev_t *store = nullptr;
        qevtest::Capture err(2);
        qev_status_t rc = qev_open(dir.c_str(), 0, &store);
        err.stop();
        ASSERT_EQ(rc, QEV_OK) << "toc.txt: \"" << qevtest::read_file(dir + "/toc.txt") << "\"\n" << err.text();
        EXPECT_EQ(qevtest::blocks_of(store), 0u);
        EXPECT_EQ(qevtest::logs_of(store), 0u);
        qevtest::ShapedChain c;
        c.height = 500;
        std::vector<qev_log_t> batch;
        c.append_logs(0, c.height, batch);
        EXPECT_EQ(qev_insert(store, batch.size(), batch.data()), QEV_OK);
        EXPECT_EQ(qevtest::logs_of(store), qevtest::ChainIndex(c).total());
        qev_free(store);
    }
    std::printf("kill -9 rounds during creation: %llu of 9 killed inside qev_open, %llu with the page not yet full\n",
                static_cast<unsigned long long>(kills), static_cast<unsigned long long>(short_pages));
}

}  // namespace
