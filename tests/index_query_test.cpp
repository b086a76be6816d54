// Counts through the value index: with the index, without it, and the
// brute-force count agree for random filters, ranges and limits on a store
// with sealed pages, an unsealed newest page and logs across data pages, and
// so do series of those counts in buckets; a record counts again without
// allocating and follows every change of its texts; a query thread counting while the
// writer inserts and seals a page sees one of the published prefixes; damaged
// index files are ignored and built again.
#define QEV_TEST_DEFINE_SANITIZER_OPTIONS
#define QEV_TEST_DEFINE_MALLOC_FAILURE
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "grow_rows.hpp"
#include "handle.hpp"
#include "line_capture.hpp"
#include "log_model.hpp"
#include "logsvandrel.h"
#include "malloc_failure.hpp"
#include "sanitized_scale.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace {

using qevtest::Count;
using qevtest::Model;
using qevtest::StoreHandle;
using qevtest::TempDir;

constexpr uint64_t kPage = QEV_BLOCKS_PER_PAGE;

// Values of one position to draw filters from: dominant, popular, rare (from
// the tails) and absent.
std::vector<uint32_t> pool(int position) {
    switch (position) {
    case 0: return {1, 2, 3, 4, 7, 100, 117, 1000, 1234, 4321, 5999, 999999};
    case 1: return {11, 12, 13, 14, 10000, 10500, 10999, 55555};
    case 2: return {21, 100000, 123456, 149999, 777};
    case 3: return {200000, 250000, 299999, 5};
    default: return {0, 400000, 400999, 6};
    }
}

Model::Query random_query(std::mt19937_64 &rng, const Model &m) {
    Model::Query q{};
    const int npos = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < npos; i++) {
        const int position = static_cast<int>(rng() % 5);
        const std::vector<uint32_t> values = pool(position);
        std::vector<uint32_t> &list = position == 0 ? q.addresses : q.topics[position - 1];
        const size_t len = 1 + rng() % 4;
        for (size_t k = 0; k < len; k++) list.push_back(values[rng() % values.size()]);
    }
    const uint64_t blocks = m.blocks;
    switch (rng() % 6) {
    case 0: q.from = 0, q.to = ~0ull; break;
    case 1: q.from = rng() % kPage, q.to = q.from + rng() % (kPage - q.from); break;  // inside page 0
    case 2: q.from = kPage - 1 - rng() % 1000, q.to = kPage + rng() % 1000; break;    // across pages 0 and 1
    case 3: q.from = 2 * kPage + rng() % (blocks - 2 * kPage), q.to = ~0ull; break;   // the unsealed page
    case 4: q.from = blocks - 1 - rng() % 5000, q.to = blocks - 1; break;             // the newest blocks
    default: q.from = rng() % blocks, q.to = q.from; break;                           // one block
    }
    return q;
}

// 250,000 blocks, seven in ten busy with 1 to 11 logs: about a million logs,
// so data page 0 ends inside blocks page 1, pages 0 and 1 are sealed, and
// page 2 is the newest.
class IndexedCounts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::mt19937_64 rng(20261221);
        model_ = new Model(qevtest::random_model(rng, 250000, 7, 11));
        dir_ = new TempDir;
        store_ = new StoreHandle;
        ASSERT_EQ(store_->open(dir_->path()), QEV_OK);
        qevtest::insert_rows(*store_, model_->rows, 0, model_->rows.size());
        ASSERT_GT(store_->logs(), QEV_LOGS_PER_PAGE);
        store_->store->vindex.wait_idle();
    }
    static void TearDownTestSuite() {
        delete store_;
        delete dir_;
        delete model_;
    }
    static Count count(const Model::Query &q, bool index) {
        store_->store->vindex.set_enabled(index);
        return qevtest::run_query(store_->store, qevtest::to_filter(q));
    }

    static Model *model_;
    static TempDir *dir_;
    static StoreHandle *store_;
};

Model *IndexedCounts::model_ = nullptr;
TempDir *IndexedCounts::dir_ = nullptr;
StoreHandle *IndexedCounts::store_ = nullptr;

TEST_F(IndexedCounts, AgreeWithTheScanAndTheBruteForceCount) {
    const qev::ValueIndexStats st = store_->store->vindex.stats();
    ASSERT_EQ(st.files, 2u);  // both sealed pages
    ASSERT_GT(st.runs, 0u);   // the newest page
    std::mt19937_64 rng(7);
    // Each query draws its range kind and limit anew: fewer of them under the
    // sanitizers still reach every kind.
    const int queries = qevtest::sanitized_or(300, 75);
    for (int i = 0; i < queries; i++) {
        Model::Query q = random_query(rng, *model_);
        const Count whole = model_->count(q);
        // No limit, then limits around the total, where the rule bites.
        const int64_t limits[] = {0, 1, whole.total / 3, whole.total - 1, whole.total, whole.total + 1};
        q.limit = limits[rng() % 6];
        const Count want = model_->count(q);
        ASSERT_EQ(count(q, true), want) << "query " << i << " from " << q.from << " to " << q.to << " limit "
                                        << q.limit;
        ASSERT_EQ(count(q, false), want) << "query " << i;
    }
    store_->store->vindex.set_enabled(true);
}

// A series is the count's walk cut at bucket boundaries: its buckets are
// the brute-force ones, with the index and without, for buckets of one block,
// buckets across page boundaries, uneven last buckets, ranges past the
// newest block, no filter, and limits around the total; the buckets add up
// to qev_query's total with its status, and slots past the range are 0.
TEST_F(IndexedCounts, SeriesAreTheBruteForceBucketsAndAddUpToTheCount) {
    std::mt19937_64 rng(24);
    const uint64_t everies[] = {1, 2, 7, 1000, 65536, kPage, kPage + 1, 3 * kPage};
    const int queries = qevtest::sanitized_or(120, 36);  // every kind still drawn under the sanitizers
    for (int i = 0; i < queries; i++) {
        Model::Query q = random_query(rng, *model_);
        if (i % 6 == 0)
            q.addresses.clear(), std::fill(std::begin(q.topics), std::end(q.topics), std::vector<uint32_t>{});
        const uint64_t span = std::min(q.to, model_->blocks - 1) - q.from + 1;
        uint64_t every = everies[rng() % std::size(everies)];
        if (span / every > 3000) every = span / 3000 + 1 + rng() % 7;  // a few thousand buckets at most
        const Count whole = model_->count(q);
        const int64_t limits[] = {0, 1, whole.total / 3, whole.total - 1, whole.total, whole.total + 1};
        q.limit = limits[rng() % 6];
        const Model::Series want = model_->series(q, every);
        const uint64_t spare = rng() % 3;
        for (const bool index : {true, false}) {
            store_->store->vindex.set_enabled(index);
            const qevtest::Series got =
                qevtest::run_series(store_->store, qevtest::to_filter(q), every, want.counts.size() + spare);
            const std::string where = "query " + std::to_string(i) + " from " + std::to_string(q.from) + " to " +
                                      std::to_string(q.to) + " every " + std::to_string(every) + " limit " +
                                      std::to_string(q.limit) + (index ? " with" : " without") + " the index";
            ASSERT_EQ(got.status, want.status) << where;
            ASSERT_EQ(got.buckets, want.counts.size()) << where;
            std::vector<int64_t> expect = want.counts;
            expect.resize(expect.size() + spare, 0);
            ASSERT_EQ(got.counts, expect) << where;
            const Count count = qevtest::run_query(store_->store, qevtest::to_filter(q));
            int64_t sum = 0;
            for (const int64_t c : got.counts) sum += c;
            ASSERT_EQ((Count{got.status, sum}), count) << where;
        }
    }
    store_->store->vindex.set_enabled(true);
}

// The series' ways of binning, each where it applies: a value with many
// logs per bucket (a rank at each boundary), rare values (their logs binned),
// two positions (the fewer enumerated and checked), a list mixing the two
// kinds; buckets of 1 block to past a page, ranges in a sealed page, across
// pages and in the newest one, limits that fall inside a bucket.  Every
// bucket is the brute force's, with the index and without.
TEST_F(IndexedCounts, SeriesBinEveryKindOfFilterAsTheBruteForce) {
    struct Filter {
        const char *name;
        std::vector<uint32_t> addresses, topic0, topic1;
    };
    const Filter filters[] = {
        {"a popular address", {1}, {}, {}},
        {"the dominant topic", {}, {11}, {}},
        {"rare addresses", {1234, 4321, 5999}, {}, {}},
        {"a popular and a rare address", {2, 1234}, {}, {}},
        {"two positions", {3}, {11, 13}, {}},
        {"a popular pair", {1}, {11}, {}},
        {"three positions", {1, 2}, {11}, {21}},
    };
    struct Range {
        uint64_t from, to;
    };
    const Range ranges[] = {{0, kPage - 1}, {1234, 2 * kPage + 777}, {2 * kPage + 10, ~0ull}, {0, ~0ull}};
    const uint64_t everies[] = {1, 50, 1000, 7777, kPage + 3};
    for (const Filter &fl : filters)
        for (const Range &r : ranges)
            for (const uint64_t every : everies) {
                Model::Query q{};
                q.from = r.from, q.to = r.to;
                q.addresses = fl.addresses, q.topics[0] = fl.topic0, q.topics[1] = fl.topic1;
                const uint64_t span = std::min(q.to, model_->blocks - 1) - q.from + 1;
                if (span / every > 30000) continue;
                const int64_t whole = model_->count(q).total;
                for (const int64_t limit : {int64_t{0}, whole / 2}) {
                    q.limit = limit;
                    const Model::Series want = model_->series(q, every);
                    for (const bool index : {true, false}) {
                        store_->store->vindex.set_enabled(index);
                        const qevtest::Series got =
                            qevtest::run_series(store_->store, qevtest::to_filter(q), every, want.counts.size());
                        const std::string where = std::string(fl.name) + " from " + std::to_string(q.from) + " to " +
                                                  std::to_string(q.to) + " every " + std::to_string(every) + " limit " +
                                                  std::to_string(limit) + (index ? " with" : " without") + " the index";
                        ASSERT_EQ(got.status, want.status) << where;
                        ASSERT_EQ(got.counts, want.counts) << where;
                    }
                }
            }
    store_->store->vindex.set_enabled(true);
}

// Refusals leave every slot 0 and say how many buckets the range needs.
TEST_F(IndexedCounts, SeriesRefusesNoBucketWidthAndTooFewSlots) {
    Model::Query q{};
    q.from = 1000, q.to = 1999, q.addresses = {1};
    const qevtest::Filter f = qevtest::to_filter(q);
    struct Case {
        uint64_t every, n;
        qev_status_t status;
        uint64_t buckets;
    } cases[] = {
        {0, 4, QEV_ERR_ARGUMENT, 0}, {100, 9, QEV_ERR_ARGUMENT, 10}, {300, 3, QEV_ERR_ARGUMENT, 4},
        {300, 4, QEV_OK, 4},         {1000, 1, QEV_OK, 1},           {~0ull, 1, QEV_OK, 1},
    };
    for (const Case &c : cases) {
        const qevtest::Series got = qevtest::run_series(store_->store, f, c.every, c.n);
        EXPECT_EQ(got.status, c.status) << "every " << c.every << " n " << c.n;
        EXPECT_EQ(got.buckets, c.buckets) << "every " << c.every << " n " << c.n;
        if (c.status != QEV_OK) {
            EXPECT_EQ(got.counts, std::vector<int64_t>(c.n, 0)) << "every " << c.every << " n " << c.n;
        }
    }
    // Nothing to count: no bucket, null counts allowed.
    q.from = model_->blocks;
    EXPECT_EQ(qevtest::run_series(store_->store, qevtest::to_filter(q), 10, 0).buckets, 0u);
    EXPECT_EQ(qevtest::run_series(store_->store, qevtest::to_filter(q), 10, 0).status, QEV_OK);
    qevtest::Filter bad = f;
    bad.addresses = {"0x12"};
    const qevtest::Series got = qevtest::run_series(store_->store, bad, 10, 100);
    EXPECT_EQ(got.status, QEV_ERR_UNKNOWN);
    EXPECT_EQ(got.counts, std::vector<int64_t>(100, 0));
}

// A record the host keeps, with its texts kept alive beside it.
struct KeptRecord {
    qevtest::Filter f;
    qev_query_t *q = nullptr;
    explicit KeptRecord(const Model::Query &mq) : f(qevtest::to_filter(mq)) {
        uint64_t tl[4];
        for (int k = 0; k < 4; k++) tl[k] = f.topics[k].size();
        if (qev_query_alloc(&q, f.addresses.size(), tl) == QEV_OK) qevtest::fill_query(q, f);
    }
    ~KeptRecord() { qev_query_free(q); }
    KeptRecord(const KeptRecord &) = delete;
    KeptRecord &operator=(const KeptRecord &) = delete;
};

// Counts and series with records made once allocate nothing, from their
// first call on, for every list shape (one value, several, a hundred, two
// positions enumerated, none), with the index and by the scan, with and
// without a limit; every answer is still the brute force's.
TEST_F(IndexedCounts, RecordsCountWithoutAllocating) {
    if (!qevtest::kCanFailMalloc) GTEST_SKIP() << "allocations are not counted in this build";
    std::vector<Model::Query> shapes(6);
    shapes[0].addresses = {1234};
    shapes[1].addresses = {1, 100, 4321};
    for (uint32_t a = 100; a < 140; a++) shapes[2].addresses.push_back(a);
    for (uint32_t a = 5000; a < 5060; a++) shapes[2].addresses.push_back(a);
    shapes[3].topics[0] = {11, 13};
    shapes[3].topics[1] = {10500, 21};
    shapes[4].addresses = {2};
    shapes[4].topics[2] = {123456, 777};
    std::mt19937_64 rng(2301);
    std::vector<std::unique_ptr<KeptRecord>> records;
    for (Model::Query &q : shapes) records.push_back(std::make_unique<KeptRecord>(q));
    std::vector<int64_t> counts(5000);
    for (int i = 0; i < 240; i++) {
        const size_t r = static_cast<size_t>(i) % shapes.size();
        Model::Query q = random_query(rng, *model_);
        q.addresses = shapes[r].addresses;
        for (int k = 0; k < 4; k++) q.topics[k] = shapes[r].topics[k];
        q.limit = i % 3 == 0 ? model_->count(q).total / 2 : 0;
        qev_query_t *rec = records[r]->q;
        ASSERT_NE(rec, nullptr);
        rec->from_block = q.from;
        rec->to_block = q.to;
        rec->limit = q.limit;
        const bool index = i % 4 != 3;
        store_->store->vindex.set_enabled(index);
        const uint64_t span = std::min(q.to, model_->blocks - 1) - std::min(q.from, model_->blocks - 1) + 1;
        const uint64_t every = span / 1000 + 1;
        int64_t total = -1;
        uint64_t buckets = 0;
        const unsigned long long before = qevtest::allocations();
        const qev_status_t rc = qev_query(store_->store, rec, &total);
        const qev_status_t src = qev_query_series(store_->store, rec, every, counts.data(), counts.size(), &buckets);
        const unsigned long long made = qevtest::allocations() - before;
        const std::string where = "query " + std::to_string(i) + " of shape " + std::to_string(r) +
                                  (index ? " with" : " without") + " the index";
        EXPECT_EQ(made, 0u) << where;
        ASSERT_EQ((Count{rc, total}), model_->count(q)) << where;
        const Model::Series want = model_->series(q, every);
        ASSERT_EQ(src, want.status) << where;
        ASSERT_EQ(
            std::vector<int64_t>(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(want.counts.size())),
            want.counts)
            << where;
    }
    store_->store->vindex.set_enabled(true);
}

// A record counted again follows whatever the host changed in it since:
// a text rewritten in place (the same pointer), one digit changed at its
// end, a new buffer or the same text elsewhere, a text made too short and
// mended, the decoded values and fingerprints overwritten, lists shortened
// and lengthened again, and a list longer than the record was made for
// (refused).  Each step's count is the brute force's.
TEST_F(IndexedCounts, AReusedRecordFollowsEveryChangeOfItsTexts) {
    constexpr uint32_t kNoSuchAddress = 999999;
    Model::Query base{};
    base.from = 0, base.to = ~0ull;
    base.addresses = {3, 1234, 4};
    base.topics[0] = {13};
    KeptRecord kept(base);
    qev_query_t *q = kept.q;
    ASSERT_NE(q, nullptr);
    // Buffers the host writes the texts into, as a host reusing its memory does.
    char text[3][64], topic[80];
    for (int i = 0; i < 3; i++) {
        std::snprintf(text[i], sizeof text[i], "%s", kept.f.addresses[static_cast<size_t>(i)].c_str());
        q->addresses[i].encoded = text[i];
    }
    std::snprintf(topic, sizeof topic, "%s", kept.f.topics[0][0].c_str());
    q->topics[0][0].encoded = topic;
    std::string elsewhere;
    struct Step {
        const char *what;
        std::function<void(Model::Query &)> change;  // changes the record and the query it now asks
        qev_status_t status;                         // QEV_OK: the model's count
    };
    const Step steps[] = {
        {"the record as made", [](Model::Query &) {}, QEV_OK},
        {"counted again unchanged", [](Model::Query &) {}, QEV_OK},
        {"an address rewritten in place",
         [&](Model::Query &m) {
             std::snprintf(text[1], sizeof text[1], "%s", qevtest::address_text(2).c_str());
             m.addresses[1] = 2;
         },
         QEV_OK},
        {"an address's last digit changed: a value no log has",
         [&](Model::Query &m) {
             char &d = text[0][41];
             d = d == '0' ? '1' : '0';
             m.addresses[0] = kNoSuchAddress;
         },
         QEV_OK},
        {"and changed back",
         [&](Model::Query &m) {
             char &d = text[0][41];
             d = kept.f.addresses[0][41];
             m.addresses[0] = 3;
         },
         QEV_OK},
        {"the topic rewritten in place",
         [&](Model::Query &m) {
             std::snprintf(topic, sizeof topic, "%s", qevtest::topic_text(11).c_str());
             m.topics[0] = {11};
         },
         QEV_OK},
        {"the same text at another address",
         [&](Model::Query &) {
             elsewhere = text[0];
             q->addresses[0].encoded = elsewhere.c_str();
         },
         QEV_OK},
        {"a text made too short", [&](Model::Query &) { text[2][30] = '\0'; }, QEV_ERR_UNKNOWN},
        {"and mended with another value",
         [&](Model::Query &m) {
             std::snprintf(text[2], sizeof text[2], "%s", qevtest::address_text(1).c_str());
             m.addresses[2] = 1;
         },
         QEV_OK},
        {"values and fingerprints overwritten by the host",
         [&](Model::Query &) {
             for (int i = 0; i < 3; i++) {
                 std::memset(q->addresses[i].decoded, 0xee, 20);
                 q->addresses[i].hash = 77;
             }
             q->topics[0][0].hash = 78;
         },
         QEV_OK},
        {"the address list shortened to one",
         [&](Model::Query &m) {
             q->addresses_len = 1;
             m.addresses.resize(1);
         },
         QEV_OK},
        {"no addresses",
         [&](Model::Query &m) {
             q->addresses_len = 0;
             m.addresses.clear();
         },
         QEV_OK},
        {"all three again",
         [&](Model::Query &m) {
             q->addresses_len = 3;
             m.addresses = {3, 2, 1};
         },
         QEV_OK},
        {"more addresses than the record holds", [&](Model::Query &) { q->addresses_len = 4; }, QEV_ERR_ARGUMENT},
        {"back within the record", [&](Model::Query &) { q->addresses_len = 3; }, QEV_OK},
    };
    Model::Query m = base;
    for (const Step &st : steps) {
        st.change(m);
        q->from_block = m.from;
        q->to_block = m.to;
        q->limit = 0;
        int64_t total = -1;
        const qev_status_t rc = qev_query(store_->store, q, &total);
        if (st.status != QEV_OK) {
            EXPECT_EQ((Count{rc, total}), (Count{st.status, 0})) << st.what;
            continue;
        }
        ASSERT_EQ((Count{rc, total}), model_->count(m)) << st.what;
        EXPECT_GT(total, 0) << st.what;
        // The entries hold the values of their texts.
        for (uint64_t i = 0; i < q->addresses_len; i++) {
            if (m.addresses[i] == kNoSuchAddress) continue;
            const qev_log_t l = qevtest::to_log({0, m.addresses[i], {m.topics[0][0], 0, 0, 0}});
            EXPECT_EQ(std::memcmp(q->addresses[i].decoded, l.address, 20), 0) << st.what << ", entry " << i;
            EXPECT_EQ(q->addresses[i].hash, murmur64A(l.address, 20, QEV_HASH_SEED)) << st.what << ", entry " << i;
            EXPECT_EQ(q->topics[0][0].hash, murmur64A(l.topics[0], 32, QEV_HASH_SEED)) << st.what;
        }
    }
}

// Whole-store counts of a few filters while the writer inserts blocks 0 to
// 100,500 (sealing page 0) and the index builds and merges behind it: every
// answer is the count of some prefix of blocks between the counters loaded
// before and after the query.
TEST(IndexedCountsWhileSyncing, EveryAnswerIsAPublishedPrefix) {
    std::mt19937_64 rng(99);
    const Model m = qevtest::random_model(rng, 100500);
    std::vector<Model::Query> queries(3);
    queries[0].addresses = {1234};     // rare
    queries[1].topics[0] = {11};       // dominant
    queries[2].addresses = {1, 4321};  // two positions, enumerated
    queries[2].topics[0] = {11, 10500};
    for (Model::Query &q : queries) q.from = 0, q.to = ~0ull;
    // prefix[i][k]: matches of query i in blocks 0..k-1.
    std::vector<std::vector<int64_t>> prefix(queries.size(), std::vector<int64_t>(m.blocks + 1, 0));
    for (size_t i = 0; i < queries.size(); i++)
        for (uint64_t b = 0; b < m.blocks; b++)
            prefix[i][b + 1] = prefix[i][b] + static_cast<int64_t>(m.matches(queries[i], b));

    TempDir dir;
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> checked{0};
    std::thread reader([&] {
        size_t i = 0;
        while (!done.load()) {
            const uint64_t before = s.blocks();
            const Count c = qevtest::run_query(s.store, qevtest::to_filter(queries[i]));
            const uint64_t after = s.blocks();
            const auto &p = prefix[i];
            if (c.status != QEV_OK || std::find(p.begin() + static_cast<std::ptrdiff_t>(before),
                                                p.begin() + static_cast<std::ptrdiff_t>(after) + 1,
                                                c.total) == p.begin() + static_cast<std::ptrdiff_t>(after) + 1)
                bad++;
            checked++;
            i = (i + 1) % queries.size();
        }
    });
    qevtest::insert_rows(s, m.rows, 0, m.rows.size(), 500);
    s.store->vindex.wait_idle();
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << checked.load();
    EXPECT_EQ(s.store->vindex.stats().files, 1u);
    for (size_t i = 0; i < queries.size(); i++)
        EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(queries[i])), (Count{QEV_OK, prefix[i].back()}));
}

// The public calls on the index: once the wait returns complete, the two
// sealed pages are in files, the newest page's logs in runs, none left to
// scan; the thread setting is taken, clamped to 64, and 0 gives the default.
TEST_F(IndexedCounts, ThePublicCallsGiveTheCoverage) {
    qev_t *store = store_->store;
    qev_index_state_t st{};
    ASSERT_EQ(qev_index_wait(store, -1, &st), QEV_OK);
    uint64_t logs = 0;
    qev_logs_count(store, &logs);
    const uint64_t page2 = store->blocks_table.get(2)->offset;
    EXPECT_EQ(st.complete, 1);
    EXPECT_EQ(st.lagging, 0);
    EXPECT_EQ(st.sealed_pages, 2u);
    EXPECT_EQ(st.pages_done, 2u);
    EXPECT_EQ(st.pages_with_files, 2u);
    EXPECT_EQ(st.building, 0u);
    EXPECT_EQ(st.logs, logs);
    EXPECT_EQ(st.file_logs, page2);
    EXPECT_EQ(st.run_logs, logs - page2);
    EXPECT_EQ(st.unindexed_logs, 0u);
    const std::pair<uint64_t, uint64_t> settings[] = {{3, 3}, {1000, 64}, {1, 1}};
    for (const auto &[set, got] : settings) {
        EXPECT_EQ(qev_set_index_threads(store, set), QEV_OK);
        ASSERT_EQ(qev_index_state(store, &st), QEV_OK);
        EXPECT_EQ(st.threads, got);
    }
    EXPECT_EQ(qev_set_index_threads(store, 0), QEV_OK);
    ASSERT_EQ(qev_index_wait(store, 0, &st), QEV_OK);
    EXPECT_EQ(st.threads, qev::default_index_threads());
    EXPECT_EQ(st.complete, 1);
}

// A sealed page's index file that is cut short, has a flipped byte, or
// belongs to another store (of another shape, or of the same shape: the
// same blocks and logs per block, other addresses and topics) is ignored
// when the store opens or when first read, counted around by the scan
// meanwhile, and built again.  Page 0 seals two blocks past the window the
// store keeps open to rollbacks.
TEST(IndexFiles, DamagedFilesAreIgnoredAndBuiltAgain) {
    std::mt19937_64 rng(5);
    const uint64_t blocks = QEV_BLOCKS_PER_PAGE + qev::kRecentWindow + 2;
    const Model m = qevtest::random_model(rng, blocks);
    const Model other = qevtest::random_model(rng, blocks);
    Model shaped = m;
    for (qevtest::Row &r : shaped.rows) r = qevtest::random_row(rng, r.block);
    TempDir dir, elsewhere, alike;
    for (const auto &[where, model] : {std::pair{&elsewhere, &other}, {&alike, &shaped}}) {
        StoreHandle s;
        ASSERT_EQ(s.open(where->path()), QEV_OK);
        qevtest::insert_rows(s, model->rows, 0, model->rows.size());
        s.store->vindex.wait_idle();
    }
    {
        StoreHandle s;
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        qevtest::insert_rows(s, m.rows, 0, m.rows.size());
        s.store->vindex.wait_idle();
    }
    const std::string file = dir.path() + "/00.v.qev";
    ASSERT_TRUE(qevtest::exists(file));
    const std::string good = qevtest::read_file(file);
    Model::Query q{};
    q.from = 0, q.to = ~0ull;
    q.addresses = {1234, 4321};
    const Count want = m.count(q);
    // The rarest address of the page's first thousand logs.
    std::map<uint32_t, uint64_t> seen;
    for (size_t i = 0; i < 1000; i++) seen[m.rows[i].address]++;
    Model::Query rare = q;
    rare.addresses = {
        std::min_element(seen.begin(), seen.end(), [](auto &a, auto &b) { return a.second < b.second; })->first};
    const Count want_rare = m.count(rare);

    struct Damage {
        const char *name;
        std::string bytes;
    };
    std::string flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
    const Damage damages[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"flipped byte", flipped},
        {"another store's", qevtest::read_file(elsewhere.path() + "/00.v.qev")},
        {"another store's of the same shape", qevtest::read_file(alike.path() + "/00.v.qev")},
    };
    for (const Damage &d : damages) {
        qevtest::write_file(file, d.bytes);
        StoreHandle s;
        qevtest::Capture err(2);
        ASSERT_EQ(s.open(dir.path()), QEV_OK) << d.name;
        EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(q)), want) << d.name;
        EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(rare)), want_rare) << d.name;
        s.store->vindex.wait_idle();
        const std::string lines = err.stop();
        size_t named = 0;
        for (size_t at = lines.find("00.v.qev"); at != std::string::npos; at = lines.find("00.v.qev", at + 1)) named++;
        EXPECT_EQ(named, 1u) << d.name << ": one line names the file\n" << lines;
        EXPECT_EQ(s.store->vindex.stats().files, 1u) << d.name;
        EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(q)), want) << d.name;
        s.close();
        EXPECT_EQ(qevtest::read_file(file), good) << d.name << ": built again from the same pages";
    }
}

// The files of sealed pages serve the first query of an opening: when
// qev_open returns, the published coverage holds the sealed page's file
// (mapped and checked by its header and chunk table only), and counts made
// at once are exact; the file's chunks are all checked once the indexer is
// idle.
TEST(IndexFiles, ServeTheFirstQueryOfAnOpening) {
    std::mt19937_64 rng(9);
    const Model m = qevtest::random_model(rng, QEV_BLOCKS_PER_PAGE + qev::kRecentWindow + 2);
    TempDir dir;
    uint64_t page_end = 0;
    {
        StoreHandle s;
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        qevtest::insert_rows(s, m.rows, 0, m.rows.size());
        s.store->vindex.wait_idle();
        page_end = s.store->blocks_table.get(1)[0].offset;
    }
    StoreHandle s;
    qevtest::Capture err(2);
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    {
        qev::ValueIndex::Reader r(s.store->vindex);
        std::vector<std::pair<const qev::Segment *, uint64_t>> pieces;
        r.cover(0, page_end, [&](const qev::Segment *seg, uint64_t, uint64_t b) { pieces.push_back({seg, b}); });
        ASSERT_EQ(pieces.size(), 1u);
        ASSERT_NE(pieces[0].first, nullptr) << "the sealed page is indexed when qev_open returns";
        EXPECT_TRUE(pieces[0].first->mapped());
    }
    Model::Query q{};
    q.from = 0, q.to = ~0ull;
    for (uint32_t a : {1u, 77u, 1234u}) {
        q.addresses = {a};
        EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(q)), m.count(q)) << a;
    }
    s.store->vindex.wait_idle();
    EXPECT_EQ(err.stop(), "");
    qev::ValueIndex::Reader r(s.store->vindex);
    r.cover(0, page_end, [&](const qev::Segment *seg, uint64_t, uint64_t) {
        ASSERT_NE(seg, nullptr);
        EXPECT_TRUE(seg->checked());
    });
}

// Zeroes the fingerprints of data page 0 behind the store's back: from then
// on only counts taken from the index still find the logs of that page.
void zero_first_data_page(const TempDir &dir) {
    for (const auto &[name, len] :
         {std::pair{"00.a.qev", 8ull * QEV_LOGS_PER_PAGE}, {"00.t.qev", 32ull * QEV_LOGS_PER_PAGE}}) {
        const int fd = ::open(dir.file(name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(p, MAP_FAILED);
        std::memset(p, 0, len);
        munmap(p, len);
    }
}

// A store of m's rows in `dir`, indexed, whose first blocks page is sealed
// with its file.
void open_with_sealed_page(const TempDir &dir, StoreHandle &s, const Model &m) {
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    qevtest::insert_rows(s, m.rows, 0, m.rows.size());
    s.store->vindex.wait_idle();
    ASSERT_EQ(s.store->vindex.stats().files, 1u);
}

// Counts on one position come from the index alone: with the columns of the
// sealed page zeroed, the scan finds nothing there and the index all of it,
// in the sealed file and in the newest page's runs alike.
TEST(IndexedCountsSource, OnePositionIsCountedFromTheIndexAlone) {
    std::mt19937_64 rng(11);
    const Model m = qevtest::random_model(rng, 100400);
    ASSERT_LT(m.rows.size(), QEV_LOGS_PER_PAGE);  // one data page
    TempDir dir;
    StoreHandle s;
    ASSERT_NO_FATAL_FAILURE(open_with_sealed_page(dir, s, m));
    zero_first_data_page(dir);
    const Model::Query queries[] = {
        {0, kPage - 1, 0, {1234, 4321}, {}},        // rare addresses, the sealed page
        {kPage, ~0ull, 0, {}, {{11}, {}, {}, {}}},  // a dominant topic, the newest page
        {50000, ~0ull, 40, {1}, {}},                // a limit reached inside the sealed page
    };
    for (const Model::Query &q : queries) {
        const Count want = m.count(q);
        ASSERT_GT(want.total, 0);
        s.store->vindex.set_enabled(true);
        EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(q)), want) << q.from;
        s.store->vindex.set_enabled(false);
        EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(q)), (Count{QEV_OK, 0})) << q.from;
    }
}

// Two positions whose values cluster: which of them has fewer logs in a
// range is not what their lists' sizes say (address 50 holds the first
// fifth of the sealed page and a few logs of a cluster of topic 1 value 30
// beyond it).  Wherever the count starts from, with limits and with ranges
// that begin and end inside the page, it is the brute force's.
TEST(IndexedCountsSource, ClusteredValuesCountAsTheBruteForce) {
    std::mt19937_64 rng(29);
    Model m = qevtest::random_model(rng, 100400, 7, 3);
    uint64_t in_cluster = 0;
    for (qevtest::Row &r : m.rows) {
        if (r.block < 20000) r.address = 50;
        if (r.block >= 60000 && r.block < 61000) {
            r.topic[1] = 30;
            if (in_cluster++ % 8 == 0) r.address = 50;
        }
    }
    TempDir dir;
    StoreHandle s;
    ASSERT_NO_FATAL_FAILURE(open_with_sealed_page(dir, s, m));
    struct Case {
        uint64_t from, to;
        std::vector<uint32_t> addresses, topic0, topic1;
    };
    const Case cases[] = {
        {59000, 61999, {50}, {}, {30}},   // topic 1 looks rarer; address 50 has fewer logs
        {60500, 60599, {50}, {}, {30}},   // both too many for the range: scanned
        {40000, 79999, {}, {11}, {30}},   // topic 1 looks and is rarer
        {10000, 29999, {50}, {11}, {}},   // the address's logs end inside the range
        {19990, 60010, {50}, {}, {30}},   // the range cuts both clusters
        {0, ~0ull, {50, 1}, {11}, {30}},  // the whole store, the runs of the newest page too
    };
    for (const Case &c : cases) {
        Model::Query q{c.from, c.to, 0, c.addresses, {c.topic0, c.topic1, {}, {}}};
        const int64_t whole = m.count(q).total;
        for (const int64_t limit : {int64_t{0}, whole / 2, whole - 1}) {
            q.limit = limit;
            EXPECT_EQ(qevtest::run_query(s.store, qevtest::to_filter(q)), m.count(q))
                << "from " << c.from << " to " << c.to << " limit " << limit;
        }
    }
}

// ---------------------------------------------------------------------------
// Run files: the runs over the newest logs, written beside the pages

namespace grow = qevtest::grow;

const grow::Pick kGrowPicks[] = {
    {0, UINT64_MAX}, {7, UINT64_MAX}, {1000 + 1234, UINT64_MAX}, {UINT64_MAX, 3}, {0, 0}, {42, 5},
};

qevtest::Filter grow_filter(const grow::Pick &p) {
    qevtest::Filter f;
    if (p.address != UINT64_MAX) f.addresses = {qevtest::address_hex(p.address)};
    if (p.topic0 != UINT64_MAX) f.topics[0] = {qevtest::topic_hex(p.topic0)};
    return f;
}

void grow_store(qev_t *store, uint64_t seed, uint64_t from, uint64_t to) {
    for (uint64_t b = from; b < to; b += 500) {
        const std::vector<qev_log_t> logs = grow::logs(seed, b, std::min(to, b + 500));
        ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
    }
}

void expect_grow_counts(qev_t *store, uint64_t seed, const std::string &what) {
    const uint64_t blocks = qevtest::blocks_of(store);
    for (const grow::Pick &p : kGrowPicks)
        EXPECT_EQ(qevtest::store_count(store, grow_filter(p)), grow::count(seed, blocks, p))
            << what << ": address " << p.address << " topic " << p.topic0;
}

std::vector<std::string> run_files(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 6 && n.compare(n.size() - 6, 6, ".r.qev") == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What the published coverage of [lo, hi) is when asked: the indexed logs
// from lo on, as far as they reach without a gap, and whether every piece
// is a mapped file.
std::pair<uint64_t, bool> indexed_from(qev_t *store, uint64_t lo, uint64_t hi) {
    qev::ValueIndex::Reader r(store->vindex);
    uint64_t reach = lo;
    bool mapped = true, gap = false;
    r.cover(lo, hi, [&](const qev::Segment *s, uint64_t, uint64_t b) {
        if (gap || s == nullptr) {
            gap = true;
            return;
        }
        mapped &= s->mapped();
        reach = b;
    });
    return {reach, mapped};
}

// The newest page's runs of 65,536 logs or more are written to run files and
// mapped from them: a fresh process publishes them when qev_open returns and
// builds only what is newer; counts stay exact throughout.
TEST(RunFiles, ServeAFreshProcessAndOnlyTheNewestLogsAreBuilt) {
    constexpr uint64_t kSeed = 3;
    TempDir dir;
    uint64_t logs = 0;
    {
        StoreHandle s;
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        grow_store(s.store, kSeed, 0, 9000);
        s.store->vindex.wait_idle();
        logs = qevtest::logs_of(s.store);
        ASSERT_GT(logs, 200000u);
        EXPECT_FALSE(run_files(dir.path()).empty());
        expect_grow_counts(s.store, kSeed, "first opening");
    }
    StoreHandle s;
    qevtest::Capture err(2);
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    const auto [reach, mapped] = indexed_from(s.store, 0, logs);
    EXPECT_GE(reach + 3 * 65536, logs) << "all but the runs kept in memory are published at once";
    EXPECT_TRUE(mapped);
    expect_grow_counts(s.store, kSeed, "reopened");
    s.store->vindex.wait_idle();
    EXPECT_LE(s.store->vindex.stats().built_logs, logs - reach) << "the run files are read, not built";
    EXPECT_EQ(indexed_from(s.store, 0, logs).first, logs);
    EXPECT_EQ(err.stop(), "");
    grow_store(s.store, kSeed, 9000, 12000);
    s.store->vindex.wait_idle();
    expect_grow_counts(s.store, kSeed, "grown");
}

// A run file goes when it is damaged or bound to other data (one ERR line
// naming it, built again), when a rollback cuts below its end, and when a
// page's own file replaces it; no run file is left that no run uses.  Each
// store is indexed by an opening that finds all its logs, so that its one
// run has the same range in stores of one shape.
TEST(RunFiles, GoWithDamageRollbacksAndSeals) {
    constexpr uint64_t kSeed = 4;
    TempDir dir, alike;
    for (const auto &[where, seed] : {std::pair{&dir, kSeed}, {&alike, kSeed + 1}}) {
        StoreHandle s;
        ASSERT_EQ(s.open(where->path()), QEV_OK);
        s.store->vindex.stop();  // the next opening finds every log published
        grow_store(s.store, seed, 0, 9000);
        ASSERT_EQ(s.open(where->path()), QEV_OK);
        s.store->vindex.wait_idle();
    }
    const std::vector<std::string> made = run_files(dir.path());
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(run_files(alike.path()), made);
    const std::string file = dir.file(made[0]);

    struct Case {
        const char *name;
        std::function<void()> damage;
        const char *line;  // what the ERR line says of the file
    };
    const Case cases[] = {
        {"a flipped byte",
         [&] {
             std::string b = qevtest::read_file(file);
             b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x08);
             qevtest::write_file(file, b);
         },
         "damaged"},
        {"another store's of the same shape",
         [&] { qevtest::write_file(file, qevtest::read_file(alike.file(made[0]))); }, "built from other data"},
    };
    StoreHandle s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        qevtest::Capture err(2);
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        expect_grow_counts(s.store, kSeed, c.name);
        s.store->vindex.wait_idle();
        expect_grow_counts(s.store, kSeed, c.name);
        const std::string lines = err.stop();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_NE(lines.find(made[0]), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        EXPECT_EQ(run_files(dir.path()), made) << "built again over the same logs";
        s.close();
        qevtest::Capture quiet(2);
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        s.store->vindex.wait_idle();
        EXPECT_EQ(quiet.stop(), "") << "the next opening takes it as it is";
        s.close();
    }

    // A rollback into the run's logs: its file goes at once.
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    ASSERT_EQ(qev_rollback(s.store, 9000 - 200), QEV_OK);
    EXPECT_FALSE(qevtest::exists(file));
    expect_grow_counts(s.store, kSeed, "after the rollback");
    grow_store(s.store, kSeed, 9000 - 199, 9000);
    s.store->vindex.wait_idle();
    expect_grow_counts(s.store, kSeed, "grown again");

    // The page seals: its own file replaces the runs below its end.
    grow_store(s.store, kSeed, 9000, QEV_BLOCKS_PER_PAGE + qev::kRecentWindow + 600);
    s.store->vindex.wait_idle();
    ASSERT_TRUE(qevtest::exists(dir.file("00.v.qev")));
    const uint64_t page_end = s.store->blocks_table.get(1)[0].offset;
    for (const std::string &f : run_files(dir.path()))
        EXPECT_GT(std::strtoull(f.c_str() + 17, nullptr, 16), page_end) << f << " serves logs past the page";
    expect_grow_counts(s.store, kSeed, "sealed");
}

// ---------------------------------------------------------------------------
// qev_verify

// One sealed page (its file) and runs over the next page (run files).
void make_verify_store(const std::string &dir, uint64_t seed) {
    StoreHandle s;
    ASSERT_EQ(s.open(dir), QEV_OK);
    s.store->vindex.stop();  // the next opening builds one run over every log past the page
    grow_store(s.store, seed, 0, QEV_BLOCKS_PER_PAGE + qev::kRecentWindow + 9000);
    ASSERT_EQ(s.open(dir), QEV_OK);
    s.store->vindex.wait_idle();
    ASSERT_TRUE(qevtest::exists(dir + "/00.v.qev"));
    ASSERT_EQ(run_files(dir).size(), 1u);
}

// The check finds nothing in a sound store, and exactly the problems made:
// one ERR line each, naming the file (or the block) and what is wrong.  The
// index is stopped at opening, so that it does not build the files again
// before the check reads them.
TEST(Verify, FindsEachProblemOnceAndNothingInASoundStore) {
    constexpr uint64_t kSeed = 8;
    TempDir made, alike;
    make_verify_store(made.path(), kSeed);
    make_verify_store(alike.path(), kSeed + 1);
    const std::string run = run_files(made.path())[0];
    ASSERT_EQ(run_files(alike.path())[0], run);
    auto flip = [](const std::string &path, uint64_t at) {
        std::string b = qevtest::read_file(path);
        b[at < b.size() ? at : b.size() / 2] ^= 0x02;
        qevtest::write_file(path, b);
    };
    struct Case {
        const char *name;
        std::function<void(const TempDir &)> damage;
        std::vector<std::string> lines;  // what each ERR line holds, in order
    };
    const Case cases[] = {
        {"none", [](const TempDir &) {}, {}},
        {"a byte of a sealed page's file",
         [&](const TempDir &d) { flip(d.file("00.v.qev"), qevtest::file_size(d.file("00.v.qev")) / 3); },
         {"00.v.qev: checksum mismatch"}},
        {"another store's sealed page file",
         [&](const TempDir &d) { qevtest::write_file(d.file("00.v.qev"), qevtest::read_file(alike.file("00.v.qev"))); },
         {"00.v.qev: built from other data"}},
        {"a byte of a run file", [&](const TempDir &d) { flip(d.file(run), 5000); }, {run + ": checksum mismatch"}},
        {"a block record's offset",
         [&](const TempDir &d) {
             std::string b = qevtest::read_file(d.file("00.b.qev"));
             b[10 * sizeof(qev_block_t) + 8] ^= 0x01;
             qevtest::write_file(d.file("00.b.qev"), b);
         },
         {"block 10: record says", "00.v.qev: built from other data"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto &e : std::filesystem::directory_iterator(made.path()))
            std::filesystem::copy_file(e.path(), dir.file(e.path().filename().string()));
        c.damage(dir);
        StoreHandle s;
        {
            qevtest::Capture opening(2);
            ASSERT_EQ(s.open(dir.path()), QEV_OK);
            s.store->vindex.stop();
        }
        qevtest::Capture err(2);
        uint64_t problems = ~0ull;
        ASSERT_EQ(qev_verify(s.store, &problems), QEV_OK);
        const std::vector<std::string> lines = err.lines();
        err.stop();
        EXPECT_EQ(problems, c.lines.size()) << err.text();
        ASSERT_EQ(lines.size(), c.lines.size()) << err.text();
        for (size_t i = 0; i < lines.size(); i++) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
    }
}

}  // namespace
