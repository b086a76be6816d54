// The fetcher's steps one at a time, without a node: creation and URL
// handling, dispatch into the ring, parsing of answers, delivery in ring
// order.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "diag_lines.hpp"
#include "fetcher.hpp"
#include "http_node.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "sync_util.hpp"

using namespace qevtest;
using qev::Request;
using qev::SlotState;

namespace {

// A bare upstream whose callback records what it is given.
class BareUpstream {
public:
    // The constructor keeps the status instead of asserting on it, because an ASSERT macro returns
    // a value-less return and cannot stand in a constructor. The upstream is given the address of
    // rec, so a BareUpstream must stay where it was built and not be copied or moved.
    explicit BareUpstream(uint64_t last = 0) {
        status = qev_upstream_init(&u, last, Recorder::callback, &rec);
        // The recorder learns its upstream after init has returned, because the pointer does not
        // exist when its address is handed over.
        rec.upstream = u;
    }
    // The destructor body runs before the members are destroyed, so the recorder is still alive
    // while the upstream that holds its address shuts down. A test that frees the upstream itself
    // sets u to null first, which keeps this call from freeing it twice.
    ~BareUpstream() { qev_upstream_free(u); }
    qev_upstream_t *u = nullptr;
    qev_status_t status;
    Recorder rec;
};

// The one diagnostic line of a capture, taken apart.
DiagLine only_line(Capture &cap) {
    // The count is checked with EXPECT because an ASSERT cannot be used in a function that returns
    // a value. When there is no line, an empty DiagLine comes back, so the caller's comparisons
    // fail instead of indexing an empty vector.
    std::vector<std::string> lines = cap.lines();
    EXPECT_EQ(lines.size(), 1u) << cap.stop();
    return lines.empty() ? DiagLine{} : parse_line(lines[0]);
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(UpstreamInit, NewUpstreamHoldsThirtyTwoIdleSlots) {
    // The position is the first block to fetch: last 0 means nothing yet.
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 2}, {499, 500}};
    // A last block other than 0 gives last + 1, as 499 gives 500. The value 0 stays 0, so an empty
    // store begins with block 0 itself.
    for (auto [last, next] : cases) {
        BareUpstream b(last);
        ASSERT_EQ(b.status, QEV_OK);
        qev_upstream_t *u = b.u;
        EXPECT_EQ(u->next.load(), next) << "last " << last;
        EXPECT_EQ(u->height.load(), 0u);
        EXPECT_EQ(u->url.load(), nullptr);
        EXPECT_EQ(u->thread.load(), nullptr);
        EXPECT_FALSE(u->stop.load());
        EXPECT_EQ(u->head, 0);
        // The length is asserted rather than expected, because the loops below index slots 0 to
        // 31.
        ASSERT_EQ(u->reqs.len, 32u);
        // Nothing of libcurl until the first send makes the handles.
        EXPECT_EQ(u->headers, nullptr);
        for (int i = 0; i < 32; i++) EXPECT_EQ(qev::upstream_slot(u, i)->curl, nullptr);
        // No send happens in this test, so the handles and the shared header list are made by a
        // direct call. Everything checked above this line is the state before that.
        ASSERT_EQ(qev::upstream_make_handles(u), QEV_OK);
        ASSERT_NE(u->headers, nullptr);
        EXPECT_STREQ(u->headers->data, "Accept: application/json");
        ASSERT_NE(u->headers->next, nullptr);
        EXPECT_STREQ(u->headers->next->data, "Content-Type: application/json");
        EXPECT_EQ(u->headers->next->next, nullptr);
        std::vector<CURL *> handles;
        for (int i = 0; i < 32; i++) {
            Request *r = qev::upstream_slot(u, i);
            EXPECT_EQ(r->state, SlotState::kIdle);
            EXPECT_EQ(r->id, 0);
            EXPECT_NE(r->answer, nullptr);
            EXPECT_EQ(r->response_len, 0u);
            EXPECT_EQ(r->logs.len, 0u);
            // Room for 16 logs is there from creation while the length is still 0, so a slot can
            // take its first records without having allocated anything for them later.
            EXPECT_EQ(r->logs.cap, 16u);
            EXPECT_EQ(r->logs.item_size, sizeof(qev_log_t));
            ASSERT_NE(r->curl, nullptr);
            handles.push_back(r->curl);
        }
        // std::unique finds only equal neighbours, so the pointers are sorted first. If it then
        // returns the end, no handle occurs twice among the 32.
        std::sort(handles.begin(), handles.end());
        EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end()) << "each slot has its own handle";
    }
}

TEST(UpstreamInit, HeightIsTakenAsGiven) {
    BareUpstream b;
    // The values go down as well as up and include both ends of the type: 300, 0, the maximum, 5.
    // A setter that kept the highest height seen, or clamped it, would fail at the second value.
    for (uint64_t h : {uint64_t{300}, uint64_t{0}, UINT64_MAX, uint64_t{5}}) {
        EXPECT_EQ(qev_upstream_set_height(b.u, h), QEV_OK);
        EXPECT_EQ(b.u->height.load(), h);
    }
}

TEST(UpstreamUrl, RefusedUrlStartsNoThread) {
    // An empty text, a text without a scheme, an unclosed IPv6 bracket and an unknown scheme are
    // four different reasons for libcurl to refuse a URL.
    const char *texts[] = {"", "no scheme at all", "http://[::1", "nosuchscheme://host/"};
    for (const char *text : texts) {
        BareUpstream b;
        CURLU *probe = curl_url();
        // The expected error is asked of the linked libcurl, with flags 0 and so without a guessed
        // scheme. The test therefore holds no error code or wording of its own, and the assertion
        // below makes sure that the text really is one libcurl refuses.
        const CURLUcode expected = curl_url_set(probe, CURLUPART_URL, text, 0);
        curl_url_cleanup(probe);
        ASSERT_NE(expected, CURLUE_OK) << text;

        // Descriptor 2 is standard error. The capture begins after the probe, so it holds what the
        // call under test writes.
        Capture err(2);
        EXPECT_EQ(qev_upstream_set_url(b.u, text), QEV_ERR_UPSTREAM) << text;
        DiagLine line = only_line(err);
        EXPECT_EQ(line.kind, "ERR");
        EXPECT_EQ(line.func, "qev_upstream_set_url");
        EXPECT_EQ(line.message, std::string("url error: ") + curl_url_strerror(expected) + "\n");
        // Both pointers are still null after the refusal: the call fails before it publishes a URL
        // or starts the fetcher.
        EXPECT_EQ(b.u->thread.load(), nullptr);
        EXPECT_EQ(b.u->url.load(), nullptr) << "a refused text leaves no URL in force";
    }
}

TEST(UpstreamUrl, FirstAcceptedUrlStartsTheOnlyFetcher) {
    BareUpstream b;
    // A LiveCapture can be waited on while the fetcher is still writing. That is needed here
    // because the lines come from another thread at a time the test does not control.
    LiveCapture cap;
    // The refused text comes first to show that a failure does not use up the start: the next call
    // must still create the thread.
    EXPECT_EQ(qev_upstream_set_url(b.u, ""), QEV_ERR_UPSTREAM);
    EXPECT_EQ(qev_upstream_set_url(b.u, "http://127.0.0.1:9/rpc/a"), QEV_OK);
    // The pointer is kept so that the second accepted URL can be shown to leave the same thread
    // object in place.
    pthread_t *thread = b.u->thread.load();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(cap.wait_for("start fetcher thread\n", std::chrono::seconds(10)));

    // A relative reference resolves against the URL in force; no second thread.
    EXPECT_EQ(qev_upstream_set_url(b.u, "b?x=1"), QEV_OK);
    EXPECT_EQ(b.u->thread.load(), thread);
    char *text = nullptr;
    // curl_url_get allocates the text it hands out, so it is released with curl_free below.
    ASSERT_EQ(curl_url_get(b.u->url.load(), CURLUPART_URL, &text, 0), CURLUE_OK);
    EXPECT_STREQ(text, "http://127.0.0.1:9/rpc/b?x=1");
    curl_free(text);
    // Without a height the fetcher only waits.
    ASSERT_TRUE(cap.wait_for("wait height and URL...\n", std::chrono::seconds(10)));
    // The upstream is freed before the capture stops, because freeing joins the fetcher and its
    // exit line must still be caught. The pointer is then cleared for the destructor's sake.
    qev_upstream_free(b.u);
    b.u = nullptr;
    cap.stop();
    EXPECT_EQ(cap.occurrences("start fetcher thread\n"), 1u);
    // A URL alone must not begin a poll. No height was set in this test, so the count stays 0.
    EXPECT_EQ(cap.occurrences("start new poll"), 0u);
    std::vector<std::string> lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    // The exit message has to be the last line of the capture, which shows that the thread writes
    // nothing after it.
    EXPECT_EQ(parse_line(lines.back()).message, "exit fetcher thread\n");
}

TEST(UpstreamUrl, OverlappingCallsStartOneFetcher) {
    // A race may come out right by luck, so it is run five times, with a fresh upstream in each
    // round.
    for (int round = 0; round < 5; round++) {
        BareUpstream b;
        LiveCapture cap;
        // The threads spin on this flag until all eight exist. Without it the first could finish
        // before the last was created, and the calls would hardly overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> hosts;
        // The counter is atomic because the eight threads raise it at the same time.
        std::atomic<int> ok{0};
        for (int i = 0; i < 8; i++) {
            // The index is captured by value, since the loop variable changes while the thread
            // runs. The rest is captured by reference, which holds because the threads are joined
            // before these locals go out of scope.
            hosts.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                std::string url = "http://127.0.0.1:9/" + std::to_string(i);
                if (qev_upstream_set_url(b.u, url.c_str()) == QEV_OK) ok++;
            });
        }
        go = true;
        for (auto &t : hosts) t.join();
        // Losing the race to start the fetcher is not an error: the seven calls that find it
        // started still have their URL accepted and return QEV_OK.
        EXPECT_EQ(ok.load(), 8);
        qev_upstream_free(b.u);  // joins the fetcher: its first line is out by then
        b.u = nullptr;
        cap.stop();
        EXPECT_EQ(cap.occurrences("start fetcher thread\n"), 1u);
        EXPECT_EQ(cap.occurrences("exit fetcher thread\n"), 1u);
    }
}

TEST(UpstreamFree, FreeOfAnUpstreamWithoutUrlJoinsNothing) {
    // This test uses a plain pointer instead of BareUpstream because the free is the step under
    // test and must happen while the capture is open.
    qev_upstream_t *u = nullptr;
    ASSERT_EQ(qev_upstream_init(&u, 0, Recorder::callback, nullptr), QEV_OK);
    // A height without a URL starts no fetcher, so there is no thread to join, and standard
    // output, descriptor 1, stays empty.
    ASSERT_EQ(qev_upstream_set_height(u, 10), QEV_OK);
    Capture out(1);
    qev_upstream_free(u);
    EXPECT_EQ(out.stop(), "");
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// One call of qev_upstream_send: the ring and position before it, and the slots, position, status
// and message after it.
struct DispatchCase {
    const char *name;
    int head;
    std::vector<int> busy;  // slots already SlotState::kSent
    // Both are inclusive block numbers: from is the first block not yet requested, and height is
    // the last one that may be. With from 401 and height 400 there is nothing to send.
    uint64_t from, height;
    std::vector<std::tuple<int, uint64_t, uint64_t>> expect;  // slot, from_block, to_block, in order
    // The position after the call is one past the last range sent: the range 358 to 400 leaves
    // 401.
    uint64_t from_after;
    qev_status_t status;
    const char *err;  // the ERR message, or null for none
};

// What a send must give when the height does not limit it. Each slot takes 129 blocks, both ends
// counted, so slot 0 gets 0 to 128, slot 1 gets 129 to 257, and slot 31 gets 3999 to 4127. The
// next position is 4128, which is 32 times 129.
std::vector<std::tuple<int, uint64_t, uint64_t>> full_ring() {
    std::vector<std::tuple<int, uint64_t, uint64_t>> v;
    for (int i = 0; i < 32; i++) v.emplace_back(i, 129u * i, 129u * i + 128);
    return v;
}

// A range ends at from + 128 or at the height, whichever is lower: with from 358 and height 400
// the last one is 358 to 400, not 486. Busy slots at the head are passed over, so head 30 with 30
// and 31 busy begins at slot 0. A busy slot after idle ones is an error, yet the five ranges sent
// before slot 5 stand, and the position is 5 times 129, which is 645.
const DispatchCase kDispatch[] = {
    {"from past the height", 0, {}, 401, 400, {}, 401, QEV_OK, nullptr},
    {"all slots busy",
     0,
     [] {
         // The table needs a ready vector, so the list of slots 0 to 31 is built by a lambda
         // called on the spot.
         std::vector<int> v;
         for (int i = 0; i < 32; i++) v.push_back(i);
         return v;
     }(),
     0,
     400,
     {},
     0,
     QEV_OK,
     nullptr},
    {"three ranges up to the height",
     0,
     {},
     100,
     400,
     {{0, 100, 228}, {1, 229, 357}, {2, 358, 400}},
     401,
     QEV_OK,
     nullptr},
    {"from equal to the height", 0, {}, 7, 7, {{0, 7, 7}}, 8, QEV_OK, nullptr},
    {"empty store, height 300", 0, {}, 0, 300, {{0, 0, 128}, {1, 129, 257}, {2, 258, 300}}, 301, QEV_OK, nullptr},
    {"after the busy run, across the end of the ring",
     30,
     {30, 31},
     0,
     386,
     {{0, 0, 128}, {1, 129, 257}, {2, 258, 386}},
     387,
     QEV_OK,
     nullptr},
    {"a busy slot inside the idle run",
     0,
     {5},
     0,
     100000,
     {{0, 0, 128}, {1, 129, 257}, {2, 258, 386}, {3, 387, 515}, {4, 516, 644}},
     645,
     QEV_ERR_UNKNOWN,
     "trying to send a request that has already been sent\n"},
    {"the whole ring", 0, {}, 0, 1000000, full_ring(), 32u * 129, QEV_OK, nullptr},
};

}  // namespace

TEST(Dispatch, FillsIdleSlotsAfterTheBusyRun) {
    for (const DispatchCase &c : kDispatch) {
        SCOPED_TRACE(c.name);
        BareUpstream b;
        qev_upstream_t *u = b.u;
        // The URL is accepted and then taken by direct calls in this thread, in that order, so
        // that a URL is in force before the send.
        ASSERT_EQ(qev::upstream_accept_url(u, "http://127.0.0.1:9/"), QEV_OK);
        ASSERT_EQ(qev::upstream_take_url(u), QEV_OK);
        u->head = c.head;
        // The busy slots are marked by state alone and are not put into the multi handle. The loop
        // below relies on this to tell them from the slots the call filled.
        for (int s : c.busy) qev::upstream_slot(u, s)->state = SlotState::kSent;
        qev_upstream_set_height(u, c.height);
        CURLM *multi = curl_multi_init();
        uint64_t from = c.from;
        // The count starts at 3 instead of 0, so the check below shows that the call adds to it
        // and does not overwrite it.
        int32_t inflight = 3;

        Capture err(2);
        EXPECT_EQ(qev::qev_upstream_send(u, multi, &from, &inflight), c.status);
        std::vector<std::string> lines = err.lines();
        if (c.err) {
            ASSERT_EQ(lines.size(), 1u);
            DiagLine d = parse_line(lines[0]);
            EXPECT_EQ(d.func, "qev_upstream_send");
            EXPECT_EQ(d.message, c.err);
        } else {
            EXPECT_TRUE(lines.empty()) << err.stop();
        }
        EXPECT_EQ(from, c.from_after);
        // This holds for the failing case too: five requests went out before the busy slot was
        // met, so the count is 8 in spite of the error.
        EXPECT_EQ(inflight, 3 + static_cast<int32_t>(c.expect.size()));

        std::vector<std::tuple<int, uint64_t, uint64_t>> got;
        // The walk begins at the head, so the ranges are collected in the order they were sent.
        // With head 30, positions 0 and 1 are slots 30 and 31, and position 2 is slot 0.
        for (int pos = 0; pos < 32; pos++) {
            int i = (c.head + pos) % 32;
            Request *r = qev::upstream_slot(u, i);
            // A slot marked busy by the test has the state kSent as well, so the state cannot tell
            // the two apart; in_multi can.
            if (!r->in_multi) continue;
            EXPECT_EQ(r->state, SlotState::kSent);
            got.emplace_back(i, r->from_block, r->to_block);
            char body[256];
            // The body is rebuilt from the slot's own id and range and compared as a whole. Blocks
            // are written in lower-case hex without leading zeros, so block 129 appears as 0x81.
            std::snprintf(
                body, sizeof body,
                "{\"id\":%d,\"jsonrpc\":\"2.0\",\"method\":\"eth_getLogs\",\"params\":[{\"fromBlock\":\"0x%" PRIx64
                "\",\"toBlock\":\"0x%" PRIx64 "\"}]}",
                r->id, r->from_block, r->to_block);
            EXPECT_STREQ(r->body, body);
            EXPECT_GE(r->id, 0);
            // libcurl wants easy handles taken out of a multi handle before that is cleaned up.
            // The flag is cleared along with it, so the slot no longer claims to belong to a multi
            // handle that is about to go.
            curl_multi_remove_handle(multi, r->curl);
            r->in_multi = false;
        }
        EXPECT_EQ(got, c.expect);
        // This resets the artificially busy slots as well as the sent ones, so the upstream is
        // freed with no slot marked as under way.
        for (int i = 0; i < 32; i++) qev::upstream_slot(u, i)->state = SlotState::kIdle;
        curl_multi_cleanup(multi);
    }
}

// The text is spelled out literally here, which pins the two edge forms: block 0 is "0x0", not an
// empty number, and block 128 is "0x80".
TEST(Dispatch, BodyOfTheFirstRangeOfAnEmptyStore) {
    BareUpstream b;
    ASSERT_EQ(qev::upstream_accept_url(b.u, "http://127.0.0.1:9/"), QEV_OK);
    ASSERT_EQ(qev::upstream_take_url(b.u), QEV_OK);
    // Height 128 is the last block of the first range, so exactly one request goes out and slot 0
    // is the one to look at.
    qev_upstream_set_height(b.u, 128);
    CURLM *multi = curl_multi_init();
    uint64_t from = 0;
    int32_t inflight = 0;
    ASSERT_EQ(qev::qev_upstream_send(b.u, multi, &from, &inflight), QEV_OK);
    // The head of a new upstream is 0, so the first request sits in slot 0. Its id is read from
    // the slot because the test does not fix its value.
    Request *r = qev::upstream_slot(b.u, 0);
    std::string expected = "{\"id\":" + std::to_string(r->id) +
                           ",\"jsonrpc\":\"2.0\",\"method\":\"eth_getLogs\",\"params\":[{\"fromBlock\":\"0x0\","
                           "\"toBlock\":\"0x80\"}]}";
    EXPECT_EQ(std::string(r->body), expected);
    curl_multi_remove_handle(multi, r->curl);
    r->in_multi = false;
    r->state = SlotState::kIdle;
    curl_multi_cleanup(multi);
}

TEST(Dispatch, StopDispatchesNothing) {
    BareUpstream b;
    ASSERT_EQ(qev::upstream_accept_url(b.u, "http://127.0.0.1:9/"), QEV_OK);
    ASSERT_EQ(qev::upstream_take_url(b.u), QEV_OK);
    qev_upstream_set_height(b.u, 1000);
    // Height 1000 would otherwise allow eight ranges from block 0. With the stop flag set the call
    // sends none, leaves position and count alone, and returns QEV_OK: stopping is not a failure.
    b.u->stop = true;
    CURLM *multi = curl_multi_init();
    uint64_t from = 0;
    int32_t inflight = 0;
    EXPECT_EQ(qev::qev_upstream_send(b.u, multi, &from, &inflight), QEV_OK);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(inflight, 0);
    curl_multi_cleanup(multi);
}

// ---------------------------------------------------------------------------
// Parsing answers

namespace {

// A well-formed address is 42 characters and a topic 66, prefix included. These strings must stand
// above the case tables, because objects at namespace scope in one source are initialised in the
// order of their definition, and the tables copy them.
const std::string kAddr = "0x" + std::string(40, 'a');
const std::string kTopic = "0x" + std::string(64, '1');

std::string one_log(const std::string &fields) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[{" + fields + "}]}";
}
// The arguments are raw JSON, so the caller writes the quotes. That lets a case give a field the
// wrong type: "\"0x5\"" is a string, while "5" is a number.
std::string log_fields(const std::string &block, const std::string &address, const std::string &topics) {
    return "\"blockNumber\":" + block + ",\"address\":" + address + ",\"topics\":" + topics;
}

struct ParseCase {
    const char *name;
    std::string body;
    // Both ends belong to the requested range. For 10 to 20, 0x15 (21) is refused as too high and
    // 0x9 as too low.
    uint64_t from, to;
    qev_status_t status;
    std::string err;  // whole ERR message; empty: no line
    // Compared for accepted answers only; the refused cases carry 0 here as a filler.
    size_t logs;      // logs after a successful parse
};

// Cases cover the answer's frame first, then the fields of a log. The largest accepted block is
// 0x7fffffffffffffff; one more, 0x8000000000000000, is a range error even where the requested
// range would allow it. Leading zeros do not count against the size. An RPC error without a code
// is reported with -1, and one whose message is not a string as unrecognized. Topic positions in
// messages count from 0, so the third topic is 2.
const ParseCase kParse[] = {
    {"empty result", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[]}", 0, 10, QEV_OK, "", 0},
    {"other id, fractional id", "{\"id\":99.5,\"result\":[]}", 0, 10, QEV_OK, "", 0},
    {"no topics", one_log(log_fields("\"0x5\"", "\"" + kAddr + "\"", "[]")), 0, 10, QEV_OK, "", 1},
    {"four topics",
     one_log(log_fields("\"0x5\"", "\"" + kAddr + "\"",
                        "[\"" + kTopic + "\",\"" + kTopic + "\",\"" + kTopic + "\",\"" + kTopic + "\"]")),
     0, 10, QEV_OK, "", 1},
    {"largest block number", one_log(log_fields("\"0x7fffffffffffffff\"", "\"" + kAddr + "\"", "[]")), 0, INT64_MAX,
     QEV_OK, "", 1},
    {"block number with leading zeros",
     one_log(log_fields("\"0x" + std::string(64, '0') + "5\"", "\"" + kAddr + "\"", "[]")), 0, 10, QEV_OK, "", 1},
    {"block number twice", one_log(log_fields("\"0x5\"", "\"" + kAddr + "\"", "[]") + ",\"blockNumber\":\"0x6\""), 0,
     10, QEV_ERR_NODE, "logs item, blockNumber: given twice\n", 0},
    {"topics twice", one_log("\"topics\":[]," + log_fields("\"0x5\"", "\"" + kAddr + "\"", "[]")), 0, 10, QEV_ERR_NODE,
     "logs item, topics: given twice\n", 0},
    {"removed twice", one_log(log_fields("\"0x5\"", "\"" + kAddr + "\"", "[]") + ",\"removed\":false,\"removed\":true"),
     0, 10, QEV_ERR_NODE, "logs item, removed: given twice\n", 0},
    {"not JSON", "hello", 0, 10, QEV_ERR_NODE, "couldn't parse requset, error: hello, req: hello\n", 0},
    {"empty body", "", 0, 10, QEV_ERR_NODE, "couldn't parse requset, error: , req: \n", 0},
    {"root an array", "[1,2]", 0, 10, QEV_ERR_NODE, "root is not an object\n", 0},
    {"error string", "{\"id\":1,\"error\":\"boom\"}", 0, 10, QEV_ERR_NODE, "RPC error: boom\n", 0},
    {"error object", "{\"id\":1,\"error\":{\"code\":-32005,\"message\":\"query returned more than 10000 results\"}}", 0,
     10, QEV_ERR_NODE, "RPC error: [message] query returned more than 10000 results, [code] -32005\n", 0},
    {"error object without code", "{\"id\":1,\"error\":{\"message\":\"m\"}}", 0, 10, QEV_ERR_NODE,
     "RPC error: [message] m, [code] -1\n", 0},
    {"error object without string message", "{\"id\":1,\"error\":{\"message\":5,\"code\":3}}", 0, 10, QEV_ERR_NODE,
     "RPC error: [message] unrecognized, [code] 3\n", 0},
    {"error null beside a result", "{\"id\":1,\"error\":null,\"result\":[]}", 0, 10, QEV_ERR_NODE,
     "RPC error: unrecognized\n", 0},
    {"error a number", "{\"id\":1,\"error\":7}", 0, 10, QEV_ERR_NODE, "RPC error: unrecognized\n", 0},
    {"id missing", "{\"result\":[]}", 0, 10, QEV_ERR_NODE, "'id' is not an integer\n", 0},
    {"id a string", "{\"id\":\"1\",\"result\":[]}", 0, 10, QEV_ERR_NODE, "'id' is not an integer\n", 0},
    {"result missing", "{\"id\":1}", 0, 10, QEV_ERR_NODE, "result is not an array\n", 0},
    {"result an object", "{\"id\":1,\"result\":{}}", 0, 10, QEV_ERR_NODE, "result is not an array\n", 0},
    {"item not an object", "{\"id\":1,\"result\":[1]}", 0, 10, QEV_ERR_NODE, "logs item is not object\n", 0},
    {"block number missing", one_log("\"address\":\"" + kAddr + "\",\"topics\":[]"), 0, 10, QEV_ERR_NODE,
     "logs item, block_number is not a string\n", 0},
    {"block number a number", one_log(log_fields("5", "\"" + kAddr + "\"", "[]")), 0, 10, QEV_ERR_NODE,
     "logs item, block_number is not a string\n", 0},
    {"block number overflows", one_log(log_fields("\"0x8000000000000000\"", "\"" + kAddr + "\"", "[]")), 0, UINT64_MAX,
     QEV_ERR_NODE, "logs item, block_number range error\n", 0},
    {"block above the range", one_log(log_fields("\"0x15\"", "\"" + kAddr + "\"", "[]")), 10, 20, QEV_ERR_NODE,
     "logs item, block_number 0x15 is outside the requested blocks 10 to 20\n", 0},
    {"block below the range", one_log(log_fields("\"0x9\"", "\"" + kAddr + "\"", "[]")), 10, 20, QEV_ERR_NODE,
     "logs item, block_number 0x9 is outside the requested blocks 10 to 20\n", 0},
    {"negative block", one_log(log_fields("\"-0x1\"", "\"" + kAddr + "\"", "[]")), 0, 20, QEV_ERR_NODE,
     "logs item, block_number -0x1 is outside the requested blocks 0 to 20\n", 0},
    {"address missing", one_log("\"blockNumber\":\"0x1\",\"topics\":[]"), 0, 10, QEV_ERR_NODE,
     "logs item, address is not a string\n", 0},
    {"address a number", one_log(log_fields("\"0x1\"", "12", "[]")), 0, 10, QEV_ERR_NODE,
     "logs item, address is not a string\n", 0},
    {"address too short", one_log(log_fields("\"0x1\"", "\"0x" + std::string(39, 'a') + "\"", "[]")), 0, 10,
     QEV_ERR_NODE, "logs item, address is too short\n", 0},
    {"topics missing", one_log("\"blockNumber\":\"0x1\",\"address\":\"" + kAddr + "\""), 0, 10, QEV_ERR_NODE,
     "item, topics is not an array\n", 0},
    {"topics a string", one_log(log_fields("\"0x1\"", "\"" + kAddr + "\"", "\"" + kTopic + "\"")), 0, 10, QEV_ERR_NODE,
     "item, topics is not an array\n", 0},
    {"five topics",
     one_log(log_fields(
         "\"0x1\"", "\"" + kAddr + "\"",
         "[\"" + kTopic + "\",\"" + kTopic + "\",\"" + kTopic + "\",\"" + kTopic + "\",\"" + kTopic + "\"]")),
     0, 10, QEV_ERR_NODE, "logs item, too many topics\n", 0},
    {"null third topic",
     one_log(log_fields("\"0x1\"", "\"" + kAddr + "\"", "[\"" + kTopic + "\",\"" + kTopic + "\",null]")), 0, 10,
     QEV_ERR_NODE, "item, 2 topic is not a string\n", 0},
    {"short second topic",
     one_log(log_fields("\"0x1\"", "\"" + kAddr + "\"", "[\"" + kTopic + "\",\"0x" + std::string(63, '1') + "\"]")), 0,
     10, QEV_ERR_NODE, "item, 1 topic is too short\n", 0},
};

}  // namespace

// Each case must end in one of two ways: QEV_OK with nothing on standard error, or a failure with
// exactly one line that names req_parse and carries the full message.
TEST(Parse, AcceptsWellFormedAnswersAndRefusesEveryFault) {
    for (const ParseCase &c : kParse) {
        SCOPED_TRACE(c.name);
        vector_t logs;
        ASSERT_TRUE(vector_init(&logs, 16, sizeof(qev_log_t)));
        Capture err(2);
        EXPECT_EQ(qev::req_parse(c.body.c_str(), c.body.size(), c.from, c.to, &logs), c.status);
        std::vector<std::string> lines = err.lines();
        if (c.err.empty()) {
            EXPECT_TRUE(lines.empty()) << err.stop();
            EXPECT_EQ(logs.len, c.logs);
        } else {
            ASSERT_EQ(lines.size(), 1u) << err.stop();
            DiagLine d = parse_line(lines[0]);
            EXPECT_EQ(d.kind, "ERR");
            EXPECT_EQ(d.func, "req_parse");
            // Only the end of the path is compared, because the directories before it depend on
            // how the build names its sources.
            EXPECT_TRUE(ends_with(d.file, "answer.cpp")) << d.file;
            EXPECT_EQ(d.message, c.err);
        }
        vector_destroy(&logs);
    }
}

TEST(Parse, DecodesEveryFieldOfALog) {
    // Built with the chain model's encoding; upper-case hex decodes alike.
    qev_log_t want = make_log(0x1234, 3, {1, 2});
    std::string addr = to_hex(want.address, 20);
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char &ch : addr) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string body =
        one_log(log_fields("\"0x1234\"", "\"" + addr + "\"",
                           "[\"" + to_hex(want.topics[0], 32) + "\",\"" + to_hex(want.topics[1], 32) + "\"]"));
    vector_t logs;
    ASSERT_TRUE(vector_init(&logs, 16, sizeof(qev_log_t)));
    // The range 0x1000 to 0x2000 is chosen to contain block 0x1234; outside it the log would be
    // refused before its fields could be compared.
    ASSERT_EQ(qev::req_parse(body.c_str(), body.size(), 0x1000, 0x2000, &logs), QEV_OK);
    ASSERT_EQ(logs.len, 1u);
    const auto *got = static_cast<const qev_log_t *>(logs.data);
    EXPECT_EQ(got->block_number, 0x1234u);
    EXPECT_EQ(std::memcmp(got->address, want.address, 20), 0);
    EXPECT_EQ(std::memcmp(got->topics, want.topics, sizeof want.topics), 0) << "positions 2 and 3 are zero";

    // The array is emptied before each parse and keeps its storage.
    const std::string empty = "{\"id\":1,\"result\":[]}";
    // The same vector is used again with its one log still in it. A length of 0 afterwards shows
    // that old records do not carry over into the next answer.
    ASSERT_EQ(qev::req_parse(empty.c_str(), empty.size(), 0, 1, &logs), QEV_OK);
    EXPECT_EQ(logs.len, 0u);
    EXPECT_EQ(logs.cap, 16u);
    vector_destroy(&logs);
}

TEST(Parse, SortOrdersLogsByBlock) {
    std::vector<qev_log_t> logs;
    // The value 2^63 would be negative as a signed number and sort first. The double 3 makes the
    // comparison meet two equal blocks.
    for (uint64_t b : {uint64_t{9}, uint64_t{3}, uint64_t{1} << 63, uint64_t{3}, uint64_t{0}})
        logs.push_back(make_log(b, 0));
    // qsort promises no order among equal elements, so the check below looks at block numbers
    // alone and not at which of the two 3s comes first.
    std::qsort(logs.data(), logs.size(), sizeof(qev_log_t), qev::compare_logs);
    std::vector<uint64_t> order;
    for (auto &l : logs) order.push_back(l.block_number);
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 3, 3, 9, uint64_t{1} << 63})) << "compared unsigned";
}

namespace {

// A log with every field a node writes, in the order nodes write them.
std::string full_log(const std::string &block, const std::string &index, bool removed = false,
                     const std::string &topic0 = kTopic) {
    return "{\"address\":\"" + kAddr + "\",\"topics\":[\"" + topic0 + "\",\"" + kTopic + "\"],\"data\":\"0x" +
           std::string(128, 'd') + "\",\"blockNumber\":\"" + block + "\",\"transactionHash\":\"0x" +
           std::string(64, 'e') + "\",\"transactionIndex\":\"0x3\",\"blockHash\":\"0x" + std::string(64, 'f') +
           "\",\"logIndex\":\"" + index + "\",\"removed\":" + (removed ? "true" : "false") + "}";
}
// A comma goes before each log but the first, so an empty list gives a valid empty result array.
std::string answer_of(const std::vector<std::string> &logs) {
    std::string s = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":[";
    for (size_t i = 0; i < logs.size(); i++) s += (i ? "," : "") + logs[i];
    return s + "]}";
}

// What can be observed of one parse, copied out so that two runs over the same text can be
// compared after their answers and vectors are gone.
struct Outcome {
    qev_status_t status;
    std::vector<std::string> lines;  // ERR messages
    std::vector<qev_log_t> logs;
    bool too_large;
};

// Parses `body` cut at the offsets in `cuts` (ascending).
Outcome parse_in_pieces(const std::string &body, const std::vector<size_t> &cuts, uint64_t from, uint64_t to) {
    // The calls follow the order an answer needs: create, begin with the range and the target
    // vector, feed the pieces, end for the verdict, free. Setup is checked with EXPECT because the
    // function returns a value.
    vector_t logs;
    EXPECT_TRUE(vector_init(&logs, 16, sizeof(qev_log_t)));
    qev::Answer *a = qev::answer_create();
    EXPECT_NE(a, nullptr);
    Outcome out{};
    // The capture is opened before begin, so it catches a message whichever of begin, feed or end
    // writes it.
    Capture err(2);
    qev::answer_begin(a, from, to, &logs);
    size_t at = 0;
    // Cuts must ascend and stay within the body, or cut - at would wrap around. For cuts 3 and 5
    // in a text of 8 bytes the pieces are 0 to 3, 3 to 5 and, from the call after the loop, 5 to
    // 8. Without cuts that last call feeds the whole text.
    for (size_t cut : cuts) {
        qev::answer_feed(a, body.data() + at, cut - at);
        at = cut;
    }
    qev::answer_feed(a, body.data() + at, body.size() - at);
    qev::Refusal refusal;
    // The verdict is taken here alone. Feeding goes on to the end of the text even if an early
    // piece already holds a fault, just as the pieces of a transfer keep coming.
    out.status = qev::answer_end(a, &refusal);
    out.too_large = refusal.too_large;
    // Only the messages are kept, since they must be equal between runs, whereas other parts of a
    // diagnostic line need not be.
    for (const std::string &l : err.lines()) out.lines.push_back(parse_line(l).message);
    const auto *p = static_cast<const qev_log_t *>(logs.data);
    // The records are copied before the vector that owns them is destroyed. The answer was given
    // that vector's address, so the answer is freed first.
    out.logs.assign(p, p + logs.len);
    qev::answer_free(a);
    vector_destroy(&logs);
    return out;
}

void expect_same(const Outcome &got, const Outcome &want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.lines, want.lines);
    EXPECT_EQ(got.too_large, want.too_large);
    // Equal sizes are asserted because the loop indexes both lists. The records are then compared
    // byte for byte, so a topic position the answer left out must hold the same bytes in both
    // runs.
    ASSERT_EQ(got.logs.size(), want.logs.size());
    for (size_t i = 0; i < got.logs.size(); i++)
        EXPECT_EQ(std::memcmp(&got.logs[i], &want.logs[i], sizeof(qev_log_t)), 0) << "log " << i;
}

}  // namespace

TEST(Parse, RecordsAndVerdictAreTheSameWhateverTheChunks) {
    // Accepted answers (escapes, a removed log, nesting in fields the
    // records skip) and refused ones (a fault late in the text, an RPC
    // error, broken JSON): every cut gives the outcome of the whole text.
    const std::vector<std::string> bodies = {
        answer_of({full_log("0x5", "0x0"), full_log("0x5", "0x1", true), full_log("0x6", "0x2")}),
        "{\"result\":[{\"blockNumber\":\"\\u0030x7\",\"address\":\"" + kAddr +
            "\",\"topics\":[],\"data\":{\"a\":[1,{\"b\":[]}]}}],\"id\":1.5} trailing",
        answer_of({full_log("0x5", "0x0"), full_log("0x5", "0x1"), full_log("0x5", "0x1")}),
        "{\"id\":1,\"error\":{\"code\":-32005,\"message\":\"query returned more than 10000 results\"}}",
        answer_of({full_log("0x5", "0x0")}).substr(0, 200),
        answer_of({full_log("0x5", "0x0", false, "0x" + std::string(64, 'z'))}),
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body.substr(0, 60));
        const Outcome whole = parse_in_pieces(body, {}, 0, 10);
        // A refusal gives exactly one message, however the text was broken. Checking it on the
        // uncut text makes that text a sound measure for the cuts.
        ASSERT_EQ(whole.lines.size(), whole.status == QEV_OK ? 0u : 1u);
        for (size_t cut = 1; cut < body.size(); cut++) {
            SCOPED_TRACE(cut);
            expect_same(parse_in_pieces(body, {cut}, 0, 10), whole);
        }
        std::vector<size_t> bytes;
        // Cuts at 1, 2, 3 and so on give pieces of a single byte, the case where state must be
        // carried over the most boundaries.
        for (size_t i = 1; i < body.size(); i++) bytes.push_back(i);
        expect_same(parse_in_pieces(body, bytes, 0, 10), whole);
    }
    // Agreement between runs would not notice a fault they share, so the first body is also
    // checked against known values: of its three logs the second is removed, which leaves blocks 5
    // and 6.
    const Outcome first = parse_in_pieces(bodies[0], {}, 0, 10);
    EXPECT_EQ(first.status, QEV_OK);
    ASSERT_EQ(first.logs.size(), 2u) << "the removed log is left out";
    EXPECT_EQ(first.logs[1].block_number, 6u);
}

TEST(Parse, RefusesFieldsThatAreNotWhatTheyClaim) {
    struct Case {
        const char *name;
        std::string body;
        qev_status_t status;
        std::string err;  // the one ERR message; empty: none
        size_t logs;
    };
    const auto block = [](const std::string &b) { return one_log(log_fields(b, "\"" + kAddr + "\"", "[]")); };
    const auto address = [](const std::string &a) { return one_log(log_fields("\"0x1\"", a, "[]")); };
    // The tested topic comes second, after a good one, so the messages name position 1. That shows
    // the position is counted and not fixed at 0.
    const auto topic = [](const std::string &t) {
        return one_log(log_fields("\"0x1\"", "\"" + kAddr + "\"", "[\"" + kTopic + "\"," + t + "]"));
    };
    // The shared tail of the quantity messages. The cases put the quoted text in front of it, so
    // what the node sent is part of the expected message.
    const std::string not_quantity = " is not \"0x\" and 1 to 16 hex digits\n";
    // Leading zeros are dropped before digits are counted: 17 digits with value 1 pass, while 17
    // that begin with 1 are a range error. In the long case 80 characters are echoed, "0x" and 78
    // zeros, and the final 1 lies beyond them. A log is known by its block and logIndex together,
    // so 0x1 in block 5 is a repeat even with another block's log between, and a removed log does
    // not claim its index.
    const Case cases[] = {
        {"empty block number", block("\"\""), QEV_ERR_NODE, "logs item, block_number \"\"" + not_quantity, 0},
        {"0x alone", block("\"0x\""), QEV_ERR_NODE, "logs item, block_number \"0x\"" + not_quantity, 0},
        {"garbage", block("\"garbage\""), QEV_ERR_NODE, "logs item, block_number \"garbage\"" + not_quantity, 0},
        {"sign after 0x", block("\"0x-1\""), QEV_ERR_NODE, "logs item, block_number \"0x-1\"" + not_quantity, 0},
        {"decimal", block("\"5\""), QEV_ERR_NODE, "logs item, block_number \"5\"" + not_quantity, 0},
        {"17 digits, leading zeros", block("\"0x00000000000000001\""), QEV_OK, "", 1},
        {"17 digits", block("\"0x10000000000000001\""), QEV_ERR_NODE, "logs item, block_number range error\n", 0},
        {"zeros past the kept text", block("\"0x" + std::string(90, '0') + "1\""), QEV_ERR_NODE,
         "logs item, block_number \"0x" + std::string(78, '0') + "\"" + not_quantity, 0},
        {"address without 0x", address("\"" + std::string(42, 'a') + "\""), QEV_ERR_NODE,
         "logs item, address is not \"0x\" and 40 hex digits\n", 0},
        {"address not hex", address("\"0x" + std::string(40, 'z') + "\""), QEV_ERR_NODE,
         "logs item, address is not \"0x\" and 40 hex digits\n", 0},
        {"address too long", address("\"" + kAddr + "a\""), QEV_ERR_NODE,
         "logs item, address is not \"0x\" and 40 hex digits\n", 0},
        {"topic of 66 digits", topic("\"" + kTopic + "11\""), QEV_ERR_NODE,
         "item, 1 topic is not \"0x\" and 64 hex digits\n", 0},
        {"topic not hex", topic("\"0x" + std::string(64, 'g') + "\""), QEV_ERR_NODE,
         "item, 1 topic is not \"0x\" and 64 hex digits\n", 0},
        {"log index not a quantity", answer_of({full_log("0x5", "1")}), QEV_ERR_NODE,
         "logs item, logIndex \"1\"" + not_quantity, 0},
        {"log index a number", one_log(log_fields("\"0x1\"", "\"" + kAddr + "\"", "[]") + ",\"logIndex\":1"),
         QEV_ERR_NODE, "logs item, logIndex is not a string\n", 0},
        {"the same log twice", answer_of({full_log("0x5", "0x0"), full_log("0x5", "0x0")}), QEV_ERR_NODE,
         "logs item, logIndex 0x0 repeats in block 5\n", 0},
        {"a repeat apart, out of order",
         answer_of({full_log("0x6", "0x2"), full_log("0x5", "0x1"), full_log("0x6", "0x3"), full_log("0x5", "0x1")}),
         QEV_ERR_NODE, "logs item, logIndex 0x1 repeats in block 5\n", 0},
        {"descending indexes, none twice", answer_of({full_log("0x5", "0x2"), full_log("0x5", "0x1")}), QEV_OK, "", 2},
        {"removed logs skipped", answer_of({full_log("0x5", "0x0", true), full_log("0x5", "0x1")}), QEV_OK, "", 1},
        {"a removed log's index may come again", answer_of({full_log("0x5", "0x0", true), full_log("0x5", "0x0")}),
         QEV_OK, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = parse_in_pieces(c.body, {}, 0, 10);
        EXPECT_EQ(o.status, c.status);
        if (c.err.empty()) {
            EXPECT_TRUE(o.lines.empty());
        } else {
            ASSERT_EQ(o.lines.size(), 1u);
            EXPECT_EQ(o.lines[0], c.err);
        }
        // The number of logs is compared for accepted answers only; what a refused answer leaves
        // in the vector is not checked here.
        if (c.status == QEV_OK) {
            EXPECT_EQ(o.logs.size(), c.logs);
        }
    }
}

// ---------------------------------------------------------------------------
// Delivery

namespace {

// Puts a slot straight into a chosen state, as if its request had gone through dispatch and
// parsing. It holds one log, in the first block of its range.
void set_slot(qev_upstream_t *u, int i, SlotState state, uint64_t from, uint64_t to) {
    Request *r = qev::upstream_slot(u, i);
    r->state = state;
    r->from_block = from;
    r->to_block = to;
    // Setting the length to 0 drops old records but keeps the storage. vector_add then hands back
    // the place of the new element, which is filled by assignment.
    r->logs.len = 0;
    auto *log = static_cast<qev_log_t *>(vector_add(&r->logs));
    *log = make_log(from, static_cast<uint64_t>(i));
}

}  // namespace

// Answers may arrive in a different order than they were asked for. Slot 3 is parsed while the
// head, slot 2, is still under way, so nothing may be delivered, or blocks 258 to 386 would reach
// the callback before 129 to 257.
TEST(Delivery, WaitsForTheHeadThenDeliversInRingOrder) {
    BareUpstream b(128);
    qev_upstream_t *u = b.u;
    u->head = 2;
    qev_upstream_set_height(u, 1000);
    set_slot(u, 2, SlotState::kSent, 129, 257);
    set_slot(u, 3, SlotState::kParsed, 258, 386);
    int32_t inflight = 2;
    // With final false an unparsed head simply means waiting: the status is QEV_OK and the head
    // does not move.
    EXPECT_EQ(qev::qev_upstream_process(u, &inflight, false), QEV_OK);
    EXPECT_EQ(b.rec.call_count(), 0u);
    EXPECT_EQ(u->head, 2);

    // Once the head is parsed, one call delivers it and the slot waiting behind it. The head goes
    // from 2 to 4, the position to 386 + 1, and the count from 2 to 0.
    qev::upstream_slot(u, 2)->state = SlotState::kParsed;
    EXPECT_EQ(qev::qev_upstream_process(u, &inflight, false), QEV_OK);
    EXPECT_EQ(b.rec.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{129, 257}, {258, 386}}));
    EXPECT_EQ(u->head, 4);
    EXPECT_EQ(u->next.load(), 387u);
    EXPECT_EQ(inflight, 0);
    EXPECT_EQ(qev::upstream_slot(u, 2)->state, SlotState::kIdle);
    EXPECT_EQ(qev::upstream_slot(u, 3)->state, SlotState::kIdle);
}

TEST(Delivery, PositionFollowsWhatWasDeliveredWhateverTheHeight) {
    // The height was lowered into the dispatched range: the store holds the
    // whole range all the same, so the next block to fetch is past it.
    BareUpstream b;
    qev_upstream_set_height(b.u, 50);
    set_slot(b.u, 0, SlotState::kParsed, 0, 128);
    int32_t inflight = 1;
    EXPECT_EQ(qev::qev_upstream_process(b.u, &inflight, true), QEV_OK);
    // The position comes from the end of the delivered range, 128 + 1. Taking it from the height
    // would give 51 and fetch blocks 51 to 128 a second time.
    EXPECT_EQ(b.u->next.load(), 129u);
}

TEST(Delivery, AFullRingIsDeliveredInOneStep) {
    BareUpstream b;
    qev_upstream_set_height(b.u, 100000);
    // A head in the middle makes delivery cross the end of the ring: slots 7 to 31 come first,
    // then 0 to 6.
    b.u->head = 7;
    // Ranges follow ring position, not slot number: slot 7 holds 0 to 128, and slot 6, the last in
    // line, holds 3999 to 4127.
    for (int pos = 0; pos < 32; pos++) set_slot(b.u, (7 + pos) % 32, SlotState::kParsed, 129u * pos, 129u * pos + 128);
    int32_t inflight = 32;
    EXPECT_EQ(qev::qev_upstream_process(b.u, &inflight, true), QEV_OK);
    EXPECT_EQ(b.rec.call_count(), 32u);
    // After 32 steps the head is back where it began. A full ring and an untouched one have the
    // same head, so the call count and the position are what show that delivery took place.
    EXPECT_EQ(b.u->head, 7);
    EXPECT_EQ(b.u->next.load(), 32u * 129);
    EXPECT_EQ(inflight, 0);
}

TEST(Delivery, RefusesWhatCannotBeDelivered) {
    struct Case {
        const char *name;
        SlotState state;
        // True when the polling cycle is over and no more answers can come. A head still marked
        // sent is then an error, whereas with false it is just not ready.
        bool final;
        qev_status_t refuse;  // callback status
        qev_status_t status;
        const char *err;
    };
    const Case cases[] = {
        {"unparsed head at the end of a cycle", SlotState::kSent, true, QEV_OK, QEV_ERR_UNKNOWN,
         "completed request not parsed\n"},
        {"undefined state", static_cast<SlotState>(7), false, QEV_OK, QEV_ERR_UNKNOWN, "invalid request state\n"},
        {"undefined state at the end", static_cast<SlotState>(7), true, QEV_OK, QEV_ERR_UNKNOWN,
         "invalid request state\n"},
        {"callback refuses", SlotState::kParsed, false, QEV_ERR_IO, QEV_ERR_IO, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BareUpstream b(99);
        qev_upstream_set_height(b.u, 1000);
        b.u->head = 5;
        set_slot(b.u, 5, c.state, 100, 228);
        b.rec.refuse = c.refuse;
        int32_t inflight = 1;
        Capture err(2);
        EXPECT_EQ(qev::qev_upstream_process(b.u, &inflight, c.final), c.status);
        std::vector<std::string> lines = err.lines();
        if (c.err) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(parse_line(lines[0]).func, "qev_upstream_process");
            EXPECT_EQ(parse_line(lines[0]).message, c.err);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // A failed delivery changes nothing: the head, the position 100 (from last block 99), the
        // count and the slot's state are as before. The range therefore still counts as not
        // delivered after the callback has refused it.
        EXPECT_EQ(b.u->head, 5);
        EXPECT_EQ(b.u->next.load(), 100u);
        EXPECT_EQ(inflight, 1);
        EXPECT_EQ(qev::upstream_slot(b.u, 5)->state, c.state);
        // The slot is set idle again so that the upstream is not freed with an undefined or busy
        // state in its ring.
        qev::upstream_slot(b.u, 5)->state = SlotState::kIdle;
    }
}

TEST(Delivery, StopDeliversNothing) {
    BareUpstream b;
    qev_upstream_set_height(b.u, 1000);
    // The head is parsed and ready, so the stop flag is the one thing that keeps it from the
    // callback. The call still returns QEV_OK.
    set_slot(b.u, 0, SlotState::kParsed, 0, 128);
    b.u->stop = true;
    int32_t inflight = 1;
    EXPECT_EQ(qev::qev_upstream_process(b.u, &inflight, true), QEV_OK);
    EXPECT_EQ(b.rec.call_count(), 0u);
}

// The blocks' timestamps an answer gives: one per run of a block's logs that
// carry "blockTimestamp" as a hex quantity; none for logs without it, with
// another form of it (nothing is refused for it) or removed; a block whose
// logs disagree gets UINT64_MAX, which no store keeps.
TEST(Parse, GivesTheBlocksTimestampsItsLogsCarry) {
    // Builds one log as JSON. The extra text brings its own leading comma, so an empty string
    // leaves the object valid. The address is the number 1 padded with zeros to 40 digits.
    auto log = [](int block, const char *extra, int index) {
        char b[512];
        std::snprintf(b, sizeof b, R"({"address":"0x%040x","topics":[],"blockNumber":"0x%x","logIndex":"0x%x"%s})", 1,
                      block, index, extra);
        return std::string(b);
    };
    struct Case {
        const char *name;
        std::vector<std::string> logs;
        std::vector<qev_block_time_t> want;
    };
    // Two logs of block 3 with the same time give one entry, not two. A time written as a number
    // or as "soon" is passed over without refusing the answer, and so is the time of a removed
    // log, so only block 6 remains in that case.
    const Case cases[] = {
        {"one a block",
         {log(3, R"(,"blockTimestamp":"0x65920080")", 0), log(3, R"(,"blockTimestamp":"0x65920080")", 1),
          log(5, R"(,"blockTimestamp":"0x6592008c")", 0)},
         {{3, 0x65920080}, {5, 0x6592008c}}},
        {"a node that sends none", {log(3, "", 0), log(4, "", 0)}, {}},
        {"other forms and a removed log",
         {log(3, R"(,"blockTimestamp":1704067200)", 0), log(4, R"(,"blockTimestamp":"soon")", 0),
          log(5, R"(,"blockTimestamp":"0x1","removed":true)", 0), log(6, R"(,"blockTimestamp":"0x2")", 0)},
         {{6, 2}}},
        {"logs of a block that disagree",
         {log(3, R"(,"blockTimestamp":"0x10")", 0), log(3, R"(,"blockTimestamp":"0x11")", 1)},
         {{3, UINT64_MAX}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vector_t logs, times;
        ASSERT_TRUE(vector_init(&logs, 16, sizeof(qev_log_t)));
        // This vector starts with capacity 0, so the first timestamp has to make it grow.
        ASSERT_TRUE(vector_init(&times, 0, sizeof(qev_block_time_t)));
        qev::Answer *a = qev::answer_create();
        ASSERT_NE(a, nullptr);
        // The vector for the timestamps is handed over before answer_begin, so it is in place when
        // the first log is read.
        qev::answer_times(a, &times);
        qev::answer_begin(a, 0, 10, &logs);
        std::string body = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":[";
        for (size_t i = 0; i < c.logs.size(); i++) body += (i ? "," : "") + c.logs[i];
        body += "]}";
        qev::answer_feed(a, body.data(), body.size());
        // Null is passed because the cases are accepted answers and there is no refusal to
        // describe.
        EXPECT_EQ(qev::answer_end(a, nullptr), QEV_OK);
        const auto *t = static_cast<const qev_block_time_t *>(times.data);
        // The count is asserted first because the loop below reads that many entries from the raw
        // array.
        ASSERT_EQ(times.len, c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(t[i].block, c.want[i].block) << i;
            EXPECT_EQ(t[i].time, c.want[i].time) << i;
        }
        qev::answer_free(a);
        vector_destroy(&logs);
        vector_destroy(&times);
    }
}
