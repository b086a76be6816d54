// A model of a store for the count suites: logs as value ids per column
// with skewed distributions (a few dominant values, some popular ones, long
// tails), their insertion, and the brute-force count by the per-block rule.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_values.hpp"
#include "logsvandrel.h"
#include "store_queries.hpp"

namespace qevtest {

constexpr uint64_t kModelPage = QEV_BLOCKS_PER_PAGE;

// One log of the model: value ids per column (topic id 0: 32 zero bytes).
struct Row {
    uint64_t block;
    uint32_t address;
    uint32_t topic[4];
};

inline qev_log_t to_log(const Row &r) {
    qev_log_t l;
    std::memset(&l, 0, sizeof l);
    l.block_number = r.block;
    fill_value(l.address, r.address + 1);
    for (int k = 0; k < 4; k++)
        if (r.topic[k] != 0) fill_value(l.topics[k], r.topic[k]);
    return l;
}

inline std::string address_text(uint32_t id) {
    uint8_t v[20];
    fill_value(v, id + 1);
    return to_hex(v, 20);
}

inline std::string topic_text(uint32_t id) {
    if (id == 0) return zero_topic_hex();
    uint8_t v[32];
    fill_value(v, id);
    return to_hex(v, 32);
}

// Value ids with a skewed distribution.  Addresses: 1 (20%), 2 (5%), 3 (1%),
// 4 (0.3%), 5 (0.2%, under the 0.25% threshold), 100..139 (1% each: more
// heavy values than a page keeps), 7 heavy in the second page only, and a
// tail of 5000.  Topic 0: 11 (40%), 12 (10%), 13 (0.3%), 14 (0.2%), a tail
// of 1000.
// Topic 1: 21 (5%), else a tail of 50000.  Topic 2: a tail.  Topic 3: zero
// (70%) or a tail.
inline Row random_row(std::mt19937_64 &rng, uint64_t block) {
    std::uniform_real_distribution<double> u(0, 1);
    Row r{block, 0, {0, 0, 0, 0}};
    const double a = u(rng);
    if (block / kModelPage == 1 && a < 0.03)
        r.address = 7;
    else if (a < 0.20)
        r.address = 1;
    else if (a < 0.25)
        r.address = 2;
    else if (a < 0.26)
        r.address = 3;
    else if (a < 0.263)
        r.address = 4;
    else if (a < 0.265)
        r.address = 5;
    else if (a < 0.665)
        r.address = 100 + static_cast<uint32_t>(rng() % 40);
    else
        r.address = 1000 + static_cast<uint32_t>(rng() % 5000);
    const double t = u(rng);
    r.topic[0] = t < 0.4     ? 11
                 : t < 0.5   ? 12
                 : t < 0.503 ? 13
                 : t < 0.505 ? 14
                             : 10000 + static_cast<uint32_t>(rng() % 1000);
    r.topic[1] = u(rng) < 0.05 ? 21 : 100000 + static_cast<uint32_t>(rng() % 50000);
    r.topic[2] = 200000 + static_cast<uint32_t>(rng() % 100000);
    r.topic[3] = u(rng) < 0.7 ? 0 : 400000 + static_cast<uint32_t>(rng() % 1000);
    return r;
}

// Rows for blocks [first, end): `busy` blocks in ten hold 1 to `most` logs.
inline std::vector<Row> random_rows(std::mt19937_64 &rng, uint64_t first, uint64_t end, uint64_t busy = 4,
                                    uint64_t most = 5) {
    std::vector<Row> rows;
    for (uint64_t b = first; b < end; b++) {
        if (rng() % 10 >= busy) continue;
        const uint64_t n = 1 + rng() % most;
        for (uint64_t i = 0; i < n; i++) rows.push_back(random_row(rng, b));
    }
    return rows;
}

// The store's model: its rows and the count the per-block rule gives.
struct Model {
    std::vector<Row> rows;
    std::vector<uint64_t> begin;  // rows of block b: [begin[b], begin[b + 1])
    uint64_t blocks = 0;

    void index() {
        blocks = rows.empty() ? 0 : rows.back().block + 1;
        begin.assign(blocks + 1, 0);
        for (const Row &r : rows) begin[r.block + 1]++;
        for (uint64_t b = 0; b < blocks; b++) begin[b + 1] += begin[b];
    }

    static bool in(uint32_t v, const std::vector<uint32_t> &list) {
        return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
    }

    struct Query {
        uint64_t from, to;
        int64_t limit;
        std::vector<uint32_t> addresses, topics[4];
    };

    uint64_t matches(const Query &q, uint64_t b) const {
        uint64_t c = 0;
        for (uint64_t i = begin[b]; i < begin[b + 1]; i++) {
            const Row &r = rows[i];
            bool ok = in(r.address, q.addresses);
            for (int k = 0; k < 4 && ok; k++) ok = in(r.topic[k], q.topics[k]);
            c += ok;
        }
        return c;
    }

    // The limit is tested at the top of every block of the range.
    Count count(const Query &q) const {
        if (blocks == 0) return {QEV_OK, 0};
        const uint64_t last = std::min(q.to, blocks - 1);
        int64_t sum = 0;
        for (uint64_t b = q.from; b <= last; b++) {
            if (q.limit > 0 && sum > q.limit) return {QEV_ERR_LIMIT, sum};
            sum += static_cast<int64_t>(matches(q, b));
        }
        return {QEV_OK, sum};
    }

    // The same walk with its matches summed in buckets of `every` blocks
    // from q.from (the range cut at the newest block).
    struct Series {
        qev_status_t status;
        std::vector<int64_t> counts;
    };
    Series series(const Query &q, uint64_t every) const {
        Series s{QEV_OK, {}};
        if (blocks == 0 || q.from >= blocks || q.from > q.to) return s;
        const uint64_t last = std::min(q.to, blocks - 1);
        s.counts.assign((last - q.from) / every + 1, 0);
        int64_t sum = 0;
        for (uint64_t b = q.from; b <= last; b++) {
            if (q.limit > 0 && sum > q.limit) {
                s.status = QEV_ERR_LIMIT;
                break;
            }
            const int64_t c = static_cast<int64_t>(matches(q, b));
            sum += c;
            s.counts[(b - q.from) / every] += c;
        }
        return s;
    }
};

// A model of blocks [0, blocks): rows as random_rows makes them, and one
// more row in the last block so that it is the store's newest.
inline Model random_model(std::mt19937_64 &rng, uint64_t blocks, uint64_t busy = 4, uint64_t most = 5) {
    Model m;
    m.rows = random_rows(rng, 0, blocks, busy, most);
    m.rows.push_back(random_row(rng, blocks - 1));
    m.index();
    return m;
}

inline Filter to_filter(const Model::Query &q) {
    Filter f;
    f.from = q.from;
    f.to = q.to;
    f.limit = q.limit;
    for (uint32_t a : q.addresses) f.addresses.push_back(address_text(a));
    for (int k = 0; k < 4; k++)
        for (uint32_t t : q.topics[k]) f.topics[k].push_back(topic_text(t));
    return f;
}

inline void insert_rows(StoreHandle &s, const std::vector<Row> &rows, size_t from, size_t to, size_t batch = 20000) {
    std::vector<qev_log_t> logs;
    for (size_t i = from; i < to;) {
        logs.clear();
        size_t end = std::min(to, i + batch);
        while (end < to && rows[end].block == rows[end - 1].block) end++;  // whole blocks per insert
        for (size_t k = i; k < end; k++) logs.push_back(to_log(rows[k]));
        ASSERT_EQ(s.insert(logs), QEV_OK);
        i = end;
    }
}

}  // namespace qevtest
