// Answers read on several threads while the fetcher thread receives and
// inserts: the reading threads' lanes on their own (pieces in any size and
// order of lanes, a full lane, a cancelled one), and poll cycles against a
// scripted node on 127.0.0.1 with 1 and 4 reading threads: ranges still
// reach the callback in block order, a refused answer read on another
// thread fails its cycle with the same line and the same ranges kept, a
// refused insert drops the parsed answers waiting behind it, and freeing
// the upstream while answers stream in ends every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "answer.hpp"
#include "answer_pool.hpp"
#include "diag_lines.hpp"
#include "err.hpp"
#include "fetcher.hpp"
#include "handle.hpp"
#include "http_node.hpp"
#include "log_values.hpp"
#include "poll_fixture.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using qev::AnswerPool;
using qev::SlotState;
using namespace std::chrono_literals;

namespace {

bool same_log(const qev_log_t &a, const qev_log_t &b) {
    return a.block_number == b.block_number && std::memcmp(a.address, b.address, sizeof a.address) == 0 &&
           std::memcmp(a.topics, b.topics, sizeof a.topics) == 0;
}

std::vector<qev_log_t> logs_of(const vector_t &v) {
    const auto *p = static_cast<const qev_log_t *>(v.data);
    return std::vector<qev_log_t>(p, p + v.len);
}

// ---------------------------------------------------------------------------
// The lanes on their own

struct Woken {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    static void wake(void *ctx) noexcept {
        auto *w = static_cast<Woken *>(ctx);
        {
            std::lock_guard<std::mutex> lock(w->mu);
            w->count++;
        }
        w->cv.notify_all();
    }
    int seen() {
        std::lock_guard<std::mutex> lock(mu);
        return count;
    }
    // Waits for a wake after `seen` of them.
    bool after(int seen) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 10s, [&] { return count > seen; });
    }
};

std::atomic<int> g_fed{0};
void count_fed(void *) noexcept { g_fed.fetch_add(1); }

// One answer per lane, each fed in pieces of its own sizes, lanes taking
// turns at random: every lane's records and verdict are those of its answer
// read in one piece.
TEST(AnswerLanes, EveryLaneReadsItsAnswerInOrderWhateverThePieces) {
    constexpr int kLanes = 6;
    Chain chain(3000, 7, 5, 40);
    Woken woken;
    AnswerPool *pool = AnswerPool::create(4, kLanes, count_fed, Woken::wake, &woken);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->threads(), 4u);
    struct LaneWork {
        std::string body;
        uint64_t from, to;
        size_t at = 0;
        qev::Answer *answer = nullptr;
        vector_t logs{};
        bool ended = false;
    };
    std::vector<LaneWork> lanes(kLanes);
    for (int i = 0; i < kLanes; i++) {
        LaneWork &l = lanes[i];
        l.from = static_cast<uint64_t>(i) * 129;
        l.to = l.from + 128;
        l.body = chain.answer(i + 1, l.from, l.to, i % 2 == 1);  // descending logs in every other answer
        if (i == 3) l.body.replace(l.body.rfind("\"address\":\"0x") + 13, 1, "g");  // its last log is refused
        ASSERT_GT(l.body.size(), AnswerPool::kLaneBytes) << "answers larger than a lane";
        l.answer = qev::answer_create();
        ASSERT_NE(l.answer, nullptr);
        ASSERT_TRUE(vector_init(&l.logs, 0, sizeof(qev_log_t)));
        qev::answer_begin(l.answer, l.from, l.to, &l.logs);
        pool->begin(i, l.answer, &l);
    }
    std::mt19937 rng(11);
    int open = kLanes;
    while (open > 0) {
        LaneWork &l = lanes[rng() % kLanes];
        const int i = static_cast<int>(&l - lanes.data());
        if (l.ended) continue;
        if (l.at == l.body.size()) {
            l.ended = true;
            open--;
            const int seen = woken.seen();
            if (!pool->end(i)) {
                ASSERT_TRUE(woken.after(seen)) << "a drained lane wakes the fetcher";
            }
            ASSERT_TRUE(pool->drained(i));
            continue;
        }
        const size_t piece = std::min<size_t>(1 + rng() % (40u << 10), l.body.size() - l.at);
        const int seen = woken.seen();
        if (!pool->feed(i, l.body.data() + l.at, piece)) {
            // A full lane takes nothing and wakes the fetcher once it has
            // room (which it may have had again at once).
            ASSERT_TRUE(woken.after(seen));
            continue;
        }
        l.at += piece;
    }
    for (int i = 0; i < kLanes; i++) {
        LaneWork &l = lanes[i];
        vector_t whole;
        ASSERT_TRUE(vector_init(&whole, 0, sizeof(qev_log_t)));
        const qev_status_t want = qev::req_parse(l.body.data(), l.body.size(), l.from, l.to, &whole);
        EXPECT_EQ(qev::answer_end_quietly(l.answer), want) << "lane " << i;
        EXPECT_EQ(want, i == 3 ? QEV_ERR_NODE : QEV_OK);
        const std::vector<qev_log_t> got = logs_of(l.logs), expected = logs_of(whole);
        ASSERT_EQ(got.size(), expected.size()) << "lane " << i;
        for (size_t k = 0; k < got.size(); k++)
            ASSERT_TRUE(same_log(got[k], expected[k])) << "lane " << i << " log " << k;
        vector_destroy(&whole);
    }
    EXPECT_GT(g_fed.load(), kLanes) << "answers were read in several pieces";
    delete pool;
    for (LaneWork &l : lanes) {
        qev::answer_free(l.answer);
        vector_destroy(&l.logs);
    }
}

// More lanes than buffers, each fed a little at a time in turn, so that
// every buffer gathers bytes of its lane and none is full: a lane that finds
// no buffer is refused, the lanes gathering are read at once, and the
// fetcher is woken once a buffer is free.  Every answer still reads whole.
TEST(AnswerLanes, LanesOutOfBuffersHaveTheGatheringOnesReadAndWakeTheFetcher) {
    constexpr int kLanes = 32;
    Chain chain(kLanes * 129, 13, 2, 6);
    Woken woken;
    AnswerPool *pool = AnswerPool::create(1, kLanes, count_fed, Woken::wake, &woken);
    ASSERT_NE(pool, nullptr);
    ASSERT_LT(AnswerPool::buffers_for(1), static_cast<unsigned>(kLanes));
    struct LaneWork {
        std::string body;
        size_t at = 0;
        qev::Answer *answer = nullptr;
        vector_t logs{};
    };
    std::vector<LaneWork> lanes(kLanes);
    for (int i = 0; i < kLanes; i++) {
        LaneWork &l = lanes[i];
        const uint64_t from = static_cast<uint64_t>(i) * 129;
        l.body = chain.answer(i + 1, from, from + 128);
        l.answer = qev::answer_create();
        ASSERT_NE(l.answer, nullptr);
        ASSERT_TRUE(vector_init(&l.logs, 0, sizeof(qev_log_t)));
        qev::answer_begin(l.answer, from, from + 128, &l.logs);
        pool->begin(i, l.answer, &l);
    }
    int refused = 0;
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < kLanes; i++) {
            LaneWork &l = lanes[i];
            if (l.at == l.body.size()) continue;
            more = true;
            const size_t piece = std::min<size_t>(4096, l.body.size() - l.at);
            const int seen = woken.seen();
            if (!pool->feed(i, l.body.data() + l.at, piece)) {
                refused++;
                ASSERT_TRUE(woken.after(seen)) << "a refused lane wakes the fetcher once it has room";
                continue;
            }
            l.at += piece;
        }
    }
    EXPECT_GT(refused, 0) << "the lanes ran out of buffers";
    for (int i = 0; i < kLanes; i++) {
        LaneWork &l = lanes[i];
        if (!pool->end(i)) pool->wait_drained(i);
        EXPECT_EQ(qev::answer_end_quietly(l.answer), QEV_OK) << "lane " << i;
        const uint64_t from = static_cast<uint64_t>(i) * 129;
        EXPECT_EQ(l.logs.len, chain.logs(from, from + 128).size()) << "lane " << i;
    }
    delete pool;
    for (LaneWork &l : lanes) {
        qev::answer_free(l.answer);
        vector_destroy(&l.logs);
    }
}

// A cancelled lane drops its unread bytes and hands its answer back at once,
// even while a thread reads it; the lane then reads a new answer whole.
TEST(AnswerLanes, CancelHandsTheAnswerBackAndTheLaneIsReused) {
    Chain chain(1000, 3, 20, 40);
    Woken woken;
    AnswerPool *pool = AnswerPool::create(2, 1, count_fed, Woken::wake, &woken);
    ASSERT_NE(pool, nullptr);
    qev::Answer *a = qev::answer_create();
    vector_t logs;
    ASSERT_TRUE(vector_init(&logs, 0, sizeof(qev_log_t)));
    const std::string first = chain.answer(1, 0, 128);
    for (int round = 0; round < 20; round++) {
        qev::answer_begin(a, 0, 128, &logs);
        pool->begin(0, a, &logs);
        size_t at = 0;
        const size_t stop_at = first.size() * static_cast<size_t>(round) / 20;
        while (at < stop_at) {
            const size_t piece = std::min<size_t>(16u << 10, stop_at - at);
            if (!pool->feed(0, first.data() + at, piece)) {
                std::this_thread::yield();
                continue;
            }
            at += piece;
        }
        pool->cancel(0);
        EXPECT_TRUE(pool->drained(0));
        logs.len = 0;  // the answer is this thread's again: no reader touches it now
    }
    const std::string second = chain.answer(2, 129, 257);
    qev::answer_begin(a, 129, 257, &logs);
    pool->begin(0, a, &logs);
    for (size_t at = 0; at < second.size();) {
        const size_t piece = std::min<size_t>(16u << 10, second.size() - at);
        if (pool->feed(0, second.data() + at, piece))
            at += piece;
        else
            std::this_thread::yield();
    }
    if (!pool->end(0)) pool->wait_drained(0);
    EXPECT_EQ(qev::answer_end_quietly(a), QEV_OK);
    EXPECT_EQ(logs.len, chain.logs(129, 257).size());
    delete pool;
    qev::answer_free(a);
    vector_destroy(&logs);
}

// ---------------------------------------------------------------------------
// Poll cycles with reading threads

// Blocks of about 12 logs: an answer of 129 blocks is some hundreds of KiB,
// more than a lane holds, so every answer is read in several pieces and
// lanes fill up.
constexpr int kMinLogs = 5, kMaxLogs = 20;

// A bare upstream on a scripted node, its answers read by GetParam()
// threads.
class Readers : public PollFixture<::testing::TestWithParam<unsigned>> {
protected:
    Readers() : PollFixture(Chain{20000, 5, kMinLogs, kMaxLogs}) {}
    void SetUp() override {
        parse_threads = GetParam();
        PollFixture::SetUp();
    }
};

TEST_P(Readers, DeliverInBlockOrderWhateverOrderAnswersArriveIn) {
    const uint64_t height = 40 * 129 - 1;  // more ranges than the ring holds: delivered slots are refilled
    struct Case {
        const char *name;
        std::function<Reply(const RpcRequest &)> script;
    };
    const Case cases[] = {
        {"later ranges first",
         [&](const RpcRequest &r) {
             return chain.reply(r, static_cast<int>(200 - std::min<uint64_t>(r.from / 30, 200)));
         }},
        {"slow head, small pieces",
         [&](const RpcRequest &r) {
             Reply s = Reply::stream(chain.answer(r.id, r.from, r.to), 3000, 0, false);
             s.delay_ms = r.from == 0 ? 300 : 0;
             return s;
         }},
        {"logs in descending order",
         [&](const RpcRequest &r) {
             return Reply::json(chain.answer(r.id, r.from, r.to, true), r.from % 7 == 0 ? 50 : 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remake();
        node.set_handler(c.script);
        const size_t before = node.requests().size();
        qev_upstream_set_height(u, height);
        ASSERT_EQ(poll_cycle(u), QEV_OK);
        EXPECT_EQ(delivered(), consecutive(0, height));
        expect_same_logs(rec.all(), chain.logs(0, height));
        EXPECT_EQ(requested_since(before).size(), 40u) << "no range is asked twice";
        EXPECT_EQ(u->next.load(), height + 1);
        expect_slots_released(u);
    }
}

// One range's answer is refused while the ranges around it are read on
// other threads: those before it in ring order (answered first) are
// delivered, the answers after it (answered first too, and parsed) are
// dropped with it, and the cycle fails with the refusal's one line.  The next
// cycle asks again from the refused range on and every block arrives once.
TEST_P(Readers, RefusedAnswerAmongGoodOnesKeepsTheFrontAndFailsTheCycle) {
    constexpr uint64_t kBad = 5 * 129;  // the sixth range
    const uint64_t height = 12 * 129 - 1;
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> spoil;  // the bad range's answer from its good one
        const char *message;                                    // the req_parse line, or its start
        bool prefix;
    };
    const Case cases[] = {
        {"last log refused", [](std::string a) { return a.replace(a.rfind("\"address\":\"0x") + 13, 1, "g"); },
         "logs item, address is not \"0x\" and 40 hex digits\n", false},
        {"JSON cut at its end", [](std::string a) { return a.substr(0, a.size() - 2); },
         "couldn't parse requset, error: ", true},
        {"RPC error after the logs",
         [](std::string a) { return a.substr(0, a.size() - 1) + ",\"error\":\"query timeout\"}"; },
         "RPC error: query timeout\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remake();
        // The refusal is sent only once the five ranges before it have been
        // answered, and 1 s later, so that they have arrived whole however
        // slow the machine (a sanitized build on two cores took longer than
        // a fixed delay).
        std::atomic<int> front{0};
        node.set_handler([&](const RpcRequest &r) {
            if (r.from == kBad) {
                wait_until([&] { return front.load() >= 5; }, std::chrono::seconds(20));
                return Reply::json(c.spoil(chain.answer(r.id, r.from, r.to)), 1000);
            }
            if (r.from < kBad) front++;
            return chain.reply(r, r.from < kBad ? 0 : 50);
        });
        qev_upstream_set_height(u, height);
        std::string text;
        {
            LiveCapture cap;
            EXPECT_EQ(poll_cycle(u), QEV_ERR_NODE);
            cap.stop();
            text = cap.text();
        }
        size_t refusals = 0;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string l = text.substr(at, end - at + 1);
            const DiagLine d = parse_line(l);
            if (d.kind != "ERR") continue;
            refusals++;
            EXPECT_EQ(d.func, "req_parse") << l;
            if (c.prefix) {
                EXPECT_EQ(d.message.rfind(c.message, 0), 0u) << l;
            } else {
                EXPECT_EQ(d.message, c.message) << l;
            }
        }
        EXPECT_EQ(refusals, 1u) << text;
        EXPECT_EQ(delivered(), consecutive(0, kBad - 1));
        EXPECT_EQ(u->next.load(), kBad);
        expect_slots_released(u);

        node.set_handler([&](const RpcRequest &r) { return chain.reply(r); });
        const size_t before = node.requests().size();
        ASSERT_EQ(poll_cycle(u), QEV_OK);
        const Ranges again = requested_since(before);
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(std::min_element(again.begin(), again.end())->first, kBad) << "asked again from the refused range";
        EXPECT_EQ(delivered(), consecutive(0, height));
        expect_same_logs(rec.all(), chain.logs(0, height));
    }
}

// The store refuses a range (a full disk, say) while the answers behind it
// are parsed and wait: they are dropped with it, nothing passes the refused
// range, and the next cycle delivers each block once.
TEST_P(Readers, RefusedInsertDropsTheParsedAnswersWaitingBehindIt) {
    const uint64_t height = 20 * 129 - 1;
    struct Refusing {
        Recorder *rec;
        std::atomic<bool> refused{false};
        static qev_status_t callback(vector_t *logs, void *data) {
            auto *self = static_cast<Refusing *>(data);
            const auto *l = static_cast<const qev_log_t *>(logs->data);
            if (logs->len > 0 && l[0].block_number >= 3 * 129 && !self->refused.exchange(true)) return QEV_ERR_IO;
            return Recorder::callback(logs, self->rec);
        }
    } refusing{&rec};
    qev_upstream_free(u);
    ASSERT_EQ(qev_upstream_init(&u, 0, Refusing::callback, &refusing), QEV_OK);
    rec.upstream = u;
    qev::fetcher_set_parse_threads(u, GetParam());
    ASSERT_EQ(qev::upstream_accept_url(u, node.url().c_str()), QEV_OK);
    // The head waits, the answers behind it are read meanwhile.
    node.set_handler([&](const RpcRequest &r) { return chain.reply(r, r.from == 3 * 129 ? 300 : 0); });
    qev_upstream_set_height(u, height);
    EXPECT_EQ(poll_cycle(u), QEV_ERR_IO);
    EXPECT_TRUE(refusing.refused.load());
    EXPECT_EQ(delivered(), consecutive(0, 3 * 129 - 1));
    EXPECT_EQ(u->next.load(), 3u * 129);
    for (int i = 0; i < qev::kSlots; i++) EXPECT_FALSE(qev::upstream_slot(u, i)->in_multi) << "slot " << i;
    node.set_handler([&](const RpcRequest &r) { return chain.reply(r); });
    ASSERT_EQ(poll_cycle(u), QEV_OK);
    EXPECT_EQ(delivered(), consecutive(0, height));
    expect_same_logs(rec.all(), chain.logs(0, height));
}

// qev_upstream_free while the fetcher thread runs and answers stream in,
// at several moments of the sync: it returns soon, with every reading
// thread ended (and, under the sanitizers, nothing leaked or raced).
TEST_P(Readers, FreeWhileAnswersStreamInEndsEveryThread) {
    node.set_handler(
        [&](const RpcRequest &r) { return Reply::stream(chain.answer(r.id, r.from, r.to), 4000, 2, false); });
    for (int wait_ms : {0, 30, 150, 400}) {
        SCOPED_TRACE(wait_ms);
        remake();
        qev::fetcher_set_waits(u, {20, 20, 50, 20, 20});
        qev_upstream_set_height(u, 19999);
        ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        const auto t0 = std::chrono::steady_clock::now();
        qev_upstream_free(u);
        u = nullptr;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        // Whatever was delivered is a gap-free run of ranges from block 0.
        uint64_t next = 0;
        for (auto [from, to] : delivered()) {
            EXPECT_EQ(from, next);
            next = to + 1;
        }
        std::vector<qev_log_t> logs = rec.all();
        if (next > 0) expect_same_logs(logs, chain.logs(0, next - 1));
        make();
    }
}

// ---------------------------------------------------------------------------
// The inserting thread

// A callback that holds the insert of one range until the test lets it go,
// so that the answers behind it are received, read and queued meanwhile,
// and then does what the case asks of that range.
struct HeldInsert {
    explicit HeldInsert(Recorder *r) : rec(r) {}
    Recorder *rec;
    uint64_t held_from = 0;                // the range whose insert is held
    qev_status_t verdict = QEV_OK;         // what its insert returns
    const char *line = nullptr;            // the ERR line its refusal writes, if any
    std::function<void()> while_held;      // run while it is held, once
    std::atomic<bool> inside{false};       // the held insert has begun
    std::atomic<bool> done{false};         // ... and ended
    std::atomic<uint64_t> later_calls{0};  // inserts of ranges after it
    static qev_status_t callback(vector_t *logs, void *data) {
        auto *self = static_cast<HeldInsert *>(data);
        const auto *l = static_cast<const qev_log_t *>(logs->data);
        const uint64_t first = logs->len > 0 ? l[0].block_number : UINT64_MAX;
        if (first > self->held_from && first != UINT64_MAX) self->later_calls++;
        if (first == self->held_from && !self->done.load()) {
            self->inside = true;
            if (self->while_held) self->while_held();
            self->done = true;
            if (self->line != nullptr) QEV_ERR_AT("store_insert", "%s\n", self->line);
            if (self->verdict != QEV_OK) return self->verdict;
        }
        return Recorder::callback(logs, self->rec);
    }
};

// The insert of a range is held while the ranges behind it arrive and are
// read; then it is refused (a full disk with its line, a refusal without
// one) or succeeds.  A refusal fails the cycle with its status and its
// message as the cycle's last, the ranges queued behind it are not
// inserted, and the next cycle delivers every block once in order.
TEST_P(Readers, HeldInsertKeepsTheFetcherReceivingAndItsVerdictEndsTheCycle) {
    const uint64_t height = 12 * 129 - 1;
    constexpr uint64_t kHeld = 2 * 129;
    struct Case {
        const char *name;
        qev_status_t verdict;
        const char *line;
    };
    const Case cases[] = {
        {"disk full", QEV_ERR_IO, "write page: No space left on device"},
        {"refused without a line", QEV_ERR_REFUSED, nullptr},
        {"held, then stored", QEV_OK, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = node.requests().size();
        HeldInsert held(&rec);
        held.held_from = kHeld;
        held.verdict = c.verdict;
        held.line = c.line;
        held.while_held = [&] {
            // The fetcher thread goes on meanwhile: the ranges up to the
            // height are all asked for and answered.
            EXPECT_TRUE(wait_until([&] { return node.requests().size() >= before + 12; }, 60s));
        };
        qev_upstream_free(u);
        rec.calls.clear();
        rec.ranges.clear();
        ASSERT_EQ(qev_upstream_init(&u, 0, HeldInsert::callback, &held), QEV_OK);
        rec.upstream = u;
        qev::fetcher_set_parse_threads(u, GetParam());
        ASSERT_EQ(qev::upstream_accept_url(u, node.url().c_str()), QEV_OK);
        node.set_handler([&](const RpcRequest &r) { return chain.reply(r); });
        qev_upstream_set_height(u, height);
        {
            LiveCapture cap;  // the refusal's line, kept out of the test's output
            EXPECT_EQ(poll_cycle(u, 60s), c.verdict);
        }
        EXPECT_TRUE(held.done.load());
        qev_fetcher_state_t st;
        ASSERT_EQ(qev_upstream_state(u, &st), QEV_OK);
        EXPECT_EQ(st.last_status, c.verdict);
        if (c.verdict == QEV_OK) {
            EXPECT_EQ(delivered(), consecutive(0, height));
            EXPECT_EQ(requested_since(before).size(), 12u);
            expect_slots_released(u);
            continue;
        }
        EXPECT_STREQ(st.last_failure, c.line != nullptr ? c.line : "");
        EXPECT_EQ(held.later_calls.load(), 0u) << "nothing after the refused range reaches the store";
        EXPECT_EQ(delivered(), consecutive(0, kHeld - 1));
        EXPECT_EQ(u->next.load(), kHeld);
        expect_slots_released(u);
        ASSERT_EQ(poll_cycle(u, 60s), QEV_OK);
        EXPECT_EQ(delivered(), consecutive(0, height));
        expect_same_logs(rec.all(), chain.logs(0, height));
    }
}

// Inserts slower than the answers (each takes a while, some longer): the
// ranges still reach the store one at a time in block order, each once.
TEST_P(Readers, SlowInsertsKeepTheBlockOrder) {
    const uint64_t height = 45 * 129 - 1;  // more ranges than the ring holds
    struct Slow {
        Recorder *rec;
        std::atomic<int> running{0};
        std::atomic<int> overlapped{0};
        static qev_status_t callback(vector_t *logs, void *data) {
            auto *self = static_cast<Slow *>(data);
            if (self->running.fetch_add(1) != 0) self->overlapped++;
            const auto *l = static_cast<const qev_log_t *>(logs->data);
            const uint64_t first = logs->len > 0 ? l[0].block_number : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(first % 3 == 0 ? 12 : 2));
            const qev_status_t s = Recorder::callback(logs, self->rec);
            self->running--;
            return s;
        }
    } slow{&rec};
    qev_upstream_free(u);
    ASSERT_EQ(qev_upstream_init(&u, 0, Slow::callback, &slow), QEV_OK);
    rec.upstream = u;
    qev::fetcher_set_parse_threads(u, GetParam());
    ASSERT_EQ(qev::upstream_accept_url(u, node.url().c_str()), QEV_OK);
    node.set_handler([&](const RpcRequest &r) { return chain.reply(r, r.from % 5 == 0 ? 20 : 0); });
    qev_upstream_set_height(u, height);
    ASSERT_EQ(poll_cycle(u, 60s), QEV_OK);
    EXPECT_EQ(slow.overlapped.load(), 0) << "one insert at a time";
    EXPECT_EQ(delivered(), consecutive(0, height));
    expect_same_logs(rec.all(), chain.logs(0, height));
    EXPECT_EQ(u->next.load(), height + 1);
    expect_slots_released(u);
}

// qev_upstream_free while the inserting thread is inside an insert, with
// answers queued behind it: the insert under way ends, nothing queued is
// inserted after it, and every thread ends.
TEST_P(Readers, FreeWhileAnInsertRunsEndsItAndInsertsNothingQueued) {
    const uint64_t height = 12 * 129 - 1;
    constexpr uint64_t kHeld = 3 * 129;
    HeldInsert held(&rec);
    held.held_from = kHeld;
    qev_upstream_t *running = nullptr;
    held.while_held = [&] {
        // Until the free below has raised the stop flag, whose join then
        // waits for this insert.
        EXPECT_TRUE(wait_until([&] { return node.requests().size() >= 10; }, 60s));
        EXPECT_TRUE(wait_until([&] { return running->stop.load(); }, 60s));
    };
    qev_upstream_free(u);
    ASSERT_EQ(qev_upstream_init(&u, 0, HeldInsert::callback, &held), QEV_OK);
    running = u;
    rec.upstream = u;
    qev::fetcher_set_parse_threads(u, GetParam());
    qev::fetcher_set_waits(u, {20, 20, 50, 20, 20});
    node.set_handler([&](const RpcRequest &r) { return chain.reply(r); });
    qev_upstream_set_height(u, height);
    ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
    ASSERT_TRUE(wait_until([&] { return held.inside.load(); }, 60s));
    qev_upstream_free(u);
    u = nullptr;
    EXPECT_TRUE(held.done.load());
    EXPECT_EQ(held.later_calls.load(), 0u);
    EXPECT_EQ(delivered(), consecutive(0, kHeld + 128));
    expect_same_logs(rec.all(), chain.logs(0, kHeld + 128));
    make();
}

INSTANTIATE_TEST_SUITE_P(Threads, Readers, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned> &p) { return std::to_string(p.param); });

// The store's setting: a new store syncs from the node with 3 reading
// threads and counts what the chain holds.
TEST(ParseThreadsSetting, StoreSyncsWithItsReadersAndCountsTheChain) {
    Chain chain(3000, 9, kMinLogs, kMaxLogs);
    HttpNode node([&](const RpcRequest &r) { return chain.reply(r); });
    TempDir dir;
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.path().c_str(), 0, &store), QEV_OK);
    EXPECT_EQ(qev_set_parse_threads(store, 3), QEV_OK);
    EXPECT_EQ(qev::fetcher_parse_threads(store->upstream), 3u);
    EXPECT_EQ(qev_set_parse_threads(store, 1000), QEV_OK);
    EXPECT_EQ(qev::fetcher_parse_threads(store->upstream), qev::kMaxParseThreads);
    EXPECT_EQ(qev_set_parse_threads(store, 0), QEV_OK);
    EXPECT_EQ(qev::fetcher_parse_threads(store->upstream), qev::default_parse_threads());
    EXPECT_EQ(qev_set_parse_threads(store, 3), QEV_OK);
    qev_update_height(store, 2999);
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    EXPECT_TRUE(wait_until([&] { return caught_up(store, 2999); }, 30s));
    uint64_t logs = 0;
    qev_logs_count(store, &logs);
    EXPECT_EQ(logs, chain.total_logs());
    qev_free(store);
}

}  // namespace
