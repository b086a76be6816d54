// Poll cycles and the fetcher thread against a scripted node on 127.0.0.1:
// ranges and ring order, every kind of faulty answer, the bounds on a
// transfer and on a body, the stop flag, the thread's timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag_lines.hpp"
#include "fetcher.hpp"
#include "http_node.hpp"
#include "log_values.hpp"
#include "poll_fixture.hpp"
#include "sync_util.hpp"
#include "wait_until.hpp"

using namespace qevtest;
using qev::Request;
using qev::SlotState;
using namespace std::chrono_literals;

namespace {

// Declared ahead of its definition because check_fault takes one by reference. Both declarations
// sit in unnamed namespaces, which are one and the same within a source file, so they name a
// single type.
struct Fault;

// One fixture under two aliases: the tests of a single cycle and those of the running thread
// appear as separate suites but share the same set-up. check_fault is defined further down, once
// Fault is complete.
class NodeFixture : public PollFixture<> {
protected:
    // Runs a cycle whose range at block 0 meets the fault, then a healthy one.
    void check_fault(const Fault &f);
};

using PollCycle = NodeFixture;
using FetcherThread = NodeFixture;

}  // namespace

// ---------------------------------------------------------------------------

TEST_F(PollCycle, FetchesEveryRangeUpToTheHeight) {
    qev_upstream_set_height(u, 300);
    LiveCapture cap;
    ASSERT_EQ(poll_cycle(u), QEV_OK);
    cap.stop();

    // The height is inclusive: blocks 0 to 300 are 301 blocks, split as 129 + 129 + 43, so the
    // last range is cut short at the height instead of running on to block 386.
    const Ranges want = {{0, 128}, {129, 257}, {258, 300}};
    Ranges got = requested();
    // Requests in flight together may reach the node in any order, so they are sorted before the
    // comparison. The delivered ranges are compared unsorted, because their order is part of what
    // is checked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(delivered(), want);
    // next is the first block not yet delivered, one past the height.
    EXPECT_EQ(u->next.load(), 301u);
    expect_same_logs(rec.all(), chain.logs(0, 300));

    for (const RpcRequest &q : node.requests()) {
        EXPECT_EQ(q.method_line, "POST / HTTP/1.1");
        // The count must be exactly one, so a header that is sent twice fails just as a missing
        // one does.
        auto has = [&](const std::string &h) { return std::count(q.headers.begin(), q.headers.end(), h) == 1; };
        EXPECT_TRUE(has("Accept: application/json"));
        EXPECT_TRUE(has("Content-Type: application/json"));
        EXPECT_TRUE(has("Content-Length: " + std::to_string(q.body.size())));
        // Only the start of the header is matched, since the list of encodings depends on how
        // libcurl was built.
        bool encodings = std::any_of(q.headers.begin(), q.headers.end(),
                                     [](const std::string &h) { return h.rfind("Accept-Encoding: ", 0) == 0; });
        EXPECT_TRUE(encodings) << "every supported encoding is offered";
        char body[256];
        // The body is compared byte for byte, key order included. The id is decimal and the blocks
        // are lower-case hex without padding: the range 129 to 257 must read 0x81 and 0x101.
        std::snprintf(
            body, sizeof body,
            "{\"id\":%lld,\"jsonrpc\":\"2.0\",\"method\":\"eth_getLogs\",\"params\":[{\"fromBlock\":\"0x%" PRIx64
            "\",\"toBlock\":\"0x%" PRIx64 "\"}]}",
            q.id, q.from, q.to);
        EXPECT_EQ(q.body, body);
    }
    std::vector<std::string> lines = cap.lines();
    // Exactly two lines means that a healthy cycle reports nothing between its start and its end.
    // The check is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_EQ(parse_line(lines[0]).message, "start new poll from 0\n");
    EXPECT_EQ(parse_line(lines[0]).func, "qev_upstream_poll");
    EXPECT_EQ(parse_line(lines[0]).kind, "INFO");
    EXPECT_EQ(parse_line(lines[1]).message, "end poll\n");
    expect_slots_released(u);
}

TEST_F(PollCycle, DeliversInBlockOrderWhateverOrderAnswersArriveIn) {
    // 40 ranges: more than the ring holds, so delivered slots are refilled.
    const uint64_t height = 40 * 129 - 1;
    // A way of answering that upsets the order. The scripts capture the fixture by reference and
    // therefore use its current chain.
    struct Case {
        const char *name;
        std::function<Reply(const RpcRequest &)> script;
    };
    const Case cases[] = {
        {"slow head", [&](const RpcRequest &r) { return chain.reply(r, r.from == 0 ? 400 : 0); }},
        {"later ranges first",
         [&](const RpcRequest &r) {
             // The delay shrinks as the range lies further on: 300 for block 0, and 300 - 5031 /
             // 20 = 49 for the last range, which starts at block 5031. The min keeps the unsigned
             // subtraction from wrapping for blocks past 6000.
             return chain.reply(r, static_cast<int>(300 - std::min<uint64_t>(r.from / 20, 300)));
         }},
        {"logs in descending order",
         [&](const RpcRequest &r) { return Reply::json(chain.answer(r.id, r.from, r.to, true)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new upstream that starts at block 0, so the old one is freed and SetUp
        // is called by hand. The recorder outlives the upstream and has to be emptied separately,
        // or the deliveries of the previous case would be counted again.
        qev_upstream_free(u);
        rec.calls.clear();
        rec.ranges.clear();
        SetUp();
        node.set_handler(c.script);
        // The node keeps its list of requests across the cases, so only the growth from here on
        // belongs to this one.
        size_t before = node.requests().size();
        qev_upstream_set_height(u, height);
        LiveCapture cap;
        ASSERT_EQ(poll_cycle(u), QEV_OK);
        EXPECT_EQ(delivered(), consecutive(0, height));
        expect_same_logs(rec.all(), chain.logs(0, height));
        // Blocks 0 to 5159 are 5160 blocks, exactly 40 full ranges of 129, so a 41st request could
        // only be a repeat.
        EXPECT_EQ(node.requests().size() - before, 40u) << "no range is asked twice";
        EXPECT_EQ(u->next.load(), height + 1);
    }
}

TEST_F(PollCycle, HeightRaisedDuringACycleIsTakenUpByItsNextDispatch) {
    // The host learns the new height while the first answer is on its way.
    node.set_handler([&](const RpcRequest &r) {
        // This runs while poll_cycle is still waiting for the answer to its only request, 0 to
        // 100. The new height is therefore set before that range can be delivered.
        if (r.from == 0) qev_upstream_set_height(u, 1000);
        return chain.reply(r);
    });
    qev_upstream_set_height(u, 100);
    LiveCapture cap;
    EXPECT_EQ(poll_cycle(u), QEV_OK);
    cap.stop();
    // A single start line proves that the running cycle went on to block 1000 by itself and that
    // no second cycle was needed.
    EXPECT_EQ(cap.occurrences("start new poll"), 1u);
    // The range already asked for keeps its short end at 100. The following ones continue from 101
    // and are not realigned to multiples of 129: 101 to 229, 230 to 358, and so on up to 875 to
    // 1000.
    Ranges want = {{0, 100}};
    for (auto r : consecutive(101, 1000)) want.push_back(r);
    EXPECT_EQ(delivered(), want);
    expect_same_logs(rec.all(), chain.logs(0, 1000));
}

namespace {

// One faulty answer together with the traces it must leave: the status of the cycle and one ERR
// line, identified by its function and its message. The reply takes the chain as a parameter
// because the tables live outside any fixture and their lambdas have nothing to capture.
struct Fault {
    const char *name;
    std::function<Reply(const Chain &, const RpcRequest &)> reply;  // for the range at block 0
    qev_status_t status;
    const char *func;     // function of the telling ERR line
    std::string message;  // that line's message, or its start when `prefix`
    // Set where the end of the message varies, such as an error text from libcurl or a size.
    bool prefix;
    uint64_t response_max = qev::kUpstreamLimits.response_max;
    bool shrinks = false;  // the fault lowers the range size of the requests that follow
};

// A valid answer without logs that is exactly len bytes long. The opening takes 19 bytes and the
// closing brace one, and spaces, which JSON allows there, fill the rest: 4076 of them for 4096.
// len must be at least 20, or the unsigned subtraction wraps.
std::string padded_answer(size_t len) {
    std::string s = "{\"id\":1,\"result\":[]";
    s += std::string(len - s.size() - 1, ' ');
    return s + "}";
}

// These faults show at different depths: in the HTTP code, in the JSON text, in an RPC error, in
// the fields of a log, and in the transfer itself. Expected messages quote blocks 0 to 128 because
// check_fault sets a height of 300, which makes the first range a full one.
const Fault kFaults[] = {
    {"HTTP 500", [](const Chain &, const RpcRequest &) { return Reply::code(500, "{}"); }, QEV_ERR_NODE, "req_process",
     "server responded with code 500\n", false},
    {"HTTP 204", [](const Chain &, const RpcRequest &) { return Reply::code(204); }, QEV_ERR_NODE, "req_process",
     "server responded with code 204\n", false},
    {"not JSON", [](const Chain &, const RpcRequest &) { return Reply::json("<html>busy</html>"); }, QEV_ERR_NODE,
     "req_parse", "couldn't parse requset, error: <html>busy</html>, req: <html>busy</html>\n", false},
    {"RPC error object",
     [](const Chain &, const RpcRequest &r) {
         return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) +
                            ",\"error\":{\"code\":-32000,\"message\":\"header not found\"}}");
     },
     QEV_ERR_NODE, "req_parse", "RPC error: [message] header not found, [code] -32000\n", false},
    {"RPC error string",
     [](const Chain &, const RpcRequest &) { return Reply::json("{\"id\":1,\"error\":\"rate limited\"}"); },
     QEV_ERR_NODE, "req_parse", "RPC error: rate limited\n", false},
    {"log with a short address",
     [](const Chain &c, const RpcRequest &r) {
         std::string a = c.answer(r.id, r.from, r.to);
         // The searched text is 13 characters long, so the position is that of the first digit
         // after 0x. Erasing two digits leaves an address one byte short.
         size_t at = a.find("\"address\":\"0x") + 13;
         return Reply::json(a.erase(at, 2));
     },
     QEV_ERR_NODE, "req_parse", "logs item, address is too short\n", false},
    {"the same log twice",
     [](const Chain &, const RpcRequest &) {
         // Block 5 lies inside the requested range and the log is well formed, so the repeated
         // logIndex is the only thing to object to.
         const std::string l = log_json(make_log(5, 1), 1, 3);
         return Reply::json("{\"id\":1,\"result\":[" + l + "," + l + "]}");
     },
     QEV_ERR_NODE, "req_parse", "logs item, logIndex 0x3 repeats in block 5\n", false},
    {"decimal block number",
     [](const Chain &c, const RpcRequest &r) {
         std::string a = c.answer(r.id, r.from, r.to);
         // The offset of 15 lands on the 0 of the 0x prefix. Erasing that one character leaves a
         // value that begins with a bare x, while the rest of the answer stays intact.
         size_t at = a.find("\"blockNumber\":\"0x") + 15;
         return Reply::json(a.erase(at, 1));
     },
     QEV_ERR_NODE, "req_parse", "logs item, block_number \"", true},
    {"log beyond the requested range",
     [](const Chain &, const RpcRequest &) {
         // Block 1000000 is 0xf4240, the form in which the expected message quotes it.
         qev_log_t l = make_log(1000000, 1);
         return Reply::json("{\"id\":1,\"result\":[" + log_json(l, 0, 0) + "]}");
     },
     QEV_ERR_NODE, "req_parse", "logs item, block_number 0xf4240 is outside the requested blocks 0 to 128\n", false},
    {"connection reset", [](const Chain &, const RpcRequest &) { return Reply::reset(); }, QEV_ERR_CURL, "req_process",
     "curl_perform failed: ", true},
    {"body over the bound", [](const Chain &, const RpcRequest &) { return Reply::json(padded_answer(8192)); },
     QEV_ERR_CURL, "req_onsend", "too big response, size: ", true, 4096, true},
};

// Found out by the stall bound; libcurl averages the transfer rate over a
// few seconds, so this takes several seconds and stands alone.
const Fault kSilentNode = {"node that never answers",
                           [](const Chain &, const RpcRequest &) { return Reply::hang(); },
                           QEV_ERR_CURL,
                           "req_process",
                           std::string("curl_perform failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n",
                           false};

}  // namespace

// Works in two halves on one upstream. The first cycle meets the fault and must report it, deliver
// nothing and leave next at 0. The second runs against a healthy node and must deliver the whole
// chain. Being a void method, it can use ASSERT, which leaves only this method, so the loop over
// the table goes on to the next fault.
void NodeFixture::check_fault(const Fault &f) {
    {
        SCOPED_TRACE(f.name);
        qev_upstream_free(u);
        rec.calls.clear();
        rec.ranges.clear();
        SetUp();
        // Transfers stall out after a second; the body bound is lowered only
        // where a case needs it (healthy ranges are larger).
        qev::upstream_set_limits({qev::kUpstreamLimits.connect_timeout_s, 1, f.response_max});
        // Only the range at block 0 gets the fault. The other ranges are answered properly, so
        // good answers can be waiting behind the refused one.
        node.set_handler([&](const RpcRequest &r) { return r.from == 0 ? f.reply(chain, r) : chain.reply(r); });
        qev_upstream_set_height(u, 300);
        size_t before = node.requests_from(0);
        // The size the second cycle is expected to use: the usual 129, unless the fault below is
        // seen to lower it.
        uint64_t range_after = 129;
        {
            LiveCapture cap;
            EXPECT_EQ(poll_cycle(u), f.status);
            cap.stop();
            std::vector<std::string> lines = cap.lines();
            // The start line, at least one error line and the end line.
            ASSERT_GE(lines.size(), 3u) << cap.text();
            EXPECT_EQ(parse_line(lines.front()).message, "start new poll from 0\n");
            EXPECT_EQ(parse_line(lines.back()).message, "end poll\n");
            bool told = false;
            // The telling line may stand among others, so the whole output is searched instead of
            // a fixed position.
            for (const std::string &l : lines) {
                DiagLine d = parse_line(l);
                if (d.kind == "ERR" && d.func == f.func &&
                    (f.prefix ? d.message.rfind(f.message, 0) == 0 : d.message == f.message))
                    told = true;
            }
            EXPECT_TRUE(told) << cap.text();
            // An answer too large for the body bound halves the range (of
            // whichever request met the bound first: with this bound every
            // range of the chain does); nothing else changes the shape of
            // requests.
            EXPECT_EQ(cap.occurrences("range size "), f.shrinks ? 1u : 0u) << cap.text();
            const std::string text = cap.text();
            const size_t at = text.find("range size 129 -> ");
            // Without the npos check the offset below would wrap around and read from an unrelated
            // place in the text.
            if (f.shrinks && at != std::string::npos) {
                // The text searched for is 18 characters long, so the number read is the new size.
                // It depends on which answer is refused first: a full range gives 129 / 2 = 64,
                // the short last one, 258 to 300, gives 43 / 2 = 21. Those are the two bounds
                // checked below.
                range_after = std::strtoull(text.c_str() + at + 18, nullptr, 10);
                EXPECT_LE(range_after, 64u);
                EXPECT_GE(range_after, 21u);
            }
            EXPECT_EQ(cap.occurrences("requests in flight "), 0u) << cap.text();
        }
        // Nothing passes the refused range at the head of the ring, and no
        // slot outlives the cycle.
        EXPECT_EQ(rec.call_count(), 0u);
        // next moves only with a delivery, which is why the following cycle begins at block 0
        // again.
        EXPECT_EQ(u->next.load(), 0u);
        expect_slots_released(u);

        // The ordinary limits come back before the healthy cycle, since under a lowered body bound
        // its answers would be refused as well.
        qev::upstream_set_limits(qev::kUpstreamLimits);
        node.set_handler([&](const RpcRequest &r) { return chain.reply(r); });
        LiveCapture cap;
        EXPECT_EQ(poll_cycle(u), QEV_OK);
        // The failed cycle accounts for one request from block 0, so more than one above the
        // earlier count means that the second cycle asked again.
        EXPECT_GT(node.requests_from(0), before + 1) << "the refused range is requested again";
        // A lowered range size outlasts the cycle that lowered it. With 64 the ranges are 0 to 63,
        // 64 to 127, 128 to 191, 192 to 255 and 256 to 300.
        EXPECT_EQ(delivered(), consecutive(0, 300, range_after));
        expect_same_logs(rec.all(), chain.logs(0, 300));
    }
}

TEST_F(PollCycle, FaultyAnswerFailsTheCycleAndItsRangeIsAskedAgain) {
    for (const Fault &f : kFaults) check_fault(f);
}

TEST_F(PollCycle, SilentNodeFailsTheCycleAndItsRangeIsAskedAgain) { check_fault(kSilentNode); }

TEST_F(PollCycle, RangeTheCallbackRefusedIsAskedAgain) {
    qev_upstream_set_height(u, 300);
    rec.refuse = QEV_ERR_IO;
    {
        LiveCapture cap;
        // The status the callback returned comes back as the result of the cycle, unchanged.
        EXPECT_EQ(poll_cycle(u), QEV_ERR_IO);
        cap.stop();
        EXPECT_EQ(parse_line(cap.lines().back()).message, "end poll\n");
    }
    EXPECT_EQ(u->next.load(), 0u);
    expect_slots_released(u);
    rec.refuse = QEV_OK;
    LiveCapture cap;
    EXPECT_EQ(poll_cycle(u), QEV_OK);
    cap.stop();  // every line written is read
    EXPECT_EQ(cap.occurrences("start new poll from 0\n"), 1u);
    // The recorder is not emptied between the two cycles, so this also shows that the refused call
    // left no range behind in it.
    EXPECT_EQ(delivered(), consecutive(0, 300));
    expect_same_logs(rec.all(), chain.logs(0, 300));
}

TEST_F(PollCycle, BodyBoundCountsTheBodyAndItsTerminator) {
    EXPECT_EQ(qev::kUpstreamLimits.response_max, 0x20000000u);
    const uint64_t bound = 4096;
    struct Case {
        size_t len;
        qev_status_t status;
    };
    // The terminator takes one byte of the bound: a body of 4095 bytes needs 4096 and just fits,
    // one of 4096 bytes needs 4097 and is refused.
    for (Case c : {Case{bound - 1, QEV_OK}, Case{bound, QEV_ERR_CURL}}) {
        SCOPED_TRACE(c.len);
        qev_upstream_free(u);
        SetUp();
        qev::upstream_set_limits({qev::kUpstreamLimits.connect_timeout_s, qev::kUpstreamLimits.stall_time_s, bound});
        node.set_handler([&](const RpcRequest &) { return Reply::json(padded_answer(c.len)); });
        // Blocks 0 to 10 make a single range, hence a single request and at most one line about
        // the size.
        qev_upstream_set_height(u, 10);
        LiveCapture cap;
        EXPECT_EQ(poll_cycle(u), c.status);
        cap.stop();  // every line written is read
        EXPECT_EQ(cap.occurrences("too big response"), c.status == QEV_OK ? 0u : 1u);
    }
}

TEST_F(PollCycle, LargeAnswerIsReadAsItArrivesWithoutItsText) {
    // The first range's answer is 9 MiB of JSON: the slot counts its bytes
    // and keeps only the records (a parser, no buffer of the text).
    node.set_handler(
        [&](const RpcRequest &r) { return r.from == 0 ? Reply::json(padded_answer(9u << 20)) : chain.reply(r); });
    qev_upstream_set_height(u, 300);
    ASSERT_EQ(poll_cycle(u), QEV_OK);
    int large = 0;
    // The slots still hold the details of their last request after the cycle, so they can be
    // examined here. The slot is looked up by its range, so the test does not depend on where in
    // the ring it was placed.
    for (int i = 0; i < 32; i++) {
        const Request *r = qev::upstream_slot(u, i);
        EXPECT_NE(r->answer, nullptr);
        if (r->from_block == 0 && r->to_block == 128) {
            large++;
            EXPECT_EQ(r->response_len, uint64_t{9u << 20});
            EXPECT_EQ(r->logs.len, 0u);
        }
    }
    // Without this count the checks inside the loop would pass unnoticed if no slot matched.
    EXPECT_EQ(large, 1);
    // The large answer lists no logs, so the recorder holds only those from block 129 on.
    expect_same_logs(rec.all(), chain.logs(129, 300));
}

TEST_F(PollCycle, StopEndsACycleThatWaitsOnTheNode) {
    node.set_handler([](const RpcRequest &) { return Reply::hang(); });
    qev_upstream_set_height(u, 1000);
    std::thread stopper([&] {
        // Blocks 0 to 1000 make eight ranges, the last being 903 to 1000, so the stop comes when
        // all of them are waiting. It is set even if the wait runs out, so the cycle is told to
        // end in either case.
        wait_until([&] { return node.requests().size() >= 8; }, 10s);
        u->stop = true;
    });
    LiveCapture cap;
    // Being stopped is not a failure, so the cycle returns QEV_OK although no answer came. EXPECT
    // matters here: an ASSERT that returned before the join would destroy a joinable thread, which
    // terminates the program.
    EXPECT_EQ(poll_cycle(u), QEV_OK);
    stopper.join();
    cap.stop();
    EXPECT_EQ(parse_line(cap.lines().back()).message, "end poll\n");
    EXPECT_EQ(rec.call_count(), 0u);
    expect_slots_released(u);
}

// ---------------------------------------------------------------------------
// The thread

TEST_F(FetcherThread, WaitsForAHeightCatchesUpAndIdles) {
    // Idle waits of 50 ms instead of a second: one line each.
    qev::FetcherWaits waits = qev::kFetcherWaits;
    waits.idle_ms = 50;
    // Setting the URL is what starts the thread, so the waits are changed before that.
    qev::fetcher_set_waits(u, waits);
    LiveCapture cap;
    ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
    // Seeing the line twice shows that the thread came round again without a height, and the next
    // check that it asked the node for nothing meanwhile.
    ASSERT_TRUE(cap.wait_for("wait height and URL...\n", 10s, 2)) << "one line a wait";
    EXPECT_EQ(node.requests().size(), 0u);
    qev_upstream_set_height(u, 300);
    ASSERT_TRUE(cap.wait_for("nothing to download, height: 300, last: 300\n", 10s));
    qev_upstream_set_height(u, 301);
    ASSERT_TRUE(cap.wait_for("nothing to download, height: 301, last: 301\n", 10s));
    // The free ends the thread, so the capture is stopped after it to include the exit line, and
    // the recorder is read below with no thread left to write to it.
    qev_upstream_free(u);
    u = nullptr;
    cap.stop();

    EXPECT_EQ(delivered(), (Ranges{{0, 128}, {129, 257}, {258, 300}, {301, 301}}));
    expect_same_logs(rec.all(), chain.logs(0, 301));
    // The thread's own lines, in order (poll lines in between).
    std::vector<std::string> mine;
    for (const std::string &l : cap.lines()) {
        DiagLine d = parse_line(l);
        ASSERT_TRUE(d.ok) << l;
        // How many idle lines appear depends on timing, so a run of equal ones counts as one.
        // Lines that name another height differ in their text and are kept.
        if (d.message.rfind("wait height", 0) == 0 && !mine.empty() && mine.back() == d.message) continue;
        if (d.message.rfind("nothing to download", 0) == 0 && !mine.empty() && mine.back() == d.message) continue;
        mine.push_back(d.message);
    }
    const std::vector<std::string> want = {"start fetcher thread\n",
                                           "wait height and URL...\n",
                                           "start new poll from 0\n",
                                           "end poll\n",
                                           "nothing to download, height: 300, last: 300\n",
                                           "start new poll from 301\n",
                                           "end poll\n",
                                           "nothing to download, height: 301, last: 301\n",
                                           "exit fetcher thread\n"};
    EXPECT_EQ(mine, want);
}

TEST_F(FetcherThread, LoweredHeightNeitherRefetchesNorStalls) {
    // The answers are held back so that the height can be lowered while all three ranges are still
    // under way.
    node.set_handler([&](const RpcRequest &r) { return chain.reply(r, 300); });
    qev_upstream_set_height(u, 300);
    LiveCapture cap;
    ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
    ASSERT_TRUE(wait_until([&] { return node.requests().size() == 3; }, 10s));
    // Below the ranges under way, above what was delivered.
    qev_upstream_set_height(u, 100);
    auto state = [&] {
        qev_fetcher_state_t s;
        qev_upstream_state(u, &s);
        return s;
    };
    // The ranges already asked for are still delivered to their end at block 300, although the
    // height is now 100.
    ASSERT_TRUE(wait_until([&] { return state().next == 301; }, 10s));
    // Caught up means that next lies past the height, not that it equals the height plus one: here
    // next is 301 and the height 100.
    EXPECT_TRUE(state().caught_up);
    ASSERT_TRUE(cap.wait_for("nothing to download, height: 100, last: 300\n", 10s));
    qev_upstream_set_height(u, 400);
    ASSERT_TRUE(wait_until([&] { return state().next == 401 && state().caught_up; }, 10s));
    cap.stop();
    // The cycle after the raise resumes at 301, not at 101, so blocks delivered above the lowered
    // height are not fetched a second time.
    EXPECT_EQ(cap.occurrences("start new poll from 301\n"), 1u);
    EXPECT_EQ(delivered(), (Ranges{{0, 128}, {129, 257}, {258, 300}, {301, 400}}));
    expect_same_logs(rec.all(), chain.logs(0, 400));
}

TEST_F(FetcherThread, FreeCutsWaitsShort) {
    // During the back-off after a failed cycle, and during a transfer the
    // node never answers, the free returns without waiting the timers out.
    struct Case {
        const char *name;
        std::function<Reply(const RpcRequest &)> script;
        // Text whose appearance shows that the thread has reached the stage in which the free is
        // to interrupt it.
        const char *wait;
    };
    // The back-off and the stall bound of a transfer are set to an hour: a
    // free that returns at all cut them short.
    const Case cases[] = {
        {"back-off", [](const RpcRequest &) { return Reply::code(500); }, "failed perform upstream pool: "},
        {"transfer", [](const RpcRequest &) { return Reply::hang(); }, "start new poll from 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qev_upstream_free(u);
        SetUp();
        qev::FetcherWaits waits = qev::kFetcherWaits;
        waits.back_off_ms = 3600 * 1000;
        qev::fetcher_set_waits(u, waits);
        qev::upstream_set_limits({qev::kUpstreamLimits.connect_timeout_s, 3600, qev::kUpstreamLimits.response_max});
        node.set_handler(c.script);
        // The height is set before the URL starts the thread, so its first cycle already has
        // blocks to ask for.
        qev_upstream_set_height(u, 100);
        LiveCapture cap;
        ASSERT_EQ(qev_upstream_set_url(u, node.url().c_str()), QEV_OK);
        ASSERT_TRUE(cap.wait_for(c.wait, 10s));
        // The line that announces a poll is written before any request goes out, so the transfer
        // case also waits until the node has received one.
        ASSERT_TRUE(wait_until([&] { return node.requests().size() >= 1; }, 10s));
        auto t0 = std::chrono::steady_clock::now();
        qev_upstream_free(u);
        u = nullptr;
        auto took = std::chrono::steady_clock::now() - t0;
        // The limit is wide enough for a slow machine and still cannot be mistaken for a timer of
        // an hour running out.
        EXPECT_LT(took, 10min) << "far below the hour it would wait";
        cap.stop();
        // The exit line is already there once the free has returned, so the free waits for the
        // thread to finish.
        EXPECT_EQ(parse_line(cap.lines().back()).message, "exit fetcher thread\n");
        // The wait above matched only the start of this line. Here the whole message is checked,
        // including the text for the status of the failed cycle.
        if (std::string(c.name) == "back-off") {
            EXPECT_NE(cap.text().find("failed perform upstream pool: error when querying the node for logs\n"),
                      std::string::npos);
        }
    }
    SetUp();  // for TearDown
}
