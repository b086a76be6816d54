// A store kept in step with a scripted node through its fetcher: what the
// store holds afterwards, counted with queries, must be exactly the chain.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diag_lines.hpp"
#include "fetcher.hpp"
#include "handle.hpp"
#include "http_node.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using namespace std::chrono_literals;

namespace {

const LogFilter kFilters[] = {
    {"everything", 0, UINT64_MAX, {}, {}},
    {"a range", 100, 500, {}, {}},
    {"one address", 0, UINT64_MAX, {2}, {}},
    {"two addresses", 0, UINT64_MAX, {0, 3}, {}},
    {"topic 0", 0, UINT64_MAX, {}, {{1}, {}, {}, {}}},
    {"topic 1 of two values", 0, UINT64_MAX, {}, {{}, {2, 5}, {}, {}}},
    {"address and topic 2", 0, UINT64_MAX, {1}, {{}, {}, {3}, {}}},
    {"topic 3", 0, UINT64_MAX, {}, {{}, {}, {}, {6}}},
    {"range, topics 0 and 1", 1000, 1200, {}, {{0, 4}, {1, 2, 3}, {}, {}}},
};

// The store holds exactly the chain's blocks 0 to `height`.
void expect_store_is_chain(qev_t *store, const Chain &chain, uint64_t height) {
    EXPECT_EQ(logs_of(store), chain.logs(0, height).size());
    for (const LogFilter &f : kFilters) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(store_count(store, f), chain.count(f.from, std::min(f.to, height), f.addresses, f.topics));
    }
}

class StoreFixture : public ::testing::Test {
protected:
    void open() { ASSERT_EQ(qev_open(dir.c_str(), 1 << 20, &store), QEV_OK); }
    void TearDown() override {
        if (store != nullptr) qev_free(store);
    }
    // Waits until the store holds the chain up to `height` and the fetcher
    // has delivered every block up to it.
    void wait_synced(uint64_t height, std::chrono::seconds limit = 60s) {
        const uint64_t want = chain.logs(0, height).size();
        ASSERT_TRUE(wait_until([&] { return logs_of(store) >= want; }, limit)) << logs_of(store) << " of " << want;
        ASSERT_TRUE(wait_until([&] { return caught_up(store, height); }, limit));
    }
    // The lowest block asked for from request `skip` on (requests of one
    // cycle arrive in any order).
    uint64_t first_from(size_t skip = 0) {
        std::vector<RpcRequest> all = node.requests();
        uint64_t low = UINT64_MAX;
        for (size_t i = skip; i < all.size(); i++)
            if (all[i].parsed) low = std::min(low, all[i].from);
        return low;
    }

    TempDir dir;
    Chain chain{30000};
    HttpNode node{[this](const RpcRequest &r) { return chain.reply(r); }};
    qev_t *store = nullptr;
};

using FetcherStore = StoreFixture;

}  // namespace

TEST_F(FetcherStore, SyncsAnEmptyStoreExactly) {
    open();
    // Once caught up the fetcher waits an hour before it looks again: the
    // free must cut that wait short.  (The height comes first, so that the
    // thread's first decision is to poll, not to wait.)
    qev::FetcherWaits waits = qev::kFetcherWaits;
    waits.idle_ms = 3600 * 1000;
    qev::fetcher_set_waits(store->upstream, waits);
    LiveCapture cap;
    ASSERT_EQ(qev_update_height(store, 2999), QEV_OK);
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    wait_synced(2999);
    EXPECT_EQ(first_from(), 0u);
    EXPECT_EQ(blocks_of(store), Chain(3000).blocks_count());
    expect_store_is_chain(store, chain, 2999);
    ASSERT_TRUE(cap.wait_for("nothing to download, height: 2999, last: 2999\n", 60s));
    auto t0 = std::chrono::steady_clock::now();
    qev_free(store);
    store = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10min) << "far below the hour it waits";
    cap.stop();
    EXPECT_EQ(parse_line(cap.lines().back()).message, "exit fetcher thread\n");
}

TEST_F(FetcherStore, StartsAfterTheBlocksTheStoreHolds) {
    // A store holding block 0 alone: block 0 must not come twice.
    uint64_t salt = 0;
    while (Chain(1, salt).total_logs() == 0) salt++;
    chain = Chain(30000, salt);
    open();
    std::vector<qev_log_t> first = chain.logs(0, 0);
    ASSERT_EQ(qev_insert(store, first.size(), first.data()), QEV_OK);
    qev_free(store);
    open();
    ASSERT_EQ(blocks_of(store), 1u);
    {
        LiveCapture cap;
        ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
        ASSERT_EQ(qev_update_height(store, 600), QEV_OK);
        wait_synced(600);
        EXPECT_EQ(first_from(), 1u);
        expect_store_is_chain(store, chain, 600);
        qev_free(store);
        store = nullptr;
    }
    // Reopened, the store goes on from its blocks count.
    open();
    const uint64_t held = blocks_of(store);
    const size_t asked = node.requests().size();
    LiveCapture cap;
    ASSERT_EQ(qev_update_height(store, 2000), QEV_OK);  // before the URL: not lost
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    wait_synced(2000);
    ASSERT_GT(node.requests().size(), asked);
    EXPECT_EQ(first_from(asked), held);
    expect_store_is_chain(store, chain, 2000);
}

TEST_F(FetcherStore, BlocksInsertedBeforeTheUrlAreNotFetchedAgain) {
    open();
    std::vector<qev_log_t> head = chain.logs(0, 299);
    ASSERT_EQ(qev_insert(store, head.size(), head.data()), QEV_OK);
    const uint64_t held = blocks_of(store);
    ASSERT_GT(held, 0u);
    LiveCapture cap;
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    ASSERT_EQ(qev_update_height(store, 900), QEV_OK);
    wait_synced(900);
    EXPECT_EQ(first_from(), held);
    expect_store_is_chain(store, chain, 900);
    // Once the fetcher runs it is the only writer.
    EXPECT_EQ(qev_insert(store, head.size(), head.data()), QEV_ERR_BUSY);
    expect_store_is_chain(store, chain, 900);
}

TEST_F(FetcherStore, RetriesARefusedRangeAfterTheBackOff) {
    // A back-off of 300 ms: the range is asked again no sooner.
    constexpr int64_t kBackOff = 300;
    std::atomic<int> refused{0};
    node.set_handler([&](const RpcRequest &r) {
        if (r.from == 129 && refused++ == 0)
            return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32603,\"message\":\"busy\"}}");
        return chain.reply(r);
    });
    open();
    qev::FetcherWaits waits = qev::kFetcherWaits;
    waits.back_off_ms = kBackOff;
    qev::fetcher_set_waits(store->upstream, waits);
    LiveCapture cap;
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    ASSERT_EQ(qev_update_height(store, 999), QEV_OK);
    wait_synced(999, 30s);
    expect_store_is_chain(store, chain, 999);

    std::vector<RpcRequest> asked;
    for (auto &r : node.requests())
        if (r.from == 129) asked.push_back(r);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_GE(asked[1].at - asked[0].at, std::chrono::milliseconds(kBackOff)) << "the back-off was waited";
    // The failure's lines, in order.
    std::vector<std::string> seq;
    for (const std::string &l : cap.lines()) {
        DiagLine d = parse_line(l);
        if (d.message == "RPC error: [message] busy, [code] -32603\n" ||
            (d.message == "end poll\n" && !seq.empty() && seq.size() < 2) ||
            d.message == "failed perform upstream pool: error when querying the node for logs\n")
            seq.push_back(d.func + ": " + d.message);
    }
    EXPECT_EQ(seq, (std::vector<std::string>{
                       "req_parse: RPC error: [message] busy, [code] -32603\n", "qev_upstream_poll: end poll\n",
                       "qev_upstream_thrd: failed perform upstream pool: error when querying the node for logs\n"}));
}

TEST_F(FetcherStore, QueriesAndHeightChangesRunBesideTheFetcher) {
    node.set_handler([&](const RpcRequest &r) { return chain.reply(r, 1); });
    open();
    LiveCapture cap;
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            // Counts only grow while the store fills, and never pass the chain's.
            std::vector<int64_t> seen(std::size(kFilters), 0);
            for (size_t i = t; !done.load(); i++) {
                size_t k = i % std::size(kFilters);
                const LogFilter &f = kFilters[k];
                int64_t n = store_count(store, f);
                if (n < seen[k] || n > chain.count(f.from, std::min<uint64_t>(f.to, 29999), f.addresses, f.topics))
                    bad++;
                seen[k] = n;
                uint64_t b = 0, l = 0;
                qev_blocks_count(store, &b);
                qev_logs_count(store, &l);
            }
        });
    }
    std::thread heights([&] {
        for (uint64_t h : {5000u, 12000u, 3000u, 20000u, 15000u, 29999u}) {
            qev_update_height(store, h);
            std::this_thread::sleep_for(150ms);
        }
    });
    heights.join();
    wait_synced(29999, 120s);
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    expect_store_is_chain(store, chain, 29999);
    // No range was delivered twice: every block was asked for once.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto &r : node.requests()) ranges.emplace_back(r.from, r.to);
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); i++) EXPECT_GT(ranges[i].first, ranges[i - 1].second) << i;
}

TEST_F(FetcherStore, WithoutAUrlNoFetcherRuns) {
    open();
    LiveCapture cap;
    ASSERT_EQ(qev_update_height(store, 100), QEV_OK);
    std::vector<qev_log_t> logs = chain.logs(0, 50);
    EXPECT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK) << "the host is the writer";
    qev_free(store);
    store = nullptr;
    cap.stop();
    EXPECT_EQ(cap.occurrences("fetcher thread"), 0u);
    EXPECT_TRUE(node.requests().empty());
}

namespace {

// Bytes the files of a directory take on the disk (holes take none).
uint64_t disk_bytes(const std::string &dir) {
    uint64_t total = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

}  // namespace

TEST_F(FetcherStore, ANewStoreStartsAtABlockAndThePagesBelowItTakeNoDisk) {
    constexpr uint64_t kStart = 20000000, kHeight = kStart + 300;
    Chain recent{kHeight + 1};
    node.set_handler([&](const RpcRequest &r) { return recent.reply(r); });
    open();
    ASSERT_EQ(qev_set_start(store, kStart), QEV_OK);
    qev_update_height(store, kHeight);
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    const uint64_t want = recent.log_count(kStart, kHeight);
    ASSERT_TRUE(wait_until(
        [&] {
            qev_fetcher_state_t s;
            qev_fetcher_state(store, &s);
            return s.caught_up && s.height == kHeight;
        },
        60s));
    EXPECT_GE(first_from(), kStart) << "nothing below the start is asked for";
    {
        Capture err(2);
        EXPECT_EQ(qev_set_start(store, 5), QEV_ERR_BUSY);
        ASSERT_EQ(err.lines().size(), 1u);
        EXPECT_EQ(parse_line(err.lines()[0]).message, "start refused: the fetcher runs\n");
    }
    // Counted from a store that was freed and opened again as well: the
    // pages below the start stay files of holes through a reopening.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(logs_of(store), want);
        const LogFilter below{"below the start", 0, kStart - 1, {}, {}};
        const LogFilter recent_range{"from the start", kStart, kHeight, {}, {}};
        const LogFilter topic{"topic 0 across", 0, kHeight, {}, {{1}, {}, {}, {}}};
        EXPECT_EQ(store_count(store, below), 0u);
        EXPECT_EQ(store_count(store, recent_range), want);
        EXPECT_EQ(store_count(store, topic), recent.count(kStart, kHeight, {}, topic.topics));
        // The first and the newest blocks pages and the first data page,
        // reserved in full; none of the 199 pages between.
        EXPECT_LT(disk_bytes(dir.c_str()), uint64_t{100} << 20);
        qev_free(store);
        store = nullptr;
        open();
    }
    Capture err(2);
    EXPECT_EQ(qev_set_start(store, 5), QEV_ERR_REFUSED);
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_EQ(parse_line(err.lines()[0]).message, "start refused: the store holds blocks\n");
}

TEST(EmptyPages, LogsAfterPagesOfHolesCountAsAnyOthers) {
    // The first call leaves pages 1 and 2 as files of holes; the logs after
    // them, and those of a later call, count as usual.
    TempDir dir;
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    qev_log_t far = make_log(350000, 1);
    ASSERT_EQ(qev_insert(store, 1, &far), QEV_OK);
    qev_log_t more[2] = {make_log(350001, 2), make_log(350002, 3)};
    ASSERT_EQ(qev_insert(store, 2, more), QEV_OK);
    uint64_t blocks = 0, logs = 0;
    qev_blocks_count(store, &blocks);
    qev_logs_count(store, &logs);
    EXPECT_EQ(blocks, 350003u);
    EXPECT_EQ(logs, 3u);
    EXPECT_EQ(store_count(store, LogFilter{"all", 0, UINT64_MAX, {}, {}}), 3);
    EXPECT_EQ(store_count(store, LogFilter{"below", 0, 349999, {}, {}}), 0);
    qev_free(store);
}

TEST(EmptyPages, AFarOffBlockIsRefusedBeforeAnyPageFileIsMade) {
    TempDir dir;
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    auto files = [&] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir.c_str())) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    const size_t before = files();
    qev_log_t far = make_log(uint64_t{1} << 62, 1);
    {
        Capture err(2);
        EXPECT_EQ(qev_insert(store, 1, &far), QEV_ERR_UNKNOWN);
        std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(parse_line(lines[0]).message, "page 46116860184273 is beyond the store's page tables\n");
    }
    EXPECT_EQ(files(), before);
    uint64_t blocks = 1;
    qev_blocks_count(store, &blocks);
    EXPECT_EQ(blocks, 0u);
    qev_free(store);
}
