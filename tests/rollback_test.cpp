// Cutting a store back to a block.  A table of cuts (inside a page, across a
// blocks page and a data page boundary, to a block without logs, just below
// the newest, nothing to cut, refusals at the window, a sealed page and the
// store's first block): after the cut and new logs, the store holds the very
// records, fingerprints and counters of a store built directly with the
// final logs, counts as it and as the brute force do (index on and off), and
// so again after reopening.  Then the manifest's shorter text, queries on
// other threads while the writer cuts and grows the store again (each answer
// is the count of one of the states the store went through), and a host
// killed at random moments while it does that (each reopening holds one of
// those states, at the manifest's counters).
#define QEV_TEST_DEFINE_SANITIZER_OPTIONS
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handle.hpp"
#include "line_capture.hpp"
#include "log_model.hpp"
#include "log_values.hpp"
#include "malloc_failure.hpp"
#include "reliability_util.hpp"
#include "rollback_rounds.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using qevtest::Count;
using qevtest::Model;
using qevtest::Row;
using qevtest::StoreHandle;
using qevtest::TempDir;
namespace rounds = qevtest::rounds;

constexpr uint64_t kPage = QEV_BLOCKS_PER_PAGE;

// ---------------------------------------------------------------------------
// Comparing a store with one built directly

// The same counters, block records and fingerprints.
void expect_identical(qev_t *a, qev_t *b, const std::string &what) {
    ASSERT_EQ(qevtest::blocks_of(a), qevtest::blocks_of(b)) << what;
    ASSERT_EQ(qevtest::logs_of(a), qevtest::logs_of(b)) << what;
    const uint64_t blocks = qevtest::blocks_of(a), logs = qevtest::logs_of(a);
    for (uint64_t p = 0; p * kPage < blocks; p++) {
        const uint64_t n = std::min(kPage, blocks - p * kPage);
        ASSERT_EQ(std::memcmp(a->blocks_table.get(p), b->blocks_table.get(p), n * sizeof(qev_block_t)), 0)
            << what << ": records of blocks page " << p;
    }
    for (uint64_t d = 0; d * QEV_LOGS_PER_PAGE < logs; d++) {
        const uint64_t n = std::min<uint64_t>(QEV_LOGS_PER_PAGE, logs - d * QEV_LOGS_PER_PAGE);
        ASSERT_EQ(std::memcmp(a->addresses_table.get(d), b->addresses_table.get(d), n * 8), 0)
            << what << ": address fingerprints of data page " << d;
        ASSERT_EQ(std::memcmp(a->topics_table.get(d), b->topics_table.get(d), n * 32), 0)
            << what << ": topic fingerprints of data page " << d;
    }
}

// A random query over the model's values, its range often around `cut`.
Model::Query random_query(std::mt19937_64 &rng, const Model &m, uint64_t cut) {
    Model::Query q{};
    const uint64_t blocks = std::max<uint64_t>(m.blocks, 1);
    switch (rng() % 4) {
    case 0: q.from = 0, q.to = ~0ull; break;
    case 1: q.from = cut > 300 ? cut - rng() % 300 : 0, q.to = cut + rng() % 300; break;
    case 2: q.from = rng() % blocks, q.to = q.from + rng() % blocks; break;
    default: q.from = cut - std::min<uint64_t>(cut, rng() % 3), q.to = q.from; break;
    }
    const Row r = m.rows.empty() ? Row{0, 1, {11, 0, 0, 0}} : m.rows[rng() % m.rows.size()];
    switch (rng() % 6) {
    case 0: break;  // no filter: from the offsets
    case 1: q.addresses = {r.address}; break;
    case 2: q.topics[0] = {11, r.topic[0]}; break;
    case 3: q.addresses = {1, r.address}, q.topics[0] = {r.topic[0]}; break;
    case 4: q.topics[1] = {21}; break;
    default: q.addresses = {r.address}, q.topics[2] = {r.topic[2]}; break;
    }
    if (rng() % 5 == 0) q.limit = static_cast<int64_t>(1 + rng() % 50);
    return q;
}

// Counts of `a` equal those of `b` and of the model, with the index on and
// off once both have indexed everything.
void expect_same_counts(qev_t *a, qev_t *b, const Model &m, uint64_t cut, int queries, const std::string &what) {
    a->vindex.wait_idle();
    b->vindex.wait_idle();
    std::mt19937_64 rng(cut * 31 + static_cast<uint64_t>(queries));
    for (const bool index : {true, false}) {
        a->vindex.set_enabled(index);
        b->vindex.set_enabled(index);
        for (int i = 0; i < queries; i++) {
            const Model::Query q = random_query(rng, m, cut);
            const qevtest::Filter f = qevtest::to_filter(q);
            const Count want = m.count(q);
            ASSERT_EQ(qevtest::run_query(a, f), want) << what << ", index " << index << ", query " << i;
            ASSERT_EQ(qevtest::run_query(b, f), want) << what << ", fresh store, index " << index << ", query " << i;
        }
    }
    a->vindex.set_enabled(true);
    b->vindex.set_enabled(true);
}

Model model_of(std::vector<Row> rows) {
    Model m;
    m.rows = std::move(rows);
    m.index();
    return m;
}

// ---------------------------------------------------------------------------
// The table of cuts

struct CutCase {
    const char *name;
    std::function<Model(std::mt19937_64 &)> original;
    // The cut, from the original model (after `before`, if any).
    std::function<uint64_t(const Model &)> block;
    qev_status_t status;
    std::string line;         // refused: what the one ERR line holds
    uint64_t before = ~0ull;  // a cut made first (it succeeds)
    uint64_t floor = 0;       // blocks_count of a cut that keeps no log
    int queries = 60;
};

uint64_t newest(const Model &m) { return m.blocks - 1; }

// A block of the last 200 below the newest that holds no log.
uint64_t block_without_logs(const Model &m) {
    for (uint64_t b = newest(m) - 2; b > newest(m) - 200; b--)
        if (m.begin[b] == m.begin[b + 1]) return b;
    return 0;
}

// About 1,080,000 logs in 2,400 blocks: data page 00 ends some 180 blocks
// below the newest.
Model dense(std::mt19937_64 &rng) { return model_of(qevtest::random_rows(rng, 0, 2400, 10, 900)); }

uint64_t before_data_page_end(const Model &m) { return m.rows[QEV_LOGS_PER_PAGE].block - 3; }

// Logs up to block 99,989 and one in block 100,299: page 00 seals (100,300
// blocks is more than 256 past its end) while nothing lies between.
Model sealed_page(std::mt19937_64 &rng) {
    std::vector<Row> rows = qevtest::random_rows(rng, 0, 99990);
    rows.push_back(qevtest::random_row(rng, 100299));
    return model_of(std::move(rows));
}

// A store whose first log lies in block 200,010: blocks page 01 is a page of
// holes, and the store's first block is 200,000.
Model late_start(std::mt19937_64 &rng) {
    std::vector<Row> rows = qevtest::random_rows(rng, 200010, 200100, 6);
    rows.push_back(qevtest::random_row(rng, 200100));
    return model_of(std::move(rows));
}

Model small(std::mt19937_64 &rng) { return qevtest::random_model(rng, 3000); }
Model two_pages(std::mt19937_64 &rng) { return qevtest::random_model(rng, kPage + 100); }

const CutCase kCuts[] = {
    {"InsideAPage", small, [](const Model &m) { return newest(m) - 100; }, QEV_OK, ""},
    {"JustBelowTheNewest", small, [](const Model &m) { return newest(m) - 1; }, QEV_OK, ""},
    {"ToABlockWithoutLogs", small, block_without_logs, QEV_OK, ""},
    {"AtTheWindowsEdge", small, [](const Model &m) { return newest(m) - qev::kRecentWindow; }, QEV_OK, ""},
    {"AcrossABlocksPageBoundary", two_pages, [](const Model &) { return kPage - 50; }, QEV_OK, ""},
    {"AcrossADataPageBoundary", dense, before_data_page_end, QEV_OK, "", ~0ull, 0, 12},
    {"NothingToCutAtTheNewest", small, newest, QEV_OK, ""},
    {"NothingToCutAboveTheNewest", small, [](const Model &m) { return newest(m) + 10; }, QEV_OK, ""},
    {"RefusedBeyondTheWindow", small, [](const Model &m) { return newest(m) - qev::kRecentWindow - 1; },
     QEV_ERR_REFUSED, "more than the 256 kept below the newest block"},
    {"RefusedInASealedPage", sealed_page, [](const Model &) { return kPage - 100; }, QEV_ERR_REFUSED,
     "blocks page 00 is sealed, up to block 99999", 100100},
    {"ToTheStoresFirstBlock", late_start, [](const Model &) { return 2 * kPage + 5; }, QEV_OK, "", ~0ull,
     2 * kPage + 1},
    {"RefusedBelowTheStoresFirstBlock", late_start, [](const Model &) { return 2 * kPage - 10; }, QEV_ERR_REFUSED,
     "the store holds no block below 200000"},
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class RollbackCuts : public ::testing::TestWithParam<CutCase> {};

// The rows of `m` at or below block b.
std::vector<Row> kept_rows(const Model &m, uint64_t b) {
    std::vector<Row> rows;
    for (const Row &r : m.rows)
        if (r.block <= b) rows.push_back(r);
    return rows;
}

// One past the newest row's block, or `floor` when none.
uint64_t blocks_after(const std::vector<Row> &rows, uint64_t floor) {
    return rows.empty() ? floor : std::max(rows.back().block + 1, floor);
}

TEST_P(RollbackCuts, LeaveTheStoreOfTheFinalLogs) {
    const CutCase &c = GetParam();
    std::mt19937_64 rng(std::hash<std::string>{}(c.name));
    Model m = c.original(rng);
    TempDir dir, fresh_dir;
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    qevtest::insert_rows(s, m.rows, 0, m.rows.size());
    s.store->vindex.wait_idle();  // runs over the newest logs, which the cut must drop
    if (c.before != ~0ull) {
        ASSERT_EQ(qev_rollback(s.store, c.before), QEV_OK);
        m = model_of(kept_rows(m, c.before));
        ASSERT_EQ(s.blocks(), blocks_after(m.rows, c.floor));
    }
    const uint64_t block = c.block(m);
    const uint64_t blocks0 = s.blocks(), logs0 = s.logs();

    qevtest::Capture err(2);
    const qev_status_t rc = qev_rollback(s.store, block);
    const std::string lines = err.stop();
    ASSERT_EQ(rc, c.status) << lines;
    uint64_t top = block;  // the new logs go above it
    if (c.status == QEV_OK) {
        EXPECT_EQ(lines, "");
        if (block < newest(m)) m = model_of(kept_rows(m, block));
        EXPECT_EQ(s.blocks(), blocks_after(m.rows, c.floor));
        EXPECT_EQ(s.logs(), m.rows.size());
        EXPECT_EQ(qevtest::read_file(dir.file("toc.txt")), std::to_string(s.blocks()) + " " + std::to_string(s.logs()));
    } else {
        EXPECT_EQ(qevtest::count_of(lines, "ERR ["), 1u) << lines;
        EXPECT_NE(lines.find("rollback to block " + std::to_string(block) + " refused: "), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        EXPECT_EQ(s.blocks(), blocks0);
        EXPECT_EQ(s.logs(), logs0);
        top = newest(m);
    }
    if (top < s.blocks()) top = s.blocks() - 1;  // nothing cut, or the floor's empty newest block

    // Other logs for the blocks cut and a few more; the newest holds logs.
    std::mt19937_64 other(rng() ^ 0x5eed);
    std::vector<Row> tail = qevtest::random_rows(other, top + 1, top + 120);
    tail.push_back(qevtest::random_row(other, top + 120));
    qevtest::insert_rows(s, tail, 0, tail.size(), 50);
    std::vector<Row> rows = m.rows;
    rows.insert(rows.end(), tail.begin(), tail.end());
    const Model final_model = model_of(std::move(rows));

    StoreHandle fresh;
    ASSERT_EQ(fresh.open(fresh_dir.path()), QEV_OK);
    qevtest::insert_rows(fresh, final_model.rows, 0, final_model.rows.size());
    expect_identical(s.store, fresh.store, "after the cut");
    expect_same_counts(s.store, fresh.store, final_model, block, c.queries, "after the cut");

    s.close();
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    expect_identical(s.store, fresh.store, "reopened");
    expect_same_counts(s.store, fresh.store, final_model, block, c.queries / 2, "reopened");
}

INSTANTIATE_TEST_SUITE_P(Table, RollbackCuts, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

// The host's rollback is refused once the fetcher is the store's writer.
TEST(Rollback, IsRefusedWhileTheFetcherRuns) {
    TempDir dir;
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    ASSERT_EQ(s.insert({qevtest::make_log(5, 1), qevtest::make_log(9, 2)}), QEV_OK);
    ASSERT_EQ(qev_set_upstream(s.store, "http://127.0.0.1:9/"), QEV_OK);
    qevtest::Capture err(2);
    EXPECT_EQ(qev_rollback(s.store, 6), QEV_ERR_BUSY);
    EXPECT_NE(err.stop().find("rollback refused: the store's fetcher inserts\n"), std::string::npos);
    EXPECT_EQ(s.blocks(), 10u);
    EXPECT_EQ(s.logs(), 2u);
}

// A page sealed before a cut lowered the count below it keeps its file while
// the store stays open (its logs are all kept); reopened, the page is not
// sealed, so the file goes: the page's logs may change before it seals
// again.  Sealed again, it gets a file of its logs as they are then.
TEST(RollbackIndexFiles, AFileOfAPageNotSealedAtOpeningIsRemovedAndMadeAgain) {
    std::mt19937_64 rng(404);
    Model m = sealed_page(rng);
    TempDir dir;
    const std::string file = dir.file("00.v.qev");
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    qevtest::insert_rows(s, m.rows, 0, m.rows.size());
    s.store->vindex.wait_idle();
    ASSERT_TRUE(qevtest::exists(file));
    ASSERT_EQ(qev_rollback(s.store, kPage + 100), QEV_OK);
    ASSERT_LT(s.blocks(), kPage);
    EXPECT_TRUE(qevtest::exists(file));
    s.close();
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    EXPECT_FALSE(qevtest::exists(file));
    // Other logs below the page's end, then the page seals again.
    m = model_of(kept_rows(m, kPage + 100));
    const uint64_t top = s.blocks() - 1;
    ASSERT_EQ(qev_rollback(s.store, top - 50), QEV_OK);
    std::vector<Row> rows = kept_rows(m, top - 50);
    std::vector<Row> tail = qevtest::random_rows(rng, top - 49, kPage + qev::kRecentWindow + 10, 8);
    tail.push_back(qevtest::random_row(rng, kPage + qev::kRecentWindow + 10));
    qevtest::insert_rows(s, tail, 0, tail.size());
    rows.insert(rows.end(), tail.begin(), tail.end());
    const Model final_model = model_of(std::move(rows));
    s.store->vindex.wait_idle();
    EXPECT_TRUE(qevtest::exists(file));
    EXPECT_EQ(s.store->vindex.stats().files, 1u);
    TempDir fresh_dir;
    StoreHandle fresh;
    ASSERT_EQ(fresh.open(fresh_dir.path()), QEV_OK);
    qevtest::insert_rows(fresh, final_model.rows, 0, final_model.rows.size());
    expect_same_counts(s.store, fresh.store, final_model, top - 50, 40, "sealed again");
}

// ---------------------------------------------------------------------------
// The manifest

// A shorter text replaces the longer one whole; a text padded with spaces
// after the two numbers, which is what a process killed between the write
// and the cut of the file leaves, reloads as those numbers.
TEST(RollbackManifest, AShorterTextReplacesTheOldOneAndPaddingReloads) {
    TempDir dir;
    std::vector<qev_log_t> logs;
    for (uint64_t b = 0; b < 1000; b++)
        for (uint64_t j = 0; j < 50; j++) logs.push_back(qevtest::make_log(b, j % 7, {b % 13}));
    {
        StoreHandle s;
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        ASSERT_EQ(s.insert(logs), QEV_OK);
        ASSERT_EQ(qevtest::read_file(dir.file("toc.txt")), "1000 50000");
        ASSERT_EQ(qev_rollback(s.store, 989), QEV_OK);
        EXPECT_EQ(qevtest::read_file(dir.file("toc.txt")), "990 49500");
        ASSERT_EQ(qev_rollback(s.store, 799), QEV_OK);
        EXPECT_EQ(qevtest::read_file(dir.file("toc.txt")), "800 40000");
    }
    qevtest::write_file(dir.file("toc.txt"), "800 40000      ");
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    EXPECT_EQ(s.blocks(), 800u);
    EXPECT_EQ(s.logs(), 40000u);
    qevtest::LogFilter f;
    f.addresses = {3};
    int64_t want = 0;
    for (const qev_log_t &l : logs) want += l.block_number < 800 && l.address[0] == logs[3].address[0];
    EXPECT_EQ(qevtest::store_count(s.store, f), want);
    // The next write replaces the padded text whole.
    ASSERT_EQ(qev_rollback(s.store, 700), QEV_OK);
    EXPECT_EQ(qevtest::read_file(dir.file("toc.txt")), "701 35050");
}

// ---------------------------------------------------------------------------
// The rounds of rollback_rounds.hpp: states and counts

struct Pick {
    int address = -1, topic0 = -1;  // -1: any
};

const Pick kPicks[] = {{-1, -1}, {0, -1}, {-1, 3}, {2, 5}, {4, -1}};

qevtest::Filter filter_of(const Pick &p) {
    qevtest::Filter f;
    if (p.address >= 0) {
        uint8_t v[20];
        rounds::value_bytes(v, 20, static_cast<uint64_t>(p.address), 1);
        f.addresses.push_back(qevtest::to_hex(v, 20));
    }
    if (p.topic0 >= 0) {
        uint8_t v[32];
        rounds::value_bytes(v, 32, static_cast<uint64_t>(p.topic0), 2);
        f.topics[0].push_back(qevtest::to_hex(v, 32));
    }
    return f;
}

bool matches(const qev_log_t &l, const Pick &p) {
    uint8_t v[32];
    if (p.address >= 0) {
        rounds::value_bytes(v, 20, static_cast<uint64_t>(p.address), 1);
        if (std::memcmp(v, l.address, 20) != 0) return false;
    }
    if (p.topic0 >= 0) {
        rounds::value_bytes(v, 32, static_cast<uint64_t>(p.topic0), 2);
        if (std::memcmp(v, l.topics[0], 32) != 0) return false;
    }
    return true;
}

// A state the store may be in: its counters and the counts of kPicks.
struct State {
    uint64_t blocks, logs;
    std::vector<int64_t> counts;
    uint64_t round;  // its blocks' timestamps are rounds::time_of(round, b)
};

// The states of a round: round 0 whole, or what round 0 keeps at or below
// kCut and then every block prefix of round r's logs (each insert publishes
// whole blocks).
std::vector<State> states_of(uint64_t seed, uint64_t r) {
    std::vector<qev_log_t> logs = rounds::state(seed, r);
    std::vector<State> out;
    auto add = [&](size_t n) {
        State s{n == 0 ? 0 : logs[n - 1].block_number + 1, n, {}, r};
        for (const Pick &p : kPicks) {
            int64_t c = 0;
            for (size_t i = 0; i < n; i++) c += matches(logs[i], p);
            s.counts.push_back(c);
        }
        out.push_back(std::move(s));
    };
    if (r == 0) {
        add(logs.size());
        return out;
    }
    size_t n = 0;
    while (n < logs.size() && logs[n].block_number <= rounds::kCut) n++;
    for (; n <= logs.size(); n++)
        if (n == logs.size() || n == 0 || logs[n].block_number != logs[n - 1].block_number) add(n);
    return out;
}

void insert_round(qev_t *store, uint64_t seed, uint64_t r) {
    const std::vector<qev_block_time_t> times = rounds::times(seed, r);
    ASSERT_EQ(qev_set_timestamps(store, times.size(), times.data()), QEV_OK);
    const std::vector<qev_log_t> logs = rounds::logs(seed, r);
    for (size_t i = 0; i < logs.size();) {
        size_t j = i;
        while (j < logs.size() && logs[j].block_number < logs[i].block_number + rounds::kBlocksPerInsert) j++;
        ASSERT_EQ(qev_insert(store, j - i, logs.data() + i), QEV_OK);
        i = j;
    }
}

// Query threads count the picks over the whole store while the writer cuts
// it back and grows it again, round after round (and lets the index catch
// up now and then, so that cuts drop runs): every answer is the count of a
// state the store went through.  At the end the store holds the last round.
TEST(RollbackConcurrency, EveryAnswerIsTheCountOfAStateTheStoreWentThrough) {
    constexpr uint64_t kSeed = 77, kRounds = 40;
    std::vector<std::set<int64_t>> allowed(std::size(kPicks));
    for (uint64_t r = 0; r <= kRounds; r++)
        for (const State &st : states_of(kSeed, r))
            for (size_t i = 0; i < allowed.size(); i++) allowed[i].insert(st.counts[i]);

    TempDir dir;
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    insert_round(s.store, kSeed, 0);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> answers{0};
    std::vector<std::string> failures(3);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < failures.size(); t++)
        readers.emplace_back([&, t] {
            for (size_t i = t; !done.load() && failures[t].empty(); i++) {
                const size_t k = i % std::size(kPicks);
                const Count c = qevtest::run_query(s.store, filter_of(kPicks[k]));
                if (c.status != QEV_OK || allowed[k].count(c.total) == 0)
                    failures[t] = "pick " + std::to_string(k) + ": status " + std::to_string(c.status) + ", total " +
                                  std::to_string(c.total);
                answers++;
            }
        });
    for (uint64_t r = 1; r <= kRounds; r++) {
        ASSERT_EQ(qev_rollback(s.store, rounds::kCut), QEV_OK);
        insert_round(s.store, kSeed, r);
        if (r % 8 == 0) s.store->vindex.wait_idle();
    }
    done = true;
    for (std::thread &t : readers) t.join();
    for (const std::string &f : failures) EXPECT_EQ(f, "");
    EXPECT_GT(answers.load(), 0u);
    const State last = states_of(kSeed, kRounds).back();
    EXPECT_EQ(s.blocks(), last.blocks);
    EXPECT_EQ(s.logs(), last.logs);
    s.store->vindex.wait_idle();
    for (size_t k = 0; k < std::size(kPicks); k++)
        EXPECT_EQ(qevtest::run_query(s.store, filter_of(kPicks[k])), (Count{QEV_OK, last.counts[k]})) << k;
}

// What differs between the reopened store and state `st` of the same
// counters: the first pick whose count differs, or the first block whose
// timestamp is not its round's (and the round whose it is); "" when none.
std::string difference(qev_t *store, const State &st) {
    for (size_t k = 0; k < std::size(kPicks); k++) {
        const int64_t got = qevtest::store_count(store, filter_of(kPicks[k]));
        if (got != st.counts[k])
            return "pick " + std::to_string(k) + " counts " + std::to_string(got) + ", want " +
                   std::to_string(st.counts[k]);
    }
    for (uint64_t b = 0; b < st.blocks; b++) {
        uint64_t t = 0;
        const bool known = qev_block_time(store, b, &t) == QEV_OK;
        const uint64_t want = rounds::time_of(st.round, b);
        if (known && t == want) continue;
        std::string got = known ? std::to_string(t) : "none";
        const uint64_t base = rounds::time_of(0, b);
        if (known && b > rounds::kCut && t >= base && (t - base) % 7 == 0)
            got += " (round " + std::to_string((t - base) / 7) + "'s)";
        return "block " + std::to_string(b) + " has timestamp " + got + ", want " + std::to_string(want);
    }
    return "";
}

// The rounds up to `r` with a state of these counters ("whole" when it is
// the round's last), for a failure's message.
std::string rounds_with(uint64_t seed, uint64_t r, uint64_t blocks, uint64_t logs) {
    std::string out;
    for (uint64_t k = 0; k <= r; k++) {
        const std::vector<qev_log_t> all = rounds::state(seed, k);
        size_t kept = 0;  // the logs at or below kCut, which every state of a later round holds
        while (k > 0 && kept < all.size() && all[kept].block_number <= rounds::kCut) kept++;
        if (logs > all.size() || logs < (k == 0 ? all.size() : kept) ||
            (logs > 0 && all[logs - 1].block_number + 1 != blocks) ||
            (logs < all.size() && all[logs].block_number + 1 == blocks))
            continue;
        out += (out.empty() ? "" : ", ") + std::to_string(k) + (logs == all.size() ? " whole" : "");
    }
    return out.empty() ? "none" : out;
}

// A host that plays the rounds is killed with SIGKILL at random moments: each
// reopening succeeds (the counters agree with the records, or the opening
// would refuse them) and holds, at the manifest's counters, a state of the
// round the host had reached or of the one before (or the state the last
// reopening found, if the host may have cut nothing yet), counts and
// timestamps included: every block it holds has its round's timestamp, none
// another round's or none.  QEV_REL_SEED sets the seed (and so the kill
// times).
TEST(RollbackKill, EveryReopeningHoldsAStateOfTheRounds) {
    const char *seed_env = std::getenv("QEV_REL_SEED");
    const uint64_t seed =
        seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    TempDir scratch;
    const std::string dir = scratch.sub("store"), logs = scratch.sub("logs"), round_file = scratch.file("round");
    {
        StoreHandle s;
        ASSERT_EQ(s.open(dir), QEV_OK);
        insert_round(s.store, seed, 0);
    }
    std::mt19937_64 rng(seed);
    uint64_t last_round = 0;
    // The state the last reopening found.  The next host starts from it and
    // keeps it until its first cut reaches the manifest, while the round file
    // already names the round after the one it read (written first): a host
    // killed that early twice in a row leaves a state of two rounds before
    // the file's, or more.
    State previous = states_of(seed, 0).back();
    std::string history;  // what every reopening found, for a failure's message
    for (int kill = 0; kill < 12; kill++) {
        {
            qevtest::Child c({"rollback", dir, round_file, std::to_string(seed)}, logs, "k" + std::to_string(kill));
            ASSERT_TRUE(qevtest::wait_until(
                [&] { return qevtest::read_file(c.out_path).find("open 0") != std::string::npos || c.wait(0ms) >= 0; },
                std::chrono::seconds(60)));
            ASSERT_TRUE(c.running()) << qevtest::read_file(c.err_path);
            // Every third kill comes early, often before the host's first
            // cut (which waits for its index's first build) is published.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % (kill % 3 == 2 ? 10000 : 150000)));
            ASSERT_TRUE(c.signal(SIGKILL));
            ASSERT_EQ(c.wait(), 128 + SIGKILL) << qevtest::read_file(c.err_path);
        }
        uint64_t r = 0;
        const std::string bytes = qevtest::read_file(round_file);
        if (bytes.size() == sizeof r) std::memcpy(&r, bytes.data(), sizeof r);
        EXPECT_GE(r, last_round);
        std::vector<State> candidates = states_of(seed, r == 0 ? 0 : r - 1);
        if (r > 0) {
            const std::vector<State> now = states_of(seed, r);
            candidates.insert(candidates.end(), now.begin(), now.end());
        }
        // No later round written: the host may have cut nothing yet.
        if (r <= last_round + 1) candidates.push_back(previous);
        last_round = r;
        StoreHandle s;
        qevtest::Capture err(2);
        const qev_status_t rc = s.open(dir);
        err.stop();
        ASSERT_EQ(rc, QEV_OK) << "kill " << kill << ", round " << r << ": " << err.text();
        const State *found = nullptr;
        std::string why;
        for (const State &st : candidates) {
            if (st.blocks != s.blocks() || st.logs != s.logs()) continue;
            const std::string d = difference(s.store, st);
            if (d.empty() && found == nullptr) found = &st;
            if (!d.empty()) why += "; as round " + std::to_string(st.round) + "'s state: " + d;
        }
        if (found == nullptr && why.empty())
            why = "; no state allowed has these counters (rounds with a state of them: " +
                  rounds_with(seed, r, s.blocks(), s.logs()) + ")";
        ASSERT_TRUE(found != nullptr) << "kill " << kill << ", round " << r << ": counters " << s.blocks() << " "
                                      << s.logs() << why << "; found before: " << history;
        history += "kill " + std::to_string(kill) + " round " + std::to_string(r) + ": round " +
                   std::to_string(found->round) + "'s state of " + std::to_string(found->logs) + " logs; ";
        previous = *found;
    }
    EXPECT_GT(last_round, 0u) << "no round was reached";
}

}  // namespace
