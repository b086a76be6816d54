// The blocks' timestamps and the series over time: buckets of hours, days
// and weeks are the brute-force ones and add up to the count; timestamps are
// held until their blocks are stored, kept across openings only for blocks
// the store holds, cut with a rollback, refused when they decrease; ranges
// without them are refused, never guessed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "line_capture.hpp"
#include "log_model.hpp"
#include "logsvandrel.h"
#include "temp_files.hpp"

using qevtest::Count;
using qevtest::Model;
using qevtest::StoreHandle;
using qevtest::TempDir;

namespace {

constexpr int64_t kDay = 86400, kWeek = 604800;
constexpr uint64_t kMonday = 1704067200;  // 2024-01-01 00:00 UTC, a Monday

struct TimeSeries {
    qev_status_t status;
    uint64_t filled;
    std::vector<qev_time_bucket_t> buckets;
};

TimeSeries run_time_series(qev_t *store, const qevtest::Filter &f, uint64_t seconds, uint64_t n) {
    uint64_t tl[4];
    for (int k = 0; k < 4; k++) tl[k] = f.topics[k].size();
    qev_query_t *q = nullptr;
    TimeSeries s{qev_query_alloc(&q, f.addresses.size(), tl), ~0ull, std::vector<qev_time_bucket_t>(n)};
    if (s.status != QEV_OK) return s;
    qevtest::fill_query(q, f);
    s.status = qev_query_time_series(store, q, seconds, s.buckets.data(), n, &s.filled);
    qev_query_free(q);
    return s;
}

int64_t floor_to(int64_t t, int64_t w) {
    const int64_t origin = w % kWeek == 0 ? 4 * kDay : 0;
    int64_t d = (t - origin) / w;
    if ((t - origin) % w != 0 && t < origin) d--;
    return origin + d * w;
}

// The brute force: every block of the range in the bucket of its timestamp,
// the limit tested at the top of each block, empty buckets between.
TimeSeries brute_time_series(const Model &m, const std::vector<uint64_t> &ts, const Model::Query &q, int64_t w) {
    TimeSeries s{QEV_OK, 0, {}};
    if (q.from >= m.blocks || q.from > q.to) return s;
    const uint64_t last = std::min(q.to, m.blocks - 1);
    const int64_t start = floor_to(static_cast<int64_t>(ts[q.from]), w);
    const auto n = static_cast<uint64_t>((floor_to(static_cast<int64_t>(ts[last]), w) - start) / w + 1);
    s.filled = n;
    s.buckets.assign(n, qev_time_bucket_t{});
    for (uint64_t i = 0; i < n; i++) s.buckets[i].start = start + static_cast<int64_t>(i) * w;
    // Block runs per bucket.
    uint64_t b = q.from;
    for (uint64_t i = 0; i < n; i++) {
        s.buckets[i].first_block = b;
        while (b <= last && static_cast<int64_t>(ts[b]) < s.buckets[i].start + w) b++;
        s.buckets[i].last_block = b - 1;
    }
    int64_t sum = 0;
    uint64_t i = 0;
    for (uint64_t k = q.from; k <= last; k++) {
        if (q.limit > 0 && sum > q.limit) {
            s.status = QEV_ERR_LIMIT;
            break;
        }
        while (k > s.buckets[i].last_block) i++;
        const auto c = static_cast<int64_t>(m.matches(q, k));
        sum += c;
        s.buckets[i].count += c;
    }
    return s;
}

std::string bucket_text(const qev_time_bucket_t &b) {
    return "{" + std::to_string(b.start) + " " + std::to_string(b.first_block) + ".." + std::to_string(b.last_block) +
           " " + std::to_string(b.count) + "}";
}

void expect_same(const TimeSeries &got, const TimeSeries &want, const std::string &what) {
    ASSERT_EQ(got.status, want.status) << what;
    ASSERT_EQ(got.filled, want.filled) << what;
    for (uint64_t i = 0; i < want.filled; i++) {
        const qev_time_bucket_t &g = got.buckets[i], &w = want.buckets[i];
        ASSERT_TRUE(g.start == w.start && g.first_block == w.first_block && g.last_block == w.last_block &&
                    g.count == w.count)
            << what << " bucket " << i << ": " << bucket_text(g) << " want " << bucket_text(w);
    }
    for (uint64_t i = want.filled; i < got.buckets.size(); i++)
        ASSERT_EQ(got.buckets[i].count, 0) << what << " slot past the buckets " << i;
}

std::vector<qev_block_time_t> pairs_of(const std::vector<uint64_t> &ts, uint64_t from, uint64_t to) {
    std::vector<qev_block_time_t> out;
    for (uint64_t b = from; b < to; b++) out.push_back({b, ts[b]});
    return out;
}

// A store over three pages of blocks with logs in 7 of 10 blocks and a
// timestamp for every block: 0 to 40 seconds apart (equal ones too), and
// now and then two days without a block.
class TimedStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::mt19937_64 rng(20270104);
        model_ = new Model(qevtest::random_model(rng, 250000, 7, 3));
        times_ = new std::vector<uint64_t>(model_->blocks);
        uint64_t t = kMonday - 3 * kDay + 1234;
        for (uint64_t b = 0; b < model_->blocks; b++) {
            t += rng() % 41;
            if (rng() % 50000 == 0) t += 2 * kDay;
            (*times_)[b] = t;
        }
        dir_ = new TempDir;
        store_ = new StoreHandle;
        ASSERT_EQ(store_->open(dir_->path()), QEV_OK);
        // Half the timestamps before the logs (held until stored), the rest
        // after (written at once).
        const std::vector<qev_block_time_t> early = pairs_of(*times_, 0, 120000);
        ASSERT_EQ(qev_set_timestamps(store_->store, early.size(), early.data()), QEV_OK);
        qevtest::insert_rows(*store_, model_->rows, 0, model_->rows.size());
        const std::vector<qev_block_time_t> late = pairs_of(*times_, 120000, model_->blocks);
        ASSERT_EQ(qev_set_timestamps(store_->store, late.size(), late.data()), QEV_OK);
    }
    static void TearDownTestSuite() {
        delete store_;
        delete dir_;
        delete times_;
        delete model_;
    }

    static Model *model_;
    static std::vector<uint64_t> *times_;
    static TempDir *dir_;
    static StoreHandle *store_;
};

Model *TimedStore::model_ = nullptr;
std::vector<uint64_t> *TimedStore::times_ = nullptr;
TempDir *TimedStore::dir_ = nullptr;
StoreHandle *TimedStore::store_ = nullptr;

// Hours, days and weeks, and odd widths, over random ranges (past the
// newest block too) and filters, with limits around the total: the buckets
// are the brute-force ones, their counts add up to qev_query's total with
// its status, and a store opened again, or as a reader, gives the same.
TEST_F(TimedStore, BucketsAreTheBruteForceOnesAndAddUpToTheCount) {
    std::mt19937_64 rng(11);
    const int64_t widths[] = {3600, kDay, kWeek, 2 * kWeek, 7, 600, 5 * kDay};
    std::vector<Model::Query> queries;
    for (int i = 0; i < 40; i++) {
        Model::Query q{};
        q.from = rng() % model_->blocks;
        q.to = i % 5 == 0 ? ~0ull : q.from + rng() % (model_->blocks - q.from + 1000);
        switch (i % 4) {
        case 0: break;
        case 1: q.addresses = {1}; break;
        case 2: q.topics[0] = {13, 14}; break;
        default: q.addresses = {2, 3}, q.topics[1] = {21};
        }
        queries.push_back(q);
    }
    queries.push_back({0, ~0ull, 0, {}, {}});
    queries.push_back({model_->blocks - 1, ~0ull, 0, {}, {}});
    for (size_t i = 0; i < queries.size(); i++) {
        Model::Query q = queries[i];
        const int64_t w = widths[i % 7];
        const Count whole = model_->count(q);
        const int64_t limits[] = {0, 1, whole.total / 2, whole.total};
        q.limit = limits[rng() % 4];
        const TimeSeries want = brute_time_series(*model_, *times_, q, w);
        if (want.filled > 20000) continue;
        const std::string what = "query " + std::to_string(i) + " from " + std::to_string(q.from) + " to " +
                                 std::to_string(q.to) + " width " + std::to_string(w);
        const TimeSeries got = run_time_series(store_->store, qevtest::to_filter(q), w, want.filled + 2);
        expect_same(got, want, what);
        int64_t sum = 0;
        for (const qev_time_bucket_t &b : got.buckets) sum += b.count;
        const Count total = qevtest::run_query(store_->store, qevtest::to_filter(q));
        ASSERT_EQ(sum, total.total) << what;
        ASSERT_EQ(got.status, total.status) << what;
    }
    // Width of one second: more buckets than slots is refused, saying how
    // many; none counted.
    const TimeSeries many = run_time_series(store_->store, qevtest::Filter{}, 1, 10);
    EXPECT_EQ(many.status, QEV_ERR_ARGUMENT);
    EXPECT_EQ(many.filled, (*times_)[model_->blocks - 1] - (*times_)[0] + 1);

    // Kept on disk: a reader and a later opening give the same buckets.
    const Model::Query all{0, ~0ull, 0, {1}, {}};
    const TimeSeries want = brute_time_series(*model_, *times_, all, kDay);
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(dir_->path().c_str(), 0, &reader), QEV_OK);
    expect_same(run_time_series(reader, qevtest::to_filter(all), kDay, want.filled), want, "reader");
    qev_free(reader);
    store_->close();
    ASSERT_EQ(store_->open(dir_->path()), QEV_OK);
    expect_same(run_time_series(store_->store, qevtest::to_filter(all), kDay, want.filled), want, "reopened");
}

// Buckets begin at whole hours and UTC days, and weeks on Mondays, whatever
// the first block's time; a block exactly at a bucket's start is in it.
TEST(TimeBuckets, AlignToHoursUtcDaysAndMondays) {
    struct Case {
        int64_t width;
        uint64_t first_time;
        int64_t start;
    } cases[] = {
        {3600, kMonday + 2 * kDay + 3 * 3600 + 59, static_cast<int64_t>(kMonday + 2 * kDay + 3 * 3600)},
        {kDay, kMonday + 2 * kDay + 86399, static_cast<int64_t>(kMonday + 2 * kDay)},
        {kDay, kMonday, static_cast<int64_t>(kMonday)},
        {kWeek, kMonday + 6 * kDay + 86399, static_cast<int64_t>(kMonday)},  // Sunday night
        {kWeek, kMonday + 7 * kDay, static_cast<int64_t>(kMonday + 7 * kDay)},
        {kWeek, 0, -3 * kDay},  // a genesis at 0: the Monday before, 1969-12-29
        {kDay, 0, 0},
    };
    for (const Case &c : cases) {
        TempDir dir;
        StoreHandle s;
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        const std::vector<qev_block_time_t> times = {{0, c.first_time}, {1, c.first_time + 1}};
        ASSERT_EQ(qev_set_timestamps(s.store, times.size(), times.data()), QEV_OK);
        qev_log_t logs[2] = {};
        logs[1].block_number = 1;
        ASSERT_EQ(s.insert({logs[0], logs[1]}), QEV_OK);
        const TimeSeries got = run_time_series(s.store, qevtest::Filter{}, static_cast<uint64_t>(c.width), 4);
        ASSERT_EQ(got.status, QEV_OK) << c.width << " " << c.first_time;
        EXPECT_GE(got.filled, 1u);
        EXPECT_EQ(got.buckets[0].start, c.start) << c.width << " " << c.first_time;
        EXPECT_EQ(got.buckets[0].first_block, 0u);
        int64_t sum = 0;
        for (uint64_t i = 0; i < got.filled; i++) sum += got.buckets[i].count;
        EXPECT_EQ(sum, 2);
    }
}

// Blocks 0..n-1 each with one log, stored, with timestamps for those in
// `timed` only (given before the insert, so held until it).
void timed_store(StoreHandle &s, uint64_t n, const std::vector<qev_block_time_t> &timed) {
    ASSERT_EQ(qev_set_timestamps(s.store, timed.size(), timed.data()), QEV_OK);
    std::vector<qev_log_t> logs(n);
    for (uint64_t b = 0; b < n; b++) {
        std::memset(&logs[b], 0, sizeof logs[b]);
        logs[b].block_number = b;
    }
    ASSERT_EQ(s.insert(logs), QEV_OK);
}

std::vector<qev_block_time_t> minutes(uint64_t from, uint64_t to, uint64_t t0 = kMonday) {
    std::vector<qev_block_time_t> out;
    for (uint64_t b = from; b < to; b++) out.push_back({b, t0 + 60 * b});
    return out;
}

// A range with a block whose timestamp is unknown is refused, the buckets
// left empty, and qev_timestamps_missing names the blocks; the range above
// them counts; once they are given, the whole range does.
TEST(TimeBuckets, RefuseRangesWithoutTimestampsAndSayWhich) {
    TempDir dir;
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    std::vector<qev_block_time_t> timed = minutes(0, 100);
    timed.erase(timed.begin() + 20, timed.begin() + 31);  // blocks 20 to 30 without
    timed_store(s, 100, timed);

    qevtest::Filter all;
    TimeSeries got = run_time_series(s.store, all, 3600, 10);
    EXPECT_EQ(got.status, QEV_ERR_NO_TIME);
    EXPECT_EQ(got.filled, 0u);
    for (const qev_time_bucket_t &b : got.buckets) EXPECT_EQ(b.count, 0);
    uint64_t first = 0, last = 0, missing = 0;
    ASSERT_EQ(qev_timestamps_missing(s.store, 0, ~0ull, &first, &last, &missing), QEV_OK);
    EXPECT_EQ(first, 20u);
    EXPECT_EQ(last, 30u);
    EXPECT_EQ(missing, 11u);
    uint64_t t = 0;
    EXPECT_EQ(qev_block_time(s.store, 25, &t), QEV_ERR_NO_TIME);
    EXPECT_EQ(qev_block_time(s.store, 100, &t), QEV_ERR_NO_TIME);  // not stored
    ASSERT_EQ(qev_block_time(s.store, 31, &t), QEV_OK);
    EXPECT_EQ(t, kMonday + 60 * 31);

    qevtest::Filter above;
    above.from = 31;
    got = run_time_series(s.store, above, 3600, 10);
    ASSERT_EQ(got.status, QEV_OK);
    ASSERT_EQ(got.filled, 2u);  // minutes 31..59, then 60..99
    EXPECT_EQ(got.buckets[0].count, 29);
    EXPECT_EQ(got.buckets[1].first_block, 60u);
    EXPECT_EQ(got.buckets[1].count, 40);

    // Widths out of range.
    EXPECT_EQ(run_time_series(s.store, above, 0, 10).status, QEV_ERR_ARGUMENT);
    EXPECT_EQ(run_time_series(s.store, above, (1ull << 62) + 1, 10).status, QEV_ERR_ARGUMENT);

    const std::vector<qev_block_time_t> rest = minutes(20, 31);
    ASSERT_EQ(qev_set_timestamps(s.store, rest.size(), rest.data()), QEV_OK);
    got = run_time_series(s.store, all, 3600, 10);
    ASSERT_EQ(got.status, QEV_OK);
    ASSERT_EQ(got.filled, 2u);
    EXPECT_EQ(got.buckets[0].count + got.buckets[1].count, 100);
    ASSERT_EQ(qev_timestamps_missing(s.store, 0, ~0ull, &first, &last, &missing), QEV_OK);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(first, UINT64_MAX);
}

// The timestamps of blocks not stored yet are held only until the insert
// makes them, in that opening: the blocks an insert makes without logs and
// without a held timestamp have none, whatever a killed process left in the
// file, and an opening never gives one for a block it does not hold.
TEST(Timestamps, AreKeptOnlyForBlocksTheStoreHolds) {
    TempDir dir;
    {
        StoreHandle s;
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        timed_store(s, 10, minutes(0, 15));  // 10..14 held, not stored
        uint64_t t = 0;
        EXPECT_EQ(qev_block_time(s.store, 12, &t), QEV_ERR_NO_TIME);
        ASSERT_EQ(qev_block_time(s.store, 9, &t), QEV_OK);
        EXPECT_EQ(t, kMonday + 540);
    }
    // A word past the stored blocks, as a process killed between writing it
    // and publishing its block leaves it.
    {
        const std::string path = dir.path() + "/00.s.qev";
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint32_t w = static_cast<uint32_t>(kMonday + 999 + 1);
        ASSERT_EQ(pwrite(fd, &w, 4, 4 * 12), 4);
        close(fd);
    }
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    uint64_t t = 0;
    EXPECT_EQ(qev_block_time(s.store, 12, &t), QEV_ERR_NO_TIME);  // not stored
    ASSERT_EQ(qev_block_time(s.store, 9, &t), QEV_OK);            // kept on disk
    // Block 13 with a log: blocks 10 to 12 are made without logs, and
    // without the timestamps held by the earlier opening or left in the file.
    const std::vector<qev_block_time_t> t13 = {{13, kMonday + 60 * 13}};
    ASSERT_EQ(qev_set_timestamps(s.store, 1, t13.data()), QEV_OK);
    qev_log_t log = {};
    log.block_number = 13;
    ASSERT_EQ(s.insert({log}), QEV_OK);
    for (uint64_t b = 10; b <= 12; b++) EXPECT_EQ(qev_block_time(s.store, b, &t), QEV_ERR_NO_TIME) << b;
    ASSERT_EQ(qev_block_time(s.store, 13, &t), QEV_OK);
    EXPECT_EQ(t, kMonday + 60 * 13);
}

// A rollback takes the timestamps of the blocks it cuts, stored or held:
// the blocks stored again get the new chain's.
TEST(Timestamps, GoWithTheBlocksARollbackCuts) {
    TempDir dir;
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    timed_store(s, 50, minutes(0, 60));  // 50..59 held
    ASSERT_EQ(qev_rollback(s.store, 39), QEV_OK);
    const std::vector<qev_block_time_t> fresh = minutes(40, 55, kMonday + 7);  // the new chain's
    ASSERT_EQ(qev_set_timestamps(s.store, fresh.size(), fresh.data()), QEV_OK);
    std::vector<qev_log_t> logs;
    for (uint64_t b : {40, 45, 58}) {
        qev_log_t l = {};
        l.block_number = b;
        logs.push_back(l);
    }
    ASSERT_EQ(s.insert(logs), QEV_OK);
    uint64_t t = 0;
    ASSERT_EQ(qev_block_time(s.store, 39, &t), QEV_OK);
    EXPECT_EQ(t, kMonday + 60 * 39);
    for (uint64_t b = 40; b < 55; b++) {
        ASSERT_EQ(qev_block_time(s.store, b, &t), QEV_OK) << b;
        EXPECT_EQ(t, kMonday + 7 + 60 * b) << b;
    }
    for (uint64_t b = 55; b <= 58; b++) EXPECT_EQ(qev_block_time(s.store, b, &t), QEV_ERR_NO_TIME) << b;

    // A cut that keeps empty blocks above the newest kept log: they keep
    // their timestamps when later blocks are stored.
    ASSERT_EQ(qev_rollback(s.store, 57), QEV_OK);  // blocks_count 46: block 45 holds the newest kept log
    EXPECT_EQ(s.blocks(), 46u);
    qev_log_t l = {};
    l.block_number = 60;
    ASSERT_EQ(s.insert({l}), QEV_OK);
    for (uint64_t b = 46; b <= 54; b++) {
        ASSERT_EQ(qev_block_time(s.store, b, &t), QEV_OK) << b;
        EXPECT_EQ(t, kMonday + 7 + 60 * b) << b;
    }
}

// A timestamp below a known earlier block's, above a known later block's or
// past what a word keeps is refused with one line; the others are kept.
TEST(Timestamps, RefuseDecreasingOnesWithOneLine) {
    TempDir dir;
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    timed_store(s, 10, minutes(0, 10));
    struct Case {
        qev_block_time_t bad;
        const char *why;
    } cases[] = {
        {{5, kMonday + 60 * 3}, "timestamp 1704067380 of block 5 refused: disagrees with its neighbours'"},
        {{5, kMonday + 60 * 7}, "timestamp 1704067620 of block 5 refused: disagrees with its neighbours'"},
        {{12, 1ull << 32}, "timestamp 4294967296 of block 12 refused: is past what the store keeps"},
    };
    for (const Case &c : cases) {
        const std::vector<qev_block_time_t> times = {c.bad, {3, kMonday + 60 * 3 + 1}};
        qevtest::Capture err(2);
        EXPECT_EQ(qev_set_timestamps(s.store, times.size(), times.data()), QEV_ERR_ARGUMENT);
        const std::vector<std::string> lines = qevtest::split_lines(err.stop());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
        uint64_t t = 0;
        ASSERT_EQ(qev_block_time(s.store, 5, &t), QEV_OK);
        EXPECT_EQ(t, kMonday + 300);
        ASSERT_EQ(qev_block_time(s.store, 3, &t), QEV_OK);
        EXPECT_EQ(t, kMonday + 181);  // the good one beside it is kept
    }
}

}  // namespace
