// The fixture of the suites that run poll cycles of a bare upstream against
// the scripted node on 127.0.0.1, and the checks they share on what it
// delivered: the same logs as the chain, ranges one after another, every
// transfer slot given back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "fetcher.hpp"
#include "http_node.hpp"
#include "sync_util.hpp"
#include "transfer.hpp"

namespace qevtest {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Field by field: the record has padding after the address.
inline int log_cmp(const qev_log_t &a, const qev_log_t &b) {
    if (a.block_number != b.block_number) return a.block_number < b.block_number ? -1 : 1;
    if (int c = std::memcmp(a.address, b.address, sizeof a.address)) return c;
    return std::memcmp(a.topics, b.topics, sizeof a.topics);
}
inline bool log_less(const qev_log_t &a, const qev_log_t &b) { return log_cmp(a, b) < 0; }

// Delivered logs equal the chain's, block by block (order within a block is
// free: the sort is not stable).
inline void expect_same_logs(std::vector<qev_log_t> got, std::vector<qev_log_t> want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 1; i < got.size(); i++) ASSERT_LE(got[i - 1].block_number, got[i].block_number) << i;
    std::sort(got.begin(), got.end(), log_less);
    std::sort(want.begin(), want.end(), log_less);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(log_cmp(got[i], want[i]), 0) << i;
}

// The ranges of `size` blocks that cover from..to.
inline Ranges consecutive(uint64_t from, uint64_t to, uint64_t size = 129) {
    Ranges r;
    for (uint64_t f = from; f <= to; f += size) r.emplace_back(f, std::min(f + size - 1, to));
    return r;
}

inline void expect_slots_released(qev_upstream_t *u) {
    for (int i = 0; i < qev::kSlots; i++) {
        EXPECT_EQ(qev::upstream_slot(u, i)->state, qev::SlotState::kIdle) << "slot " << i;
        EXPECT_FALSE(qev::upstream_slot(u, i)->in_multi) << "slot " << i;
    }
}

// A bare upstream (its own recording callback) on a scripted node serving
// `chain`.  Cycles run on the test thread unless a test starts the fetcher.
// `parse_threads`, when set before SetUp, is the number of threads that read
// the answers (0: the library's own choice).
template <class Base = ::testing::Test>
class PollFixture : public Base {
protected:
    explicit PollFixture(Chain c = Chain{20000}) : chain(c) {}
    void SetUp() override { make(); }
    void TearDown() override {
        qev_upstream_free(u);
        qev::upstream_set_limits(qev::kUpstreamLimits);
    }
    void make() {
        ASSERT_EQ(qev_upstream_init(&u, 0, Recorder::callback, &rec), QEV_OK);
        rec.upstream = u;
        if (parse_threads != 0) qev::fetcher_set_parse_threads(u, parse_threads);
        ASSERT_EQ(qev::upstream_accept_url(u, node.url().c_str()), QEV_OK);
    }
    // A new upstream, with nothing recorded yet.
    void remake() {
        qev_upstream_free(u);
        rec.calls.clear();
        rec.ranges.clear();
        make();
    }
    Ranges delivered() {
        std::lock_guard<std::mutex> lock(rec.mu);
        return rec.ranges;
    }
    // Blocks of the ranges asked for since request `from` of the node.
    Ranges requested_since(size_t from) {
        Ranges r;
        const auto all = node.requests();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].parsed) r.emplace_back(all[i].from, all[i].to);
        return r;
    }
    Ranges requested() { return requested_since(0); }

    Chain chain;
    HttpNode node{[this](const RpcRequest &r) { return chain.reply(r); }};
    qev_upstream_t *u = nullptr;
    Recorder rec;
    unsigned parse_threads = 0;
};

}  // namespace qevtest
