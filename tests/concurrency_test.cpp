// One thread inserts while several threads query the same store without a
// lock.  The inserts cross the blocks page boundaries at 100000 and 200000
// and the data page boundary at 1000000, so the page tables grow under the
// readers.  Every count a reader gets must be the count of some prefix of
// the inserted data, as published group by group.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "page_files.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace {

using qevtest::Count;
using qevtest::StoreHandle;
using qevtest::TempDir;

// The store starts fast-forwarded: 99900 blocks and 999000 logs, all of them
// in block 0 (never inserted, so they match no filter; they count only
// without filters).
constexpr uint64_t kStartBlocks = 99900;
constexpr uint64_t kStartLogs = 999000;
constexpr int kReaders = 4;

struct Values {
    uint8_t addresses[4][20];
    uint8_t topics[5][32];
};

// One count query of the suite, its values given by their place in Values.
struct QueryCase {
    uint64_t from, to;
    int64_t limit;
    std::vector<int> addresses;  // indices into Values::addresses
    std::vector<int> topics[4];  // indices into Values::topics
};

const QueryCase kQueryCases[] = {
    {0, UINT64_MAX, 0, {}, {}},
    {99950, 100200, 0, {}, {}},
    {99000, UINT64_MAX, 2000, {}, {}},
    {99800, UINT64_MAX, 0, {0}, {}},
    {99800, UINT64_MAX, 0, {1, 2}, {{1}, {}, {}, {}}},
    {99800, 100500, 40, {}, {{}, {2}, {}, {}}},
    {199990, UINT64_MAX, 0, {}, {{3, 4}, {}, {}, {0}}},
};
constexpr size_t kNumCases = std::size(kQueryCases);

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        path = qevtest::real(dir.path());
        ASSERT_EQ(qevtest::fast_forward_new(path, kStartBlocks, kStartLogs, 0), 0);
        std::mt19937_64 rng(99);
        for (auto &a : values.addresses)
            for (uint8_t &b : a) b = static_cast<uint8_t>(rng());
        for (auto &t : values.topics)
            for (uint8_t &b : t) b = static_cast<uint8_t>(rng());
        std::memset(values.topics[0], 0, 32);  // the absent topic
        build_calls(rng);
    }

    // The insert calls, group by group: blocks advance from the newest one
    // (99899), sometimes appending to it, with a jump past 200000.
    void build_calls(std::mt19937_64 &rng) {
        uint64_t newest = kStartBlocks - 1;
        for (int c = 0; c < 500; c++) {
            std::vector<qev_log_t> call;
            int groups = 1 + static_cast<int>(rng() % 4);
            for (int g = 0; g < groups; g++) {
                uint64_t block = newest;
                if (c == 300 && g == 0)
                    block = 200005;
                else if (!(rng() % 10 < 3))
                    block = newest + 1 + rng() % 3;
                int n = 1 + static_cast<int>(rng() % 8);
                for (int k = 0; k < n; k++) {
                    qev_log_t l;
                    std::memset(&l, 0, sizeof l);
                    l.block_number = block;
                    std::memcpy(l.address, values.addresses[rng() % 4], 20);
                    int nt = static_cast<int>(rng() % 5);
                    for (int t = 0; t < nt; t++) std::memcpy(l.topics[t], values.topics[rng() % 5], 32);
                    call.push_back(l);
                }
                newest = block;
            }
            calls.push_back(call);
        }
    }

    qevtest::Filter filter_of(const QueryCase &s) const {
        qevtest::Filter f;
        f.from = s.from;
        f.to = s.to;
        f.limit = s.limit;
        for (int a : s.addresses) f.addresses.push_back(qevtest::to_hex(values.addresses[a], 20));
        for (int k = 0; k < 4; k++)
            for (int t : s.topics[k]) f.topics[k].push_back(qevtest::to_hex(values.topics[t], 32));
        return f;
    }

    bool matches(const QueryCase &s, const qev_log_t &l) const {
        auto in = [](const std::vector<int> &list, const uint8_t *v, const auto &pool, size_t n) {
            if (list.empty()) return true;
            for (int i : list)
                if (std::memcmp(pool[i], v, n) == 0) return true;
            return false;
        };
        if (!in(s.addresses, l.address, values.addresses, 20)) return false;
        for (int k = 0; k < 4; k++)
            if (!in(s.topics[k], l.topics[k], values.topics, 32)) return false;
        return true;
    }

    static bool unfiltered(const QueryCase &s) {
        if (!s.addresses.empty()) return false;
        for (const auto &t : s.topics)
            if (!t.empty()) return false;
        return true;
    }

    // Every result a query may give: the count of each state published
    // between groups, by the block-by-block rule (limit included).
    std::vector<std::set<std::pair<int, int64_t>>> prefix_results(std::vector<Count> *final_counts) const {
        std::vector<std::set<std::pair<int, int64_t>>> out(kNumCases);
        std::vector<std::map<uint64_t, int64_t>> per_block(kNumCases);  // matching logs of each block
        for (size_t f = 0; f < kNumCases; f++)
            if (unfiltered(kQueryCases[f])) per_block[f][0] = kStartLogs;
        uint64_t blocks = kStartBlocks;
        auto record = [&]() {
            for (size_t f = 0; f < kNumCases; f++) {
                const QueryCase &s = kQueryCases[f];
                const uint64_t last = std::min(s.to, blocks - 1);
                int64_t total = 0;
                int status = QEV_OK;
                if (s.from <= last) {
                    uint64_t prev = 0;
                    bool any = false;
                    for (auto it = per_block[f].lower_bound(s.from); it != per_block[f].end() && it->first <= last;
                         ++it) {
                        if (s.limit > 0 && total > s.limit) {
                            status = QEV_ERR_LIMIT;
                            break;
                        }
                        total += it->second;
                        prev = it->first;
                        any = true;
                    }
                    if (status == QEV_OK && any && s.limit > 0 && total > s.limit && prev < last)
                        status = QEV_ERR_LIMIT;
                }
                out[f].insert({status, total});
                if (final_counts != nullptr) (*final_counts)[f] = Count{status, total};
            }
        };
        record();
        for (const auto &call : calls) {
            for (size_t i = 0; i < call.size();) {
                size_t end = i;
                while (end < call.size() && call[end].block_number == call[i].block_number) end++;
                for (size_t f = 0; f < kNumCases; f++) {
                    int64_t n = 0;
                    for (size_t k = i; k < end; k++) n += matches(kQueryCases[f], call[k]);
                    per_block[f][call[i].block_number] += n;
                }
                blocks = call[i].block_number + 1;
                record();
                i = end;
            }
        }
        return out;
    }

    TempDir dir;
    std::string path;
    Values values;
    std::vector<std::vector<qev_log_t>> calls;
};

TEST_F(Concurrency, QueriesSeeOnlyPrefixesWhilePagesAreAdded) {
    std::vector<Count> final_counts(kNumCases);
    const auto allowed = prefix_results(&final_counts);
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    std::vector<qevtest::Filter> filters;
    for (const QueryCase &qc : kQueryCases) filters.push_back(filter_of(qc));

    std::atomic<bool> writer_done{false};  // release by the writer, acquire by readers
    std::atomic<int> readers_ready{0};     // the writer starts once every reader runs
    std::atomic<int> bad{0};
    std::atomic<bool> writer_started{false};  // set once the first insert has returned
    std::atomic<uint64_t> overlapping{0};     // queries begun between the first and the last insert
    std::vector<std::string> failures(kReaders);

    auto reader = [&](int id) {
        // Each reader has its own records, reused for every query.
        std::vector<qev_query_t *> records;
        for (const qevtest::Filter &f : filters) {
            uint64_t tl[4];
            for (int k = 0; k < 4; k++) tl[k] = f.topics[k].size();
            qev_query_t *q = nullptr;
            if (qev_query_alloc(&q, f.addresses.size(), tl) != QEV_OK) {
                bad++;
                return;
            }
            qevtest::fill_query(q, f);
            records.push_back(q);
        }
        readers_ready++;
        int64_t last_total = -1;
        uint64_t last_blocks = 0, last_logs = 0;
        bool finishing = false;
        for (uint64_t round = 0;; round++) {
            const bool started = writer_started.load(std::memory_order_relaxed);
            const bool during = !writer_done.load(std::memory_order_acquire);
            if (!during) {
                if (finishing) break;
                finishing = true;  // one more round after the last insert
            }
            for (size_t f = (id + round) % kNumCases, i = 0; i < kNumCases; i++, f = (f + 1) % kNumCases) {
                int64_t total = -1;
                qev_status_t rc = qev_query(s.store, records[f], &total);
                if (started && during) overlapping.fetch_add(1, std::memory_order_relaxed);
                if (allowed[f].count({rc, total}) == 0) {
                    if (bad++ == 0)
                        failures[id] = "filter " + std::to_string(f) + " gave status " + std::to_string(rc) +
                                       " total " + std::to_string(total) + ", no prefix count";
                }
                if (f == 0) {
                    if (total < last_total) bad++;
                    last_total = total;
                }
            }
            uint64_t b = 0, l = 0;
            qev_blocks_count(s.store, &b);
            qev_logs_count(s.store, &l);
            if (b < last_blocks || l < last_logs) bad++;
            last_blocks = b;
            last_logs = l;
        }
        for (qev_query_t *q : records) qev_query_free(q);
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; i++) threads.emplace_back(reader, i);
    while (readers_ready.load() < kReaders && bad.load() == 0) std::this_thread::yield();
    qev_status_t writer_status = QEV_OK;
    std::thread writer([&] {
        for (const auto &call : calls) {
            qev_status_t rc = qev_insert(s.store, call.size(), call.data());
            if (rc != QEV_OK && writer_status == QEV_OK) writer_status = rc;
            writer_started.store(true, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the readers interleave
        }
        writer_done.store(true, std::memory_order_release);
    });
    writer.join();
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(writer_status, QEV_OK);
    EXPECT_EQ(bad.load(), 0) << failures[0] << failures[1] << failures[2] << failures[3];
    EXPECT_GT(overlapping.load(), 0u) << "the readers must have overlapped the inserts";
    EXPECT_GT(s.logs(), 1000000u) << "the inserts must reach data page 01";
    EXPECT_GT(s.blocks(), 200000u) << "the inserts must reach blocks page 02";
    for (size_t f = 0; f < kNumCases; f++)
        EXPECT_EQ(qevtest::run_query(s.store, filters[f]), final_counts[f]) << "filter " << f << " at the end";
}

// Inserts that fail after opening pages take them back (table entries
// cleared, unmapped, files removed) while readers query: a reader never
// reaches a page past the counters it loaded, so every count is one of a
// published state and nothing reads an unmapped page.  Each failing call
// opens blocks page 01 and the address file of data page 01, then meets a
// link in place of the topic file.
TEST_F(Concurrency, FailedInsertsTakeBackTheirPagesWhileQueriesRun) {
    auto logs_at = [](uint64_t block, uint64_t n) {
        std::vector<qev_log_t> call(n);
        for (uint64_t i = 0; i < n; i++) call[i] = qevtest::make_log(block, i % 4, {i % 3});
        return call;
    };
    calls = {logs_at(kStartBlocks + 99, 1000), logs_at(100000, 2)};  // up to log 999,999; then past it
    const auto allowed = prefix_results(nullptr);
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    ASSERT_EQ(qev_insert(s.store, calls[0].size(), calls[0].data()), QEV_OK);
    const std::string link = path + "/01.t.qev";
    ASSERT_EQ(::symlink((path + "/elsewhere").c_str(), link.c_str()), 0);

    std::vector<qevtest::Filter> filters;
    for (const QueryCase &qc : kQueryCases) filters.push_back(filter_of(qc));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int id = 0; id < kReaders; id++) {
        readers.emplace_back([&, id] {
            while (!done.load(std::memory_order_acquire)) {
                for (size_t f = static_cast<size_t>(id) % kNumCases, i = 0; i < kNumCases;
                     i++, f = (f + 1) % kNumCases) {
                    const Count c = qevtest::run_query(s.store, filters[f]);
                    if (allowed[f].count({c.status, c.total}) == 0) bad++;
                }
            }
        });
    }
    int failed = 0;
    {
        qevtest::Capture err(2);
        for (int k = 0; k < 50; k++) failed += qev_insert(s.store, calls[1].size(), calls[1].data()) == QEV_ERR_UNKNOWN;
    }
    const bool taken_back = !qevtest::exists(path + "/01.b.qev") && !qevtest::exists(path + "/01.a.qev");
    ASSERT_EQ(::unlink(link.c_str()), 0);
    const qev_status_t last = qev_insert(s.store, calls[1].size(), calls[1].data());
    done.store(true, std::memory_order_release);
    for (std::thread &t : readers) t.join();

    EXPECT_EQ(failed, 50);
    EXPECT_TRUE(taken_back);
    EXPECT_EQ(last, QEV_OK);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(s.blocks(), 100001u);
    EXPECT_EQ(s.logs(), 1000002u);
}

}  // namespace
