// The fetcher's state as the host reads it (qev_upstream_state and
// qev_fetcher_state) against a scripted node on 127.0.0.1: position, height
// and catching up, the run of failed cycles and its message, what was
// delivered; read from several threads while a store syncs.  Also what
// opening stores must leave alone in the process: the random generator,
// and each upstream's own request ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fetcher.hpp"
#include "http_node.hpp"
#include "line_capture.hpp"
#include "store.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using namespace std::chrono_literals;

namespace {

qev_fetcher_state_t state_of(qev_upstream_t *u) {
    qev_fetcher_state_t s;
    std::memset(&s, 0x5a, sizeof s);  // every field must be written
    EXPECT_EQ(qev_upstream_state(u, &s), QEV_OK);
    return s;
}

qev_fetcher_state_t state_of(qev_t *store) {
    qev_fetcher_state_t s;
    std::memset(&s, 0x5a, sizeof s);
    EXPECT_EQ(qev_fetcher_state(store, &s), QEV_OK);
    return s;
}

// Short waits, so that the thread's back-off and idle waits take no real
// seconds; what they are for is tested where they are set long.
void short_waits(qev_upstream_t *u) {
    qev::FetcherWaits w = qev::kFetcherWaits;
    w.idle_ms = 20;
    w.back_off_ms = 20;
    qev::fetcher_set_waits(u, w);
}

// A bare upstream on a scripted node serving a chain; cycles run on the
// test thread.
class Bare : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qev_upstream_init(&u, 0, Recorder::callback, &rec), QEV_OK);
        ASSERT_EQ(qev::upstream_accept_url(u, node.url().c_str()), QEV_OK);
    }
    void TearDown() override { qev_upstream_free(u); }

    Chain chain{5000};
    HttpNode node{[this](const RpcRequest &r) { return chain.reply(r); }};
    qev_upstream_t *u = nullptr;
    Recorder rec;
};

using UpstreamState = Bare;

}  // namespace

TEST_F(UpstreamState, PositionHeightAndCatchingUpFollowTheCycles) {
    qev_fetcher_state_t s = state_of(u);
    EXPECT_EQ(s.next, 0u);
    EXPECT_EQ(s.height, 0u);
    EXPECT_FALSE(s.caught_up) << "no height: waiting, not caught up";
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.range_size, 129u);
    EXPECT_EQ(s.max_in_flight, 32);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(s.failed_cycles, 0u);
    EXPECT_EQ(s.last_status, QEV_OK);
    EXPECT_STREQ(s.last_failure, "");
    EXPECT_EQ(s.logs_delivered, 0u);
    EXPECT_EQ(s.blocks_delivered, 0u);

    struct Step {
        uint64_t height;
        uint64_t next;  // after the cycle
    };
    // Up, one block more, then lowered below what was delivered (nothing to
    // do: caught up), then up again.
    const Step steps[] = {{300, 301}, {301, 302}, {100, 302}, {1000, 1001}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.height);
        qev_upstream_set_height(u, st.height);
        s = state_of(u);
        EXPECT_EQ(s.height, st.height);
        EXPECT_EQ(s.caught_up, s.next > st.height);
        if (st.next > s.next) {
            ASSERT_EQ(poll_cycle(u), QEV_OK);
        }
        s = state_of(u);
        EXPECT_EQ(s.next, st.next);
        EXPECT_TRUE(s.caught_up);
        EXPECT_EQ(s.blocks_delivered, st.next) << "every block from 0 on, empty ones too";
        EXPECT_EQ(s.logs_delivered, rec.all().size());
        EXPECT_EQ(s.logs_delivered, chain.logs(0, st.next - 1).size());
        EXPECT_EQ(s.failures, 0u);
    }
}

TEST_F(UpstreamState, LogsOfRangesTooLargeToKeepTheirRoomAreCountedAsDelivered) {
    // Mainnet-shaped blocks: a range of 129 blocks holds some 19,000 logs,
    // whose records a slot gives back as soon as they are delivered.
    const Chain dense(400, 1, 100, 200);
    node.set_handler([&](const RpcRequest &r) { return dense.reply(r); });
    qev_upstream_set_height(u, 399);
    ASSERT_EQ(poll_cycle(u), QEV_OK);
    const qev_fetcher_state_t s = state_of(u);
    EXPECT_EQ(s.next, 400u);
    EXPECT_EQ(s.blocks_delivered, 400u);
    ASSERT_EQ(rec.all().size(), dense.logs(0, 399).size());
    EXPECT_EQ(s.logs_delivered, rec.all().size()) << "every delivered log, large answers' too";
}

TEST_F(UpstreamState, FailedCyclesInARowKeepTheLastMessageUntilASuccess) {
    struct Case {
        const char *name;
        std::function<Reply(const RpcRequest &)> reply;
        qev_status_t status;
        std::string message;  // of the last ERR line of the failed cycle
    };
    const std::string junk(1000, 'x');
    const Case cases[] = {
        {"HTTP 500", [](const RpcRequest &) { return Reply::code(500, "{}"); }, QEV_ERR_NODE,
         "server responded with code 500"},
        {"RPC error",
         [](const RpcRequest &r) {
             return Reply::json("{\"id\":" + std::to_string(r.id) +
                                ",\"error\":{\"code\":-32000,\"message\":\"header not found\"}}");
         },
         QEV_ERR_NODE, "RPC error: [message] header not found, [code] -32000"},
        // The message names the body twice: it is cut to the record's size.
        {"long text, not JSON", [&](const RpcRequest &) { return Reply::json(junk); }, QEV_ERR_NODE,
         ("couldn't parse requset, error: " + junk).substr(0, 255)},
    };
    uint64_t failed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        node.set_handler([&](const RpcRequest &r) { return r.from == 0 ? c.reply(r) : chain.reply(r); });
        qev_upstream_set_height(u, 300);
        for (uint64_t run = 1; run <= 2; run++) {
            Capture err(2);
            ASSERT_EQ(poll_cycle(u), c.status);
            failed++;
            const qev_fetcher_state_t s = state_of(u);
            EXPECT_EQ(s.failures, run);
            EXPECT_EQ(s.failed_cycles, failed);
            EXPECT_EQ(s.last_status, c.status);
            EXPECT_EQ(std::string(s.last_failure), c.message);
            EXPECT_EQ(s.next, 0u);
            EXPECT_FALSE(s.caught_up);
        }
        // A success ends the run; the total stays.
        node.set_handler([&](const RpcRequest &r) { return chain.reply(r); });
        ASSERT_EQ(poll_cycle(u), QEV_OK);
        const qev_fetcher_state_t s = state_of(u);
        EXPECT_EQ(s.failures, 0u);
        EXPECT_EQ(s.failed_cycles, failed);
        EXPECT_EQ(s.last_status, QEV_OK);
        EXPECT_STREQ(s.last_failure, "");
        EXPECT_EQ(s.next, 301u);
        // Back to the start for the next case.
        qev_upstream_free(u);
        rec.calls.clear();
        SetUp();
        failed = 0;
    }
}

TEST_F(UpstreamState, RefusedDeliveryWithoutAnErrLineLeavesTheTextEmpty) {
    // The callback refuses with its own status and writes nothing.
    qev_upstream_set_height(u, 300);
    rec.refuse = QEV_ERR_IO;
    ASSERT_EQ(poll_cycle(u), QEV_ERR_IO);
    qev_fetcher_state_t s = state_of(u);
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.last_status, QEV_ERR_IO);
    EXPECT_STREQ(s.last_failure, "");
    EXPECT_EQ(s.logs_delivered, 0u) << "a refused range is not delivered";
    EXPECT_EQ(s.blocks_delivered, 0u);
}

TEST_F(UpstreamState, ThreadReportsItsRunningFailuresAndRecovery) {
    // The node refuses everything until told otherwise; the thread backs off
    // (for 20 ms here) and tries again.
    std::atomic<bool> refuse{true};
    node.set_handler([&](const RpcRequest &r) { return refuse.load() ? Reply::code(503, "{}") : chain.reply(r); });
    short_waits(u);
    qev_upstream_set_height(u, 2000);
    LiveCapture cap;
    ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
    EXPECT_TRUE(state_of(u).running) << "from the moment the call returns";
    ASSERT_TRUE(wait_until([&] { return state_of(u).failures >= 3; }, 30s));
    qev_fetcher_state_t s = state_of(u);
    EXPECT_EQ(s.last_status, QEV_ERR_NODE);
    EXPECT_STREQ(s.last_failure, "server responded with code 503");
    EXPECT_GE(s.failed_cycles, s.failures);
    refuse = false;
    // The run of failures ends with the cycle that succeeds, which may still
    // be finishing when its last range has made the fetcher caught up.
    ASSERT_TRUE(wait_until(
        [&] {
            const qev_fetcher_state_t now = state_of(u);
            return now.caught_up && now.failures == 0;
        },
        30s));
    s = state_of(u);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.next, 2001u);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_STREQ(s.last_failure, "");
    EXPECT_EQ(s.logs_delivered, chain.logs(0, 2000).size());
    qev_upstream_free(u);
    u = nullptr;
    cap.stop();
    // As many failure lines as failed cycles counted.
    EXPECT_EQ(cap.occurrences("failed perform upstream pool: "), s.failed_cycles);
    SetUp();  // for TearDown
}

// ---------------------------------------------------------------------------
// Through the store

namespace {

class StoreState : public ::testing::Test {
protected:
    void open() { ASSERT_EQ(qev_open(dir.c_str(), 1 << 20, &store), QEV_OK); }
    void TearDown() override {
        if (store != nullptr) qev_free(store);
    }
    TempDir dir;
    Chain chain{20000};
    HttpNode node{[this](const RpcRequest &r) { return chain.reply(r, 1); }};
    qev_t *store = nullptr;
};

}  // namespace

TEST_F(StoreState, DeliveredCountsAreTheStoresAndAReopenedStoreStartsAfterIt) {
    open();
    qev_fetcher_state_t s = state_of(store);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.next, 0u);
    ASSERT_EQ(qev_update_height(store, 4999), QEV_OK);
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    ASSERT_TRUE(wait_until([&] { return state_of(store).caught_up; }, 60s));
    s = state_of(store);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.next, 5000u);
    EXPECT_EQ(s.height, 4999u);
    EXPECT_EQ(s.blocks_delivered, 5000u);
    EXPECT_EQ(s.logs_delivered, logs_of(store));
    EXPECT_EQ(s.logs_delivered, chain.logs(0, 4999).size());
    EXPECT_LE(blocks_of(store), s.next) << "trailing empty blocks show only in the fetcher's position";
    EXPECT_EQ(s.failed_cycles, 0u);
    qev_free(store);

    // Reopened: the position is the store's, nothing delivered yet.
    open();
    const uint64_t held = blocks_of(store);
    s = state_of(store);
    EXPECT_EQ(s.next, held);
    EXPECT_EQ(s.logs_delivered, 0u);
    const uint64_t logs_before = logs_of(store);
    ASSERT_EQ(qev_update_height(store, 7000), QEV_OK);
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    ASSERT_TRUE(wait_until([&] { return state_of(store).caught_up; }, 60s));
    s = state_of(store);
    EXPECT_EQ(s.next, 7001u);
    EXPECT_EQ(s.blocks_delivered, 7001u - held);
    EXPECT_EQ(s.logs_delivered, logs_of(store) - logs_before);
}

TEST_F(StoreState, ReadersOnSeveralThreadsWhileTheStoreSyncs) {
    // Each reader checks what must hold of any state it reads: the
    // position, the counts and the failures only grow, nothing passes the
    // chain, and the text is terminated.  Under ThreadSanitizer this is
    // also the check that the reads race with nothing the fetcher writes.
    open();
    const uint64_t height = chain.blocks() - 1;
    const uint64_t total = chain.logs(0, height).size();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            qev_fetcher_state_t last;
            std::memset(&last, 0, sizeof last);
            while (!done.load()) {
                qev_fetcher_state_t s = state_of(store);
                if (s.next < last.next || s.logs_delivered < last.logs_delivered ||
                    s.blocks_delivered < last.blocks_delivered || s.failed_cycles < last.failed_cycles)
                    bad++;
                if (s.next > height + 1 || s.logs_delivered > total || s.range_size < 1 || s.range_size > 129 ||
                    s.max_in_flight < 1 || s.max_in_flight > 32)
                    bad++;
                if (std::memchr(s.last_failure, '\0', sizeof s.last_failure) == nullptr) bad++;
                last = s;
                reads++;
            }
        });
    }
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    for (uint64_t h : {3000u, 9000u, static_cast<unsigned>(height)}) {
        ASSERT_EQ(qev_update_height(store, h), QEV_OK);
        std::this_thread::sleep_for(20ms);
    }
    const bool synced = wait_until([&] { return state_of(store).caught_up; }, 120s);
    done = true;
    for (auto &t : readers) t.join();
    ASSERT_TRUE(synced);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 4u);
    const qev_fetcher_state_t s = state_of(store);
    EXPECT_EQ(s.next, height + 1);
    EXPECT_EQ(s.logs_delivered, total);
    EXPECT_EQ(logs_of(store), total);
}

// ---------------------------------------------------------------------------
// What opening stores leaves alone

TEST(FetcherProcess, StoresKeepTheirOwnIdsAndLeaveTheRandomGeneratorAlone) {
    // The host's random sequence, as it would be without any store.
    std::srand(4242);
    std::vector<int> want;
    for (int i = 0; i < 8; i++) want.push_back(std::rand());
    std::srand(4242);

    // Two stores sync at once from nodes of their own while a third is
    // opened and freed again and again beside them: none disturbs the
    // others' transfers or libcurl's set-up.
    const Chain chain(3000);
    HttpNode node_a([&](const RpcRequest &r) { return chain.reply(r); });
    HttpNode node_b([&](const RpcRequest &r) { return chain.reply(r); });
    TempDir dir_a, dir_b, dir_c;
    qev_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(qev_open(dir_a.c_str(), 0, &a), QEV_OK);
    ASSERT_EQ(qev_open(dir_b.c_str(), 0, &b), QEV_OK);
    qev_update_height(a, 2999);
    qev_update_height(b, 1999);
    ASSERT_EQ(qev_set_upstream(a, node_a.url().c_str()), QEV_OK);
    ASSERT_EQ(qev_set_upstream(b, node_b.url().c_str()), QEV_OK);
    for (int i = 0; i < 10; i++) {
        qev_t *c = nullptr;
        ASSERT_EQ(qev_open(dir_c.c_str(), 0, &c), QEV_OK);
        qev_free(c);
    }
    ASSERT_TRUE(wait_until([&] { return state_of(a).caught_up && state_of(b).caught_up; }, 60s));
    EXPECT_EQ(state_of(a).failed_cycles, 0u);
    EXPECT_EQ(state_of(b).failed_cycles, 0u);
    qev_free(a);
    qev_free(b);

    std::vector<int> got;
    for (int i = 0; i < 8; i++) got.push_back(std::rand());
    EXPECT_EQ(got, want) << "opening a store reseeded or drew from the generator";

    // Each node saw the ids 1, 2, 3, ... of its own upstream, once each.
    for (const HttpNode *n : {&node_a, &node_b}) {
        std::vector<long long> ids;
        for (const RpcRequest &r : n->requests()) ids.push_back(r.id);
        std::sort(ids.begin(), ids.end());
        ASSERT_FALSE(ids.empty());
        for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], static_cast<long long>(i + 1)) << i;
    }
}
