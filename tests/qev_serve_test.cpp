// qev serve, run as a child process against a chain on anvil and queried
// over HTTP on 127.0.0.1 the way clients do: every filter shape of
// eth_getLogs counted beside anvil's own eth_getLogs, the REST count and the
// --server mode of count and stats, every refusal with its JSON-RPC code and
// the field it names, batches and notifications, each limit, the health and
// metrics pages, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <cinttypes>

#include "anvil.hpp"
#include "http_node.hpp"
#include "logsvandrel.h"
#include "processes.hpp"
#include "qev_cli_test_util.hpp"
#include "raw_connection.hpp"
#include "serve_process.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace qevtest {
namespace {

using JsonPtr = Json;

// The text carries no quotes: JSON filters wrap it with in_quotes, while REST queries and
// command-line arguments take it bare.
std::string topic(uint64_t v) { return "0x" + word_hex(v); }
std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

// Nodes found with json_get point into the tree this returns, so the JsonPtr must be kept in a
// variable for as long as such a node is read.
JsonPtr parse(const std::string &text) { return parse_json(text); }

// A chain on anvil with two emitting contracts, a dominant event, a tail of
// rare ones and account-like topics, runs of empty blocks, and one qev serve
// that has indexed all of it.
class QevServe : public ::testing::Test {
protected:
    // Runs once for the whole suite, and what it learns is left in the static members for SetUp to
    // judge before each test. If anvil does not start it returns with contracts_ empty and serve_
    // null, which is why SetUp asserts on anvil_ before it touches serve_.
    static void SetUpTestSuite() {
        tmp_ = new TempDir();
        anvil_ = new Anvil(2);
        if (!anvil_->ok()) return;
        contracts_ = anvil_->emitters();
        // The seed and sizes are fixed here, and the tests lean on what they yield: SetUp wants
        // more than 300 logs, and several limits further down (5, 10 and 20) must fall below the
        // total count to give a partial answer.
        if (!emit_mixed_chain(*anvil_, {.seed = 777,
                                        .transactions = 150,
                                        .min_records = 1,
                                        .record_span = 10,
                                        .mine_one_in = 8,
                                        .longest_gap = 20}))
            return;
        // Read after the last transaction, because the tests take height_ for the newest block. A
        // test that mined another block on the shared anvil would break the comparisons made after
        // it.
        height_ = anvil_->height();
        serve_ = new Serve(tmp_->file("store"), anvil_->url(), tmp_->path());
        // indexed_ stays false when the server did not start, so SetUp fails there with the
        // server's error text instead of letting each test run against an incomplete store.
        if (serve_->ok()) indexed_ = serve_->wait_indexed(height_);
    }
    static void TearDownTestSuite() {
        // The server goes first: it follows anvil_ and keeps its store under tmp_, so both have to
        // outlive it. Deleting a null pointer does nothing, which covers a setup that stopped
        // early.
        delete serve_;
        delete anvil_;
        delete tmp_;
    }
    // Runs before each test of the fixture. A failed ASSERT here ends the test before its body
    // starts, so the bodies use the static members without checking them again.
    void SetUp() override {
        QEV_SKIP_WITHOUT_ANVIL();
        ASSERT_TRUE(anvil_->ok()) << anvil_->failure();
        ASSERT_EQ(contracts_.size(), 2u);
        ASSERT_FALSE(contracts_[1].empty());
        ASSERT_TRUE(serve_->ok()) << serve_->err();
        ASSERT_TRUE(indexed_) << serve_->err();
        // Guards against hollow agreement: on a nearly empty chain a server that counted nothing
        // would match the node for most filters, and the tests with a limit would never reach it.
        ASSERT_GT(node_count("{\"fromBlock\":\"earliest\"}"), 300) << "the contracts emitted too few logs";
    }

    // anvil's eth_getLogs for a filter object: the number of logs, or -1.
    static long node_count(const std::string &filter) {
        // anvil_->call hands back the result itself, whereas serve_->call hands back the whole
        // JSON-RPC answer, from which the tests pick "result" or "error". A failed call and a
        // result that is not an array both give -1; cast to uint64_t that is 2^64 - 1, far above
        // any count of this chain.
        auto logs = anvil_->call("eth_getLogs", "[" + filter + "]");
        return logs && json_is_array(logs.get()) ? json_size(logs.get()) : -1;
    }
    // Returns the address with its JSON quotes. Where the bare text is needed, in a query string
    // or a command line, the tests read contracts_ directly.
    static std::string address(int i) { return in_quotes(contracts_[static_cast<size_t>(i)]); }

    // One chain and one server serve all tests of this fixture, so a test must leave both as it
    // found them. Tests that need other options, or stop the server, start a Serve of their own on
    // a separate directory.
    static TempDir *tmp_;
    static Anvil *anvil_;
    static Serve *serve_;
    static std::vector<std::string> contracts_;
    static uint64_t height_;
    static bool indexed_;
};
TempDir *QevServe::tmp_ = nullptr;
Anvil *QevServe::anvil_ = nullptr;
Serve *QevServe::serve_ = nullptr;
std::vector<std::string> QevServe::contracts_;
uint64_t QevServe::height_ = 0;
bool QevServe::indexed_ = false;

// The filter objects of the comparison with the node, as clients write them.
std::vector<std::string> filter_shapes(const std::vector<std::string> &a) {
    // Upper-cases an address from index 2 on, so the "0x" prefix keeps its small x. The cast to
    // unsigned char is needed because std::toupper is undefined for negative values.
    auto upper = [](std::string s) {
        for (size_t i = 2; i < s.size(); i++) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        return s;
    };
    // e0 and e3 are used in the first topic position, like the Transfer topic, and w1 to w4 in the
    // positions after it.
    const std::string t = in_quotes(kTransfer), e0 = in_quotes(topic(0xe000)), e3 = in_quotes(topic(0xe003));
    const std::string w1 = in_quotes(topic(1)), w2 = in_quotes(topic(2)), w3 = in_quotes(topic(3)),
                      w4 = in_quotes(topic(4));
    // The elements of `a` arrive in quotes, so substr(1, 42) takes out the bare address, "0x" plus
    // 40 digits, before it is upper-cased and quoted again. In a topics array null accepts
    // anything, an inner array lists alternatives, and positions combine with "and":
    // [[t,e0],null,[w2,w3]] wants t or e0 first and w2 or w3 third. Ranges include both ends, so
    // 0x10 to 0x40 is 49 blocks and 0x5 to 0x5 is one.
    return {
        R"({"fromBlock":"earliest","toBlock":"latest"})",
        R"({"fromBlock":"0x0"})",
        R"({})",
        R"({"fromBlock":"0x0","toBlock":"finalized"})",
        R"({"fromBlock":"0x0","toBlock":"safe"})",
        R"({"fromBlock":"0x10","toBlock":"0x40"})",
        R"({"fromBlock":"0x5","toBlock":"0x5"})",
        R"({"fromBlock":"0x0","address":)" + a[0] + "}",
        R"({"fromBlock":"0x0","address":)" + in_quotes(upper(a[1].substr(1, 42))) + "}",
        R"({"fromBlock":"0x0","address":[)" + a[0] + "," + a[1] + "]}",
        R"({"fromBlock":"0x0","address":[]})",
        R"({"fromBlock":"0x0","address":null,"topics":null})",
        R"({"fromBlock":"0x0","topics":[]})",
        R"({"fromBlock":"0x0","topics":[)" + t + "]}",
        R"({"fromBlock":"0x0","topics":[null,)" + w1 + "]}",
        R"({"fromBlock":"0x0","topics":[null,null,null,)" + w4 + "]}",
        R"({"fromBlock":"0x0","topics":[[)" + t + "," + e0 + "],null,[" + w2 + "," + w3 + "]]}",
        R"({"fromBlock":"0x0","topics":[[)" + e0 + "," + e3 + "]]}",
        R"({"fromBlock":"0x0","topics":[)" + t + "," + w1 + "," + w2 + "," + w3 + "]}",
        R"({"fromBlock":"0x20","toBlock":"0x90","address":)" + a[1] + R"(,"topics":[)" + t + ",[" + w1 + "," + w4 +
            "]]}",
        R"({"fromBlock":"0x0","address":[)" + a[0] + R"(],"topics":[null,null,)" + w2 + "]}",
        R"({"fromBlock":"0x0","topics":[)" + in_quotes(topic(0xbeef)) + "]}",
    };
}

// The expected numbers are never written down: each shape is sent to the node and to the server,
// and the two must agree. That also settles the defaults, since {} with no bounds must mean to the
// server what it means to the node.
TEST_F(QevServe, EveryFilterShapeCountsWhatTheNodeReturns) {
    std::vector<std::string> shapes = filter_shapes({address(0), address(1)});
    std::string batch;
    for (size_t i = 0; i < shapes.size(); i++) {
        SCOPED_TRACE(shapes[i]);
        const long expected = node_count(shapes[i]);
        // Stops on -1 before the cast below: a filter the node itself refuses is a mistake in the
        // shape, not a difference between the two counts.
        ASSERT_GE(expected, 0);
        JsonPtr answer = serve_->call("qev_countLogs", "[" + shapes[i] + "]");
        const JsonNode *result = json_get(answer.get(), "result");
        ASSERT_TRUE(json_is_object(result)) << json_print(answer.get());
        EXPECT_EQ(hex_value(json_get(result, "count")), static_cast<uint64_t>(expected));
        EXPECT_TRUE(json_is_false(json_get(result, "partial")));
        // At most, not equal: the finalized and safe tags and the explicit ranges may end below
        // the newest block.
        EXPECT_LE(hex_value(json_get(result, "toBlock")), height_);
        // The index of the shape serves as the call's id, so an answer of the batch can be traced
        // back to its filter. The comma is left out before the first call only.
        batch += std::string(batch.empty() ? "" : ",") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"qev_countLogs","params":[)" + shapes[i] + "]}";
    }
    // The same calls as one batch: one answer per call, found by id.
    JsonPtr answers = parse(serve_->post("[" + batch + "]").body);
    ASSERT_TRUE(json_is_array(answers.get()));
    ASSERT_EQ(static_cast<size_t>(json_size(answers.get())), shapes.size());
    for (const JsonNode &answer : json_items(answers.get())) {
        // JSON-RPC lets a server answer a batch in any order, so the shape is looked up by id and
        // not by position. The bound is asserted before the id is used as an index.
        const size_t id = static_cast<size_t>(json_double(json_get(&answer, "id")));
        ASSERT_LT(id, shapes.size());
        const JsonNode *result = json_get(&answer, "result");
        EXPECT_EQ(hex_value(json_get(result, "count")), static_cast<uint64_t>(node_count(shapes[id]))) << shapes[id];
    }
}

TEST_F(QevServe, ResultReportsTheRangeCountedAndALimitMakesItPartial) {
    // A range past the newest block is counted up to it, and says so.
    JsonPtr answer = serve_->call("qev_countLogs", R"([{"fromBlock":"0x1","toBlock":"0xffffffffffffffff"}])");
    const JsonNode *result = json_get(answer.get(), "result");
    EXPECT_EQ(hex_value(json_get(result, "fromBlock")), 1u);
    EXPECT_EQ(hex_value(json_get(result, "toBlock")), height_);
    EXPECT_EQ(hex_value(json_get(result, "count")),
              static_cast<uint64_t>(node_count(R"({"fromBlock":"0x1","toBlock":"latest"})")));
    // Wholly past it: nothing counted, no range.
    answer = serve_->call("qev_countLogs", "[{\"fromBlock\":\"0x" + hex_digits(height_ + 1) + "\"}]");
    result = json_get(answer.get(), "result");
    EXPECT_EQ(hex_value(json_get(result, "count")), 0u);
    EXPECT_TRUE(json_is_null(json_get(result, "fromBlock")));
    EXPECT_TRUE(json_is_null(json_get(result, "toBlock")));
    // A limit below the count: partial, above the limit; a hex limit too.
    for (const char *limit : {"10", "\"0xa\""}) {
        answer = serve_->call("qev_countLogs", std::string(R"([{"fromBlock":"earliest","limit":)") + limit + "}]");
        result = json_get(answer.get(), "result");
        EXPECT_TRUE(json_is_true(json_get(result, "partial"))) << limit;
        EXPECT_GT(hex_value(json_get(result, "count")), 10u);
    }
}

long json_count(const JsonNode *answer) {
    // REST answers and the buckets in them hold counts as JSON numbers, while JSON-RPC answers
    // hold hex strings read with hex_value. A count that is missing or no number gives -1.
    const JsonNode *count = json_get(answer, "count");
    return json_is_number(count) ? static_cast<long>(json_double(count)) : -1;
}

// A series over JSON-RPC: each bucket is the node's count of its blocks,
// the last one cut at the newest block, and the buckets add up to the
// count; with a limit it ends in the bucket the count stopped in.
TEST_F(QevServe, SeriesBucketsAreTheNodesCountsOfTheirBlocks) {
    const std::string t = in_quotes(kTransfer);
    struct Shape {
        // `rest` is either empty or starts with a comma, so it can follow both the shape's own
        // range and the range of a single bucket. That is how one bucket is asked of the node with
        // the same address and topics.
        std::string range, rest;  // members of the filter object
    };
    // The second shape starts at 3, so buckets must be laid out from the range's first block and
    // not from multiples of the width, and its end lies past the newest block, so the last bucket
    // has to be cut.
    const Shape shapes[] = {
        {R"("fromBlock":"0x0")", ""},
        {R"("fromBlock":"0x3","toBlock":"0xffffffffffffffff")",
         R"(,"address":)" + address(1) + R"(,"topics":[)" + t + "]"},
    };
    for (const Shape &shape : shapes) {
        // A width may be a number or a hex string: "0x64" is 100.
        for (const char *every : {"13", "\"0x64\""}) {
            SCOPED_TRACE(shape.range + shape.rest + " every " + every);
            JsonPtr answer =
                serve_->call("qev_countLogsSeries", "[{" + shape.range + shape.rest + ",\"every\":" + every + "}]");
            const JsonNode *result = json_get(answer.get(), "result");
            ASSERT_TRUE(json_is_object(result)) << json_print(answer.get());
            const uint64_t width = hex_value(json_get(result, "every"));
            // Besides checking that the width came back as sent, this keeps a zero out of the
            // division below.
            ASSERT_TRUE(width == 13 || width == 100) << json_print(result);
            const JsonNode *buckets = json_get(result, "buckets");
            ASSERT_TRUE(json_is_array(buckets));
            const uint64_t from = hex_value(json_get(result, "fromBlock"));
            // With from 3, width 13 and a newest block of 40 this is 37 / 13 + 1 = 3 buckets: 3 to
            // 15, 16 to 28 and 29 to 40, the last one block short. Buckets without logs are
            // counted too, so a server that left them out would fail here.
            ASSERT_EQ(static_cast<uint64_t>(json_size(buckets)), (height_ - from) / width + 1);
            uint64_t sum = 0;
            for (int i = 0; i < json_size(buckets); i++) {
                const JsonNode *b = json_at(buckets, static_cast<size_t>(i));
                const uint64_t first = hex_value(json_get(b, "fromBlock")), last = hex_value(json_get(b, "toBlock"));
                EXPECT_EQ(first, from + static_cast<uint64_t>(i) * width);
                // std::min cuts only a bucket that would reach past the newest block; for the
                // others it leaves first + width - 1.
                EXPECT_EQ(last, std::min(first + width - 1, height_));
                const std::string filter = R"({"fromBlock":"0x)" + hex_digits(first) + R"(","toBlock":"0x)" +
                                           hex_digits(last) + "\"" + shape.rest + "}";
                EXPECT_EQ(hex_value(json_get(b, "count")), static_cast<uint64_t>(node_count(filter))) << filter;
                sum += hex_value(json_get(b, "count"));
            }
            // Asks for the same range without buckets. Agreement shows that no log fell between
            // two buckets or into both.
            JsonPtr count = serve_->call("qev_countLogs", "[{" + shape.range + shape.rest + "}]");
            EXPECT_EQ(sum, hex_value(json_get(json_get(count.get(), "result"), "count")));
            EXPECT_TRUE(json_is_false(json_get(result, "partial")));
        }
    }
    JsonPtr answer = serve_->call("qev_countLogsSeries", R"([{"fromBlock":"0x0","every":"0x5","limit":20}])");
    const JsonNode *result = json_get(answer.get(), "result");
    EXPECT_TRUE(json_is_true(json_get(result, "partial")));
    const JsonNode *buckets = json_get(result, "buckets");
    // After the loop `before` holds the sum without the last bucket. Buckets of 8, 9 and 6 under a
    // limit of 20 would give before 17 and sum 23: the limit was passed inside the last bucket,
    // and nothing follows it.
    uint64_t sum = 0, before = 0;
    for (int i = 0; i < json_size(buckets); i++) {
        before = sum;
        sum += hex_value(json_get(json_at(buckets, static_cast<size_t>(i)), "count"));
    }
    EXPECT_LE(before, 20u);  // every bucket but the last within the limit
    EXPECT_GT(sum, 20u);
    EXPECT_EQ(sum, hex_value(json_get(result, "count")));
    // The plain count with the same limit must stop at the same number, so the two methods have to
    // step through the logs in the same way and check the limit at the same points.
    JsonPtr count = serve_->call("qev_countLogs", R"([{"fromBlock":"0x0","limit":20}])");
    EXPECT_EQ(sum, hex_value(json_get(json_get(count.get(), "result"), "count")));
}

// GET /v1/series: the buckets as qev count --every --json prints them, each
// the node's count of its blocks; without `every` it is refused by name.
TEST_F(QevServe, RestSeriesBucketsAreTheNodesCountsOfTheirBlocks) {
    struct RestCase {
        // `rest` follows the convention of the JSON-RPC series test: empty, or members with a
        // leading comma that can be put after any range.
        std::string query, rest;  // of GET /v1/series; the same filter's members for eth_getLogs
        uint64_t from, every;
    };
    const std::string a1 = contracts_[1];
    // A query without `from` is expected to start at block 0, whereas a JSON-RPC filter without
    // fromBlock follows the node's own default. Numbers may be decimal or hex, as every=0x64 for
    // 100 shows.
    const RestCase cases[] = {
        {"?every=13", "", 0, 13},
        {"?from=3&address=" + a1 + "&topic0=" + kTransfer + "&every=0x64",
         R"(,"address":")" + a1 + R"(","topics":[")" + kTransfer + "\"]", 3, 100},
    };
    for (const RestCase &c : cases) {
        SCOPED_TRACE(c.query);
        Http h = serve_->get("/v1/series" + c.query);
        ASSERT_EQ(h.status, 200) << h.body;
        JsonPtr answer = parse(h.body);
        const JsonNode *buckets = json_get(answer.get(), "buckets");
        ASSERT_TRUE(json_is_array(buckets)) << h.body;
        ASSERT_EQ(static_cast<uint64_t>(json_size(buckets)), (height_ - c.from) / c.every + 1);
        long sum = 0;
        for (int i = 0; i < json_size(buckets); i++) {
            const JsonNode *b = json_at(buckets, static_cast<size_t>(i));
            // REST buckets name their bounds first and last and give them as plain numbers, which
            // a double holds exactly up to 2^53.
            const uint64_t first = static_cast<uint64_t>(json_double(json_get(b, "first")));
            const uint64_t last = static_cast<uint64_t>(json_double(json_get(b, "last")));
            EXPECT_EQ(first, c.from + static_cast<uint64_t>(i) * c.every);
            EXPECT_EQ(last, std::min(first + c.every - 1, height_));
            const std::string filter = R"({"fromBlock":"0x)" + hex_digits(first) + R"(","toBlock":"0x)" +
                                       hex_digits(last) + "\"" + c.rest + "}";
            EXPECT_EQ(json_count(b), node_count(filter)) << filter;
            sum += json_count(b);
        }
        // The total at the top of the answer is checked against the buckets, which were themselves
        // checked against the node one by one.
        EXPECT_EQ(json_count(answer.get()), sum);
    }
    Http h = serve_->get("/v1/series?from=3");
    EXPECT_EQ(h.status, 400);
    EXPECT_NE(h.body.find("every"), std::string::npos) << h.body;
}

// Buckets of time over JSON-RPC and REST, once the store has every block's
// timestamp (the fetcher fills those of blocks without logs in the
// background): each bucket's blocks are those whose header times lie in it,
// its count the node's over them, and the buckets add up to the count.
TEST_F(QevServe, TimeSeriesBucketsHoldTheBlocksOfTheirHours) {
    // Declared outside the lambda because `result` points into this tree and is read long after
    // the wait. Each round replaces the answer first and then looks up `result` again, so the
    // pointer never refers to an answer that is gone.
    JsonPtr answer;
    const JsonNode *result = nullptr;
    // Until the timestamps are complete the answer holds no result object, so the call is repeated
    // for up to 60 seconds. On a timeout the last answer is printed with the failure.
    ASSERT_TRUE(wait_until(
        [&] {
            answer = serve_->call("qev_countLogsSeries", R"([{"fromBlock":"0x0","every":"1h"}])");
            result = json_get(answer.get(), "result");
            return json_is_object(result);
        },
        std::chrono::seconds(60)))
        << json_print(answer.get());
    EXPECT_EQ(std::string(json_str(json_get(result, "every"))), "1h");
    const JsonNode *buckets = json_get(result, "buckets");
    ASSERT_TRUE(json_is_array(buckets));
    ASSERT_GE(json_size(buckets), 1);
    // Takes the time of a block from the node and not from the server, so the hours below are
    // checked against an independent source. The timestamp is in seconds, as a hex string.
    auto time_of = [&](uint64_t b) {
        auto block = anvil_->call("eth_getBlockByNumber", "[\"0x" + hex_digits(b) + "\",false]");
        return hex_value(json_get(block.get(), "timestamp"));
    };
    // `next` is the block the following bucket has to begin with. It starts at 0, moves to last +
    // 1 each round and must end at height_ + 1, which together prove that the buckets cover the
    // chain without a gap or an overlap.
    uint64_t sum = 0, next = 0;
    for (int i = 0; i < json_size(buckets); i++) {
        const JsonNode *b = json_at(buckets, static_cast<size_t>(i));
        const uint64_t first = hex_value(json_get(b, "fromBlock")), last = hex_value(json_get(b, "toBlock"));
        EXPECT_EQ(first, next);
        next = last + 1;
        // An empty hour is reported with a toBlock one below its fromBlock. After a bucket that
        // ends at block 7 it reads 8 to 7, so `next` stays 8 and the run goes on unbroken. It has
        // no blocks whose times could be checked, so the rest is skipped.
        if (first > last) continue;  // an hour without a block
        const std::string start = json_str(json_get(b, "start"));
        // The form is YYYY-MM-DDTHH:00:00Z, 20 characters long. From position 13 on it must read
        // ":00:00Z", so a bucket begins on a full hour of UTC and not at the time of its first
        // block.
        EXPECT_EQ(start.size(), 20u) << start;
        EXPECT_EQ(start.substr(13), ":00:00Z") << start;
        // The bucket's hour holds its first and last blocks' times, and the
        // blocks around it lie outside.
        const uint64_t hour = time_of(first) / 3600;
        EXPECT_EQ(time_of(last) / 3600, hour);
        // Block 0 has no block before it, and first - 1 would wrap around in unsigned arithmetic.
        // The check at the upper end likewise avoids asking the node for a block beyond the
        // newest.
        if (first > 0) {
            EXPECT_LT(time_of(first - 1) / 3600, hour);
        }
        if (last < height_) {
            EXPECT_GT(time_of(last + 1) / 3600, hour);
        }
        const std::string filter =
            R"({"fromBlock":"0x)" + hex_digits(first) + R"(","toBlock":"0x)" + hex_digits(last) + "\"}";
        EXPECT_EQ(hex_value(json_get(b, "count")), static_cast<uint64_t>(node_count(filter))) << filter;
        sum += hex_value(json_get(b, "count"));
    }
    EXPECT_EQ(next, height_ + 1);
    EXPECT_EQ(sum, hex_value(json_get(result, "count")));
    JsonPtr count = serve_->call("qev_countLogs", R"([{"fromBlock":"0x0"}])");
    EXPECT_EQ(sum, hex_value(json_get(json_get(count.get(), "result"), "count")));

    // Days go through REST with an address filter. Here just the total is compared, since the
    // placing of blocks into time buckets was checked above with hours.
    Http h = serve_->get("/v1/series?every=1d&address=" + contracts_[1]);
    ASSERT_EQ(h.status, 200) << h.body;
    JsonPtr rest = parse(h.body);
    const JsonNode *days = json_get(rest.get(), "buckets");
    ASSERT_TRUE(json_is_array(days)) << h.body;
    long days_sum = 0;
    for (int i = 0; i < json_size(days); i++) days_sum += json_count(json_at(days, static_cast<size_t>(i)));
    EXPECT_EQ(days_sum, node_count(R"({"fromBlock":"0x0","address":)" + address(1) + "}"));
    // A width in time comes back as the text that was sent, not as a number of blocks or seconds.
    EXPECT_EQ(std::string(json_str(json_get(rest.get(), "every"))), "1d");
}

// A new store served from a later block holds the node's logs from there
// on and nothing below; one that holds blocks refuses to start elsewhere.
TEST_F(QevServe, FromStartsANewStoreAtThatBlock) {
    TempDir work;
    // Half the height leaves blocks on both sides, so a server that ignored --from would count
    // more than the node does from this block on.
    const uint64_t from = height_ / 2;
    {
        Serve later(work.file("store"), anvil_->url(), work.path(), {"--from", std::to_string(from)});
        ASSERT_TRUE(later.ok()) << later.err();
        ASSERT_TRUE(later.wait_indexed(height_)) << later.err();
        // "earliest" on this store has to mean its first block. The node is asked from `from`
        // explicitly, because its own earliest is block 0.
        JsonPtr answer = later.call("qev_countLogs", R"([{"fromBlock":"earliest"}])");
        const JsonNode *result = json_get(answer.get(), "result");
        EXPECT_EQ(hex_value(json_get(result, "count")),
                  static_cast<uint64_t>(node_count("{\"fromBlock\":\"0x" + hex_digits(from) + "\"}")));
    }
    // The same directory again, now holding blocks, with a start ten blocks past the newest. The
    // inner scope has ended the first server by then, so the refusal concerns the store's content.
    // It is status 1, a failure, and not the 2 of a usage error, since the options themselves are
    // well formed.
    const Result r = run_qev({"serve", work.file("store"), "--rpc", anvil_->url(), "--listen", "127.0.0.1:0", "--from",
                              std::to_string(height_ + 10)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qev serve: --from " + std::to_string(height_ + 10) + " needs a new store"), std::string::npos)
        << r.err;
}

TEST_F(QevServe, StatusChainIdAndBlockNumberAnswerFromTheStore) {
    JsonPtr answer = serve_->call("eth_blockNumber", "[]");
    EXPECT_EQ(hex_value(json_get(answer.get(), "result")), height_);
    answer = serve_->call("eth_chainId", "[]");
    // The node's result is compared as text, so the server must also match the spelling of the hex
    // number and not just its value.
    JsonPtr node = anvil_->call("eth_chainId", "[]");
    ASSERT_TRUE(json_is_string(node.get())) << anvil_->error();
    EXPECT_STREQ(json_str(json_get(answer.get(), "result")), json_str(node.get()));
    answer = serve_->call("qev_status", "[]");
    const JsonNode *result = json_get(answer.get(), "result");
    EXPECT_EQ(hex_value(json_get(result, "logs")), static_cast<uint64_t>(node_count(R"({"fromBlock":"earliest"})")));
    const JsonNode *fetcher = json_get(result, "fetcher");
    EXPECT_TRUE(json_is_true(json_get(fetcher, "running")));
    EXPECT_TRUE(json_is_true(json_get(fetcher, "caughtUp")));
    // The fetcher names the block it will ask for next, so a store that holds everything up to
    // height_ points one past it.
    EXPECT_EQ(hex_value(json_get(fetcher, "next")), height_ + 1);
}

struct ErrorCase {
    std::string body;
    // The codes are those of JSON-RPC 2.0: -32700 for text that is not JSON, -32600 for an invalid
    // request, -32601 for an unknown method and -32602 for bad parameters.
    int code;
    std::string message;  // part of the error's message
};

TEST_F(QevServe, RefusalsCarryTheirCodeAndNameTheField) {
    // The filter is pasted in as raw text, so a case can hold what a JSON builder would not
    // produce, such as a field given twice or a number too long for 64 bits.
    auto count = [](const std::string &filter) {
        return R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogs","params":[)" + filter + "]}";
    };
    auto series = [](const std::string &filter) {
        return R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogsSeries","params":[)" + filter + "]}";
    };
    const std::string a = contracts_[0];
    // The cases run from the outside in: the JSON text, the members of the request, the method,
    // the number of params, then the fields of the filter. Messages name the exact element,
    // counted from 0, so topics[1][1] is the second alternative of the second position. Field
    // names are matched with their case (fromblock is unknown), a repeated field is refused even
    // with equal values, and 1e3 is refused as a limit although it equals 1000.
    const std::vector<ErrorCase> cases = {
        {R"({"jsonrpc":"2.0","id":1,)", -32700, "not valid JSON"},
        {R"({"jsonrpc":"2.0","id":1,"method":"qev_status"} x)", -32700, "not valid JSON"},
        {"[" + std::string(100, '[') + std::string(100, ']') + "]", -32700,
         "nests arrays and objects more than 64 deep"},
        {R"({"jsonrpc":"2.0","id":1,"method":"qev_status","method":"eth_chainId"})", -32600, "method: given twice"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"qev_status"})", -32600, "id: given twice"},
        {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"qev_status"})", -32600, "jsonrpc: given twice"},
        {R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogs","params":[{}],"params":[]})", -32600,
         "params: given twice"},
        {R"("qev_status")", -32600, "must be an object"},
        {R"({"id":1,"method":"qev_status"})", -32600, "jsonrpc must be \"2.0\""},
        {R"({"jsonrpc":"1.0","id":1,"method":"qev_status"})", -32600, "jsonrpc must be \"2.0\""},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", -32600, "method must be a string"},
        {R"({"jsonrpc":"2.0","id":[1],"method":"qev_status"})", -32600, "id must be"},
        {R"({"jsonrpc":"2.0","id":1,"method":"qev_status","params":"x"})", -32600, "params must be"},
        {R"({"jsonrpc":"2.0","id":1,"method":"eth_getLogs","params":[{}]})", -32601, "'eth_getLogs' not found"},
        {R"({"jsonrpc":"2.0","id":1,"method":"qev_status","params":[1]})", -32602, "takes none"},
        {R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogs","params":[]})", -32602, "params: must be [filter]"},
        {R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogs","params":[{},{}]})", -32602, "params: must be [filter]"},
        {count("7"), -32602, "params[0]: must be a filter object"},
        {count(R"({"blockHash":"0x)" + std::string(64, '1') + "\"}"), -32602, "blockHash: not supported"},
        {count(R"({"fromBlock":12})"), -32602, "fromBlock: must be a hex block number or a tag, not a number"},
        {count(R"({"toBlock":"pending"})"), -32602, "toBlock: 'pending' is not indexed"},
        {count(R"({"toBlock":"0x"})"), -32602, "toBlock: '0x' is not a block"},
        {count(R"({"toBlock":"12"})"), -32602, "toBlock: '12' is not a block"},
        {count(R"({"fromBlock":"0x1ffffffffffffffff"})"), -32602, "fromBlock: '0x1ffffffffffffffff' is beyond 64 bits"},
        {count(R"({"fromBlock":"0x)" + std::string(64, '0') + "g\"}"), -32602, "is not a block"},
        {count(R"({"fromBlock":"0x9","toBlock":"0x2"})"), -32602, "fromBlock: block 9 is above toBlock 2"},
        {count(R"({"address":"0x1234"})"), -32602, "address: '0x1234' is not an address"},
        {count(R"({"address":{"a":1}})"), -32602, "address: must be an address or an array of addresses"},
        {count(R"({"address":[")" + a + R"(",5]})"), -32602, "address[1]: must be an address string, not a number"},
        {count(R"({"address":[")" + a + R"(","0x)" + std::string(40, 'g') + "\"]}"), -32602,
         "address[1]: '0x" + std::string(40, 'g') + "' is not an address"},
        {count(R"({"topics":"0x00"})"), -32602, "topics: must be an array, not a string"},
        {count(R"({"topics":[null,null,null,null,null]})"), -32602, "topics: has 5 positions"},
        {count(R"({"topics":[null,true]})"), -32602, "topics[1]: must be null, a topic or an array of topics"},
        {count(R"({"topics":[[null]]})"), -32602, "topics[0][0]: must be a topic string, not null"},
        {count(R"({"topics":[null,[")" + kTransfer + R"(","0x12"]]})"), -32602, "topics[1][1]: '0x12' is not a topic"},
        {count(R"({"limit":0})"), -32602, "limit: '0' is not a positive number"},
        {count(R"({"limit":-5})"), -32602, "limit: '-5' is not a positive whole number"},
        {count(R"({"limit":1e3})"), -32602, "limit: '1e3' is not a positive whole number"},
        {count(R"({"limit":99999999999999999999999})"), -32602, "is not a positive number up to 2^63 - 1"},
        {count(R"({"limit":[1]})"), -32602, "limit: must be a positive number, not an array"},
        {count(R"({"fromblock":"0x0"})"), -32602, "fromblock: unknown field"},
        {count(R"({"address":null,"address":null})"), -32602, "address: given twice"},
        {count(R"({"every":5})"), -32602, "every: unknown field"},
        {series(R"({})"), -32602, "every: is required"},
        {series(R"({"every":0})"), -32602, "every: '0' is not a positive number of blocks"},
        {series(R"({"every":"1y"})"), -32602, "every: '1y' is not a positive number of blocks, or of hours"},
        {series(R"({"every":"0h"})"), -32602, "every: '0h' is not a positive number of hours, days or weeks"},
        {series(R"({"every":2.5})"), -32602, "every: must be a positive whole number of blocks (or a text such"},
        {series(R"({"every":[1]})"), -32602, "every: must be a positive whole number of blocks (or a text such"},
        {series(R"({"every":1,"limit":0})"), -32602, "limit: '0' is not a positive number"},
        {series(R"({"every":1,"fromBlock":"0x9","toBlock":"0x2"})"), -32602, "fromBlock: block 9 is above toBlock 2"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 200));
        Http h = serve_->post(c.body);
        // A refused call is still a successful HTTP exchange: the status stays 200, for unparsable
        // text too, and the error is in the body.
        EXPECT_EQ(h.status, 200);
        JsonPtr answer = parse(h.body);
        ASSERT_TRUE(answer) << h.body;
        const JsonNode *error = json_get(answer.get(), "error");
        ASSERT_TRUE(json_is_object(error)) << h.body;
        EXPECT_EQ(json_int(json_get(error, "code")), c.code) << h.body;
        EXPECT_NE(std::string(json_str(json_get(error, "message"))).find(c.message), std::string::npos) << h.body;
        EXPECT_TRUE(json_is_object(json_get(answer.get(), "error")));
        // JSON-RPC allows either "result" or "error" in an answer, never both, so a null result
        // beside the error would also be wrong.
        EXPECT_EQ(json_get(answer.get(), "result"), nullptr);
    }
    // The id of a refused call comes back as it was sent.
    JsonPtr answer = parse(serve_->post(R"({"jsonrpc":"2.0","id":"q\u00e9","method":"nope"})").body);
    EXPECT_STREQ(json_str(json_get(answer.get(), "id")), "q\xc3\xa9");
    answer = parse(serve_->post(R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"nope"})").body);
    // This id has 23 digits, more than 64 bits or a double can hold exactly. The check searches
    // the raw body because parsing it here would round the number and hide a lost digit.
    EXPECT_NE(serve_->post(R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"nope"})")
                  .body.find("\"id\":12345678901234567890123,"),
              std::string::npos);
}

TEST_F(QevServe, BatchesAnswerEveryCallButNotifications) {
    // Five entries, of which the second has no id and so is a notification. The fourth has an id
    // that is null, which still makes it a call that gets an answer. The bare 17 is no request at
    // all and gets an error of its own without spoiling its neighbours.
    const std::string body = R"([{"jsonrpc":"2.0","id":"a","method":"eth_blockNumber"},)"
                             R"({"jsonrpc":"2.0","method":"qev_countLogs","params":[{}]},)"
                             R"(17,)"
                             R"({"jsonrpc":"2.0","id":null,"method":"nope"},)"
                             R"({"jsonrpc":"2.0","id":2,"method":"qev_countLogs","params":[{"fromBlock":"0x0"}]}])";
    JsonPtr answers = parse(serve_->post(body).body);
    ASSERT_TRUE(json_is_array(answers.get()));
    ASSERT_EQ(json_size(answers.get()), 4);  // the notification has none
    // The checks go by position and so expect the answers in the order of the calls, with the
    // notification leaving no hole: answer 1 belongs to the 17 and answer 3 to the count.
    EXPECT_STREQ(json_str(json_get(json_at(answers.get(), 0), "id")), "a");
    EXPECT_EQ(json_int(json_get(json_get(json_at(answers.get(), 1), "error"), "code")), -32600);
    EXPECT_EQ(json_int(json_get(json_get(json_at(answers.get(), 2), "error"), "code")), -32601);
    EXPECT_EQ(hex_value(json_get(json_get(json_at(answers.get(), 3), "result"), "count")),
              static_cast<uint64_t>(node_count(R"({"fromBlock":"0x0"})")));

    // Notifications only: no content at all.
    Http h = serve_->post(R"([{"jsonrpc":"2.0","method":"qev_status"},{"jsonrpc":"2.0","method":"eth_chainId"}])");
    EXPECT_EQ(h.status, 204);
    EXPECT_EQ(h.body, "");
    h = serve_->post(R"({"jsonrpc":"2.0","method":"qev_status"})");
    EXPECT_EQ(h.status, 204);
    // An empty batch is one invalid request.
    answers = parse(serve_->post("[]").body);
    // "error" is read from the top level here, so the answer to an empty batch must be a single
    // object and not an array with one element.
    EXPECT_EQ(json_int(json_get(json_get(answers.get(), "error"), "code")), -32600);
}

TEST_F(QevServe, RestCountAndServerModeOfCountAndStats) {
    // Each case spells one question three ways, and the node's count of `filter` is what both the
    // REST query and the command must give. The three have to be kept in step when a case is
    // changed.
    struct RestCase {
        std::string query;              // of GET /v1/count
        std::string filter;             // the same for eth_getLogs
        std::vector<std::string> args;  // the same for qev count
    };
    const std::string a0 = contracts_[0], a1 = contracts_[1];
    // A repeated parameter or option adds an alternative: two topic0 values become an inner array
    // in the filter. Leaving out topic1 while giving topic2 means null at that position. Block
    // numbers may be decimal or hex, so from=16 is 0x10.
    const std::vector<RestCase> cases = {
        {"", R"({"fromBlock":"0x0"})", {}},
        {"?from=16&to=0x40", R"({"fromBlock":"0x10","toBlock":"0x40"})", {"--from", "16", "--to", "0x40"}},
        {"?address=" + a0, R"({"fromBlock":"0x0","address":")" + a0 + "\"}", {"--address", a0}},
        {"?address=" + a0 + "&address=" + a1 + "&topic0=" + kTransfer + "&topic2=" + topic(3),
         R"({"fromBlock":"0x0","address":[")" + a0 + "\",\"" + a1 + R"("],"topics":[")" + kTransfer + "\",null,\"" +
             topic(3) + "\"]}",
         {"--address", a0, "--address", a1, "--topic0", kTransfer, "--topic2", topic(3)}},
        {"?topic0=" + topic(0xe001) + "&topic0=" + topic(0xe002),
         R"({"fromBlock":"0x0","topics":[[")" + topic(0xe001) + "\",\"" + topic(0xe002) + "\"]]}",
         {"--topic0", topic(0xe001), "--topic0", topic(0xe002)}},
    };
    for (const RestCase &c : cases) {
        SCOPED_TRACE(c.query);
        Http h = serve_->get("/v1/count" + c.query);
        ASSERT_EQ(h.status, 200) << h.body;
        JsonPtr answer = parse(h.body);
        const long expected = node_count(c.filter);
        EXPECT_EQ(json_count(answer.get()), expected) << h.body;
        std::vector<std::string> args = {"count", "--server", serve_->url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run_qev(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Without --json the command prints the bare number and a newline and nothing else, which
        // keeps the output usable in scripts.
        EXPECT_EQ(r.out, std::to_string(expected) + "\n");
    }
    // A partial count exits 3, as a local one does.
    Result r = run_qev({"count", "--server", serve_->url(), "--limit", "5", "--json"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("\"partial\":true"), std::string::npos) << r.out;
    // The directory is the server's to write; a local count reads it beside
    // the server, as of what the server has published.
    r = run_qev({"count", tmp_->file("store")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(node_count(R"({"fromBlock":"0x0"})")) + "\n");
    r = run_qev({"stats", "--server", serve_->url(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    JsonPtr stats = parse(r.out);
    EXPECT_EQ(static_cast<long>(json_double(json_get(stats.get(), "logs"))), node_count(R"({"fromBlock":"0x0"})"));
    EXPECT_EQ(json_int(json_get(json_get(stats.get(), "pages"), "blocks")), 1);
    // The same statistics once more as text for people; the page count has to match the one in the
    // JSON form above.
    r = run_qev({"stats", "--server", serve_->url()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("blocks pages:   1\n"), std::string::npos) << r.out;
}

// A second server, read-only, on the store the first one writes: the same
// counts, beside it, with no node and no lock between them.
TEST_F(QevServe, ReadOnlyServesTheStoreAnotherServerWrites) {
    TempDir work;
    // The empty node URL makes this server a reader: it is pointed at the directory that serve_
    // has open, and the status checked at the end reports read_only.
    Serve reader(tmp_->file("store"), "", work.path());
    ASSERT_TRUE(reader.ok()) << reader.err();
    const std::string a0 = contracts_[0];
    for (const std::string &q : {std::string(""), "?address=" + a0, "?topic0=" + kTransfer + "&from=16"}) {
        SCOPED_TRACE(q);
        Http mine = reader.get("/v1/count" + q);
        Http theirs = serve_->get("/v1/count" + q);
        ASSERT_EQ(mine.status, 200) << mine.body;
        EXPECT_EQ(json_count(parse(mine.body).get()), json_count(parse(theirs.body).get())) << mine.body;
    }
    // Compared with the node as well, so that two servers reading the same store cannot merely
    // agree with each other.
    EXPECT_EQ(json_count(parse(reader.get("/v1/count").body).get()), node_count(R"({"fromBlock":"0x0"})"));
    Http health = reader.get("/healthz");
    EXPECT_EQ(health.status, 200) << health.body;
    // No node, no fetcher: the store's state only.
    JsonPtr status = parse(reader.get("/v1/status").body);
    EXPECT_EQ(json_double(json_get(status.get(), "indexed_block")), static_cast<double>(height_));
    // Null and not 0: without a node its height is unknown, and 0 would read as a chain with one
    // block.
    EXPECT_TRUE(json_is_null(json_get(status.get(), "node_height")));
    EXPECT_TRUE(json_is_false(json_get(status.get(), "following")));
    EXPECT_TRUE(json_is_true(json_get(status.get(), "read_only")));
}

TEST_F(QevServe, RestRefusalsNameTheParameter) {
    // The second text is a part of the expected message and must begin with the parameter's name
    // and a colon, because the loop also derives the expected "field" from it. topic4 is refused
    // although its value is a well-formed topic, since a log has at most four topics, 0 to 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"?address=0x12", "address: '0x12' is not an address"},
        {"?topic3=xyz", "topic3: 'xyz' is not a topic"},
        {"?topic4=0x" + std::string(64, '0'), "topic4: unknown parameter"},
        {"?from=abc", "from: 'abc' is not a block number"},
        {"?from=99999999999999999999999", "from: '99999999999999999999999' is not a block number"},
        {"?from=9&to=2", "from: block 9 is above to 2"},
        {"?to=1&to=2", "to: given twice"},
        {"?limit=0", "limit: '0' is not a positive number"},
    };
    for (const auto &[query, message] : cases) {
        SCOPED_TRACE(query);
        Http h = serve_->get("/v1/count" + query);
        // REST reports errors through the HTTP status, with "error" as a plain string, unlike the
        // JSON-RPC side with its status 200 and error object.
        EXPECT_EQ(h.status, 400);
        JsonPtr answer = parse(h.body);
        const JsonNode *error = json_get(answer.get(), "error");
        ASSERT_TRUE(json_is_string(error)) << h.body;
        EXPECT_NE(std::string(json_str(error)).find(message), std::string::npos) << h.body;
        // The parameter at fault, apart from the text, for the page.
        EXPECT_EQ(std::string(json_str(json_get(answer.get(), "field"))), message.substr(0, message.find(':')));
    }
    // The same refusal through qev count --server is a usage error.
    Result r = run_qev({"count", "--server", serve_->url(), "--from", "9", "--to", "2"});
    EXPECT_EQ(r.status, 2);
    Http h = serve_->get("/nothing/here");
    EXPECT_EQ(h.status, 404);
    EXPECT_NE(h.body.find("no such path"), std::string::npos);
}

// The value of header `name` in a block of header lines, or "(none)".
std::string header_of(const std::string &headers, const std::string &name) {
    // The search runs on a lower-case copy, since header names are case-insensitive, but the value
    // is cut from the original. Positions carry over because std::tolower on single chars leaves
    // the length unchanged.
    std::string lower = headers;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The leading newline ties the name to the start of a line, so Content-Type is not found
    // inside another header's name. It also means that a header on the very first line of the
    // block would not be found.
    std::string key = "\n" + name + ":";
    for (char &ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = lower.find(key);
    if (at == std::string::npos) return "(none)";
    // Skips the spaces after the colon; the value then runs up to the carriage return that ends
    // the line.
    const size_t start = headers.find_first_not_of(' ', at + key.size());
    return headers.substr(start, headers.find('\r', start) - start);
}

TEST_F(QevServe, PageFilesAreServedFromTheBinaryWithTheirHeaders) {
    struct Case {
        std::string path;
        std::string type;
        std::string cache;
        std::string holds;  // a text of the file
    };
    // Files with a version in their path may be cached for a year (31536000 seconds is 365 days)
    // without asking again, because a new version gets a new path. The others keep their path when
    // their content changes, so no-cache makes the browser revalidate them with the ETag each
    // time.
    const std::vector<Case> cases = {
        {"/", "text/html; charset=utf-8", "no-cache", "<form id=\"filter\""},
        {"/web/page.js", "text/javascript; charset=utf-8", "no-cache", "/v1/series?"},
        {"/web/page.css", "text/css; charset=utf-8", "no-cache", "#state"},
        {"/web/favicon.svg", "image/svg+xml", "no-cache", "<svg"},
        {"/web/vendor/uplot-1.6.32/uPlot.iife.min.js", "text/javascript; charset=utf-8",
         "public, max-age=31536000, immutable", "var uPlot="},
        {"/web/vendor/uplot-1.6.32/uPlot.min.css", "text/css; charset=utf-8", "public, max-age=31536000, immutable",
         ".uplot"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const Http h = serve_->get(c.path);
        ASSERT_EQ(h.status, 200) << h.body.substr(0, 200);
        EXPECT_NE(h.body.find(c.holds), std::string::npos);
        EXPECT_EQ(header_of(h.headers, "Content-Type"), c.type);
        EXPECT_EQ(header_of(h.headers, "Cache-Control"), c.cache);
        EXPECT_EQ(header_of(h.headers, "X-Content-Type-Options"), "nosniff");
        const std::string policy = header_of(h.headers, "Content-Security-Policy");
        // rfind with position 0 can match only at the very start, so this tests for a prefix. The
        // search for "unsafe" then rules out sources such as 'unsafe-inline' anywhere in the
        // policy.
        EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'self';", 0), 0u) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        const std::string tag = header_of(h.headers, "ETag");
        // Sixteen characters and the two quotes, which belong to the tag and have to be sent back
        // with it. The made-up tag further down has the same shape, so it is turned away for its
        // value and not its form.
        ASSERT_EQ(tag.size(), 18u) << tag;
        // Revalidation: the same tag (also weak, or among others) is a 304
        // without a body; another tag gets the file.
        for (const std::string &asked : {tag, "W/" + tag, "\"x\", " + tag}) {
            const Http same = serve_->get(c.path, {"If-None-Match: " + asked});
            EXPECT_EQ(same.status, 304) << asked;
            EXPECT_TRUE(same.body.empty());
            EXPECT_EQ(header_of(same.headers, "ETag"), tag);
            // A 304 has no body, and a Content-Length of 0 on it could be read as the size of the
            // file itself, so the header is expected to be absent.
            EXPECT_EQ(header_of(same.headers, "Content-Length"), "(none)");
        }
        const Http other = serve_->get(c.path, {"If-None-Match: \"0000000000000000\""});
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.body, h.body);
    }
    // Everything the page loads is among the files built in.
    const std::string page = serve_->get("/").body;
    // Finds each attribute value that begins with a slash. `at` stands on the equals sign, so the
    // link starts at at + 2 and ends before the next quote: src="/web/page.js" gives /web/page.js.
    // The at++ moves past the match, without which the loop would find it again forever.
    for (size_t at = 0; (at = page.find("=\"/", at)) != std::string::npos; at++) {
        const std::string link = page.substr(at + 2, page.find('"', at + 2) - at - 2);
        if (link == "/" || link.rfind("/v1/", 0) == 0) continue;  // the form's action, the answer's link
        SCOPED_TRACE(link);
        EXPECT_EQ(serve_->get(link).status, 200);
    }
    // Nothing but the exact paths is served: no directory, no index name, and no path that leads
    // back to a real file through dots written as %2e.
    for (const char *missing : {"/web/", "/web/nothing.js", "/web/%2e%2e/web/page.js", "/index.html", "/web/vendor"}) {
        SCOPED_TRACE(missing);
        const Http h = serve_->get(missing);
        EXPECT_EQ(h.status, 404);
        EXPECT_NE(h.body.find("no such path"), std::string::npos);
    }
}

TEST_F(QevServe, StatusTellsWhereTheStoreAndTheNodeStand) {
    const Http h = serve_->get("/v1/status");
    ASSERT_EQ(h.status, 200) << h.body;
    EXPECT_EQ(header_of(h.headers, "Content-Type"), "application/json");
    JsonPtr status = parse(h.body);
    ASSERT_TRUE(json_is_object(status.get())) << h.body;
    // Numbers are compared as doubles because that is how the JSON numbers are read; heights and
    // counts of this size are exact in a double.
    EXPECT_EQ(json_double(json_get(status.get(), "indexed_block")), static_cast<double>(height_));
    EXPECT_EQ(json_double(json_get(status.get(), "node_height")), static_cast<double>(height_));
    EXPECT_EQ(json_double(json_get(status.get(), "logs")), static_cast<double>(node_count(R"({"fromBlock":"0x0"})")));
    // One more than the height, because block 0 is counted too.
    EXPECT_EQ(json_double(json_get(status.get(), "blocks")), static_cast<double>(height_ + 1));
    EXPECT_TRUE(json_is_true(json_get(status.get(), "following")));
    EXPECT_TRUE(json_is_true(json_get(status.get(), "caught_up")));
    EXPECT_TRUE(json_is_false(json_get(status.get(), "read_only")));
    EXPECT_EQ(std::string(json_str(json_get(status.get(), "health"))), "ok");
    EXPECT_TRUE(json_is_null(json_get(status.get(), "reason")));
}

TEST_F(QevServe, HealthAndMetricsDescribeTheStoreAndTheRequests) {
    Http h = serve_->get("/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
    // The answers are dropped on purpose. These two requests make sure that the counters for codes
    // 400 and 200 and the query histogram have something to show, whichever tests ran before.
    serve_->get("/v1/count?address=0x12");  // one 400 at least
    serve_->get("/v1/count");               // and one count
    h = serve_->get("/metrics");
    ASSERT_EQ(h.status, 200);
    // Reads one sample from the metrics text. The newline before the name and the space after it
    // keep out the "# TYPE" lines and longer names with the same start. For "\nqev_logs 512" the
    // number begins at at + 8 + 2, past the newline, the name and the space. A missing sample
    // gives -1, which none of the checks below accept.
    auto value = [&](const std::string &name) {
        const size_t at = h.body.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::strtod(h.body.c_str() + at + name.size() + 2, nullptr);
    };
    EXPECT_EQ(value("qev_indexed_block"), static_cast<double>(height_));
    EXPECT_EQ(value("qev_node_height"), static_cast<double>(height_));
    EXPECT_EQ(value("qev_logs"), static_cast<double>(node_count(R"({"fromBlock":"0x0"})")));
    EXPECT_GE(value("qev_fetcher_failed_cycles_total"), 0);
    EXPECT_GT(value("qev_query_duration_seconds_count"), 0);
    // The +Inf bucket takes in all observations, and a Prometheus histogram is not complete
    // without it.
    EXPECT_NE(h.body.find("qev_query_duration_seconds_bucket{le=\"+Inf\"}"), std::string::npos);
    EXPECT_NE(h.body.find("qev_http_requests_total{code=\"200\"}"), std::string::npos);
    EXPECT_NE(h.body.find("qev_http_requests_total{code=\"400\"}"), std::string::npos);
    EXPECT_NE(h.body.find("# TYPE qev_logs_per_second gauge"), std::string::npos);
}

TEST_F(QevServe, EachLimitIsAClearError) {
    // Limits this tight would get in the way of other tests, so they are set on a server of this
    // test's own.
    TempDir work;
    // A second store of the same chain, behind tight limits.
    Serve tight(work.file("store"), anvil_->url(), work.path(),
                {"--max-body", "600", "--max-entries", "3", "--max-batch", "2", "--max-connections", "2", "--timeout",
                 "2", "--max-buckets", "10"});
    ASSERT_TRUE(tight.ok()) << tight.err();

    // With two connection threads a request can meet a 503 while both are still taken, which would
    // hide the limit under test. The requests that check another limit therefore go through
    // when_free.
    Http h = tight.when_free([&] {
        // The padding is 700 spaces inside params, so the call is valid JSON and nothing but its
        // size, over 600 bytes, can be refused.
        return tight.post(R"({"jsonrpc":"2.0","id":1,"method":"qev_status","params":[)" + std::string(700, ' ') + "]}");
    });
    EXPECT_EQ(h.status, 413);
    EXPECT_NE(h.body.find("over the limit of 600 bytes"), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("-32600"), std::string::npos) << h.body;
    // The body is read as it came whatever its type: a call sent as a form
    // (curl's -d without a type) past 8 KiB is answered like any other.
    const std::string form =
        R"({"jsonrpc":"2.0","id":1,"method":"qev_status","params":[)" + std::string(9000, ' ') + "]}";
    // This one goes to the shared server, since 9000 bytes of padding would already fail the
    // 600-byte limit of `tight`. The padding is above 8192 bytes, the 8 KiB meant above.
    Http in_form = http(serve_->url() + "/", &form, "application/x-www-form-urlencoded");
    EXPECT_EQ(in_form.status, 200);
    EXPECT_NE(in_form.body.find("\"result\""), std::string::npos) << in_form.body;

    // Addresses and topics are counted together: two addresses and the first topic make three,
    // which the limit allows, and the second topic is the fourth entry. That is why the message
    // names topics[1].
    const std::string four = R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogs","params":[{"address":[")" +
                             contracts_[0] + "\",\"" + contracts_[1] + R"("],"topics":[")" + kTransfer + "\",\"" +
                             topic(1) + "\"]}]}";
    h = tight.when_free([&] { return tight.post(four); });
    EXPECT_NE(h.body.find("-32602"), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("topics[1]: more than 3 addresses and topics in one filter"), std::string::npos) << h.body;
    // The same sum over two topic positions in REST, two values each, so no single parameter
    // passes the limit by itself.
    h = tight.when_free([&] {
        return tight.get("/v1/count?topic0=" + kTransfer + "&topic0=" + topic(1) + "&topic1=" + topic(2) +
                         "&topic1=" + topic(3));
    });
    EXPECT_EQ(h.status, 400);
    EXPECT_NE(h.body.find("more than 3 addresses and topics"), std::string::npos) << h.body;

    // A series of more buckets than the limit, of the blocks stored.
    ASSERT_TRUE(tight.wait_indexed(height_)) << tight.err();
    // Blocks 0 to 0x13 are 20 blocks, in pairs exactly 10 buckets: the limit itself is still
    // allowed.
    h = tight.when_free([&] {
        return tight.post(R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogsSeries","params":[{"fromBlock":"0x0",)"
                          R"("toBlock":"0x13","every":2}]})");
    });
    EXPECT_NE(h.body.find("\"result\""), std::string::npos) << h.body;  // 10 buckets
    // The range is cut to the newest block before the buckets are counted, so the message speaks
    // of height_ + 1 buckets and not of the 2^32 that were asked for.
    h = tight.when_free([&] {
        return tight.post(R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogsSeries","params":[{"fromBlock":"0x0",)"
                          R"("toBlock":"0xffffffff","every":1}]})");
    });
    EXPECT_NE(h.body.find("-32602"), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("every: the range 0 to " + std::to_string(height_) + " in buckets of 1 blocks is " +
                          std::to_string(height_ + 1) + " buckets, over the limit of 10"),
              std::string::npos)
        << h.body;

    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId"})";
    // Two calls are exactly the limit and pass; the third call below tips it over.
    h = tight.when_free([&] { return tight.post("[" + call + "," + call + "]"); });
    EXPECT_EQ(h.body.find("error"), std::string::npos) << h.body;
    h = tight.when_free([&] { return tight.post("[" + call + "," + call + "," + call + "]"); });
    EXPECT_NE(h.body.find("a batch of 3 calls is over the limit of 2"), std::string::npos) << h.body;

    // Two connections that send nothing take both connection threads; the
    // next one is answered 503 and closed.
    const std::string port_text = tight.url().substr(tight.url().rfind(':') + 1);
    const int port = std::atoi(port_text.c_str());
    // The server drops an idle connection after its 2 s timeout, so a round
    // that a loaded machine makes slower than that opens both anew.
    // Each connection sends nothing and holds a connection thread of the
    // server until the server's read timeout closes it.
    std::unique_ptr<RawConnection> first, second;
    ASSERT_TRUE(wait_until(
        [&] {
            first = std::make_unique<RawConnection>(port);
            second = std::make_unique<RawConnection>(port);
            if (!first->ok() || !second->ok()) return false;
            Http m = tight.get("/metrics");
            // Both the status and the text are checked, so a 503 given for another reason does not
            // end the wait.
            return m.status == 503 &&
                   m.body.find("too many connections: this server serves at most 2 at once") != std::string::npos;
        },
        std::chrono::seconds(30)));
    // A request that never ends is cut off by the time limit, and the
    // threads serve again.
    first->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    EXPECT_TRUE(first->closed(std::chrono::seconds(30)));
    EXPECT_TRUE(second->closed(std::chrono::seconds(30)));
    // Closing the sockets is not enough: a request that succeeds shows that the connection threads
    // have been freed and take work again.
    EXPECT_TRUE(wait_until([&] { return tight.get("/healthz").status == 200; }, std::chrono::seconds(30)));
}

TEST_F(QevServe, TerminationAnswersAndClosesTheStore) {
    TempDir work;
    const std::string dir = work.file("store");
    // A server of its own, since the shared one has to survive this test.
    auto serve = std::make_unique<Serve>(dir, anvil_->url(), work.path(),
                                         std::vector<std::string>{"--access-log", work.file("access")});
    ASSERT_TRUE(serve->ok()) << serve->err();
    ASSERT_TRUE(serve->wait_indexed(height_)) << serve->err();
    EXPECT_EQ(serve->get("/healthz").status, 200);
    serve->process().signal(SIGTERM);
    // SIGTERM counts as a normal stop: the process must end by itself with status 0 within 30
    // seconds and not die from the signal.
    EXPECT_EQ(serve->process().wait(std::chrono::seconds(30)), 0) << serve->err();
    EXPECT_NE(serve->err().find("qev serve: stopped (Terminated)"), std::string::npos) << serve->err();
    // One access line per request.
    const std::string access = read_file(work.file("access"));
    EXPECT_NE(access.find("\"GET /healthz HTTP/1.1\" 200"), std::string::npos) << access;
    EXPECT_NE(access.find("\"POST / HTTP/1.1\" 200"), std::string::npos) << access;
    // The store is closed and whole: a local count opens it and agrees.
    Result r = run_qev({"count", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(node_count(R"({"fromBlock":"0x0"})")) + "\n");
}

// A node whose height cannot be read any more: /healthz says so.
TEST(QevServeHealth, FailingNodeMakesHealthFail) {
    TempDir work;
    // The flag is declared before the node whose handler refers to it, so it is destroyed after
    // it. It is atomic because the test changes it while requests are being answered.
    std::atomic<bool> failing{false};
    // A minimal chain with one block, block 0. The method is recognised by its name in the body,
    // and whatever else is asked gets an empty array: no logs for a log query, and nothing that
    // describes a finalized or safe block.
    HttpNode node([&](const RpcRequest &request) {
        const std::string &body = request.body;
        if (failing.load()) return Reply::code(500, "{}");
        if (body.find("eth_chainId") != std::string::npos)
            return Reply::json(R"({"jsonrpc":"2.0","id":1,"result":"0x7"})");
        if (body.find("eth_blockNumber") != std::string::npos)
            return Reply::json(R"({"jsonrpc":"2.0","id":1,"result":"0x0"})");
        return Reply::json(R"({"jsonrpc":"2.0","id":1,"result":[]})");
    });
    Serve serve(work.file("store"), node.url(), work.path());
    ASSERT_TRUE(serve.ok()) << serve.err();
    EXPECT_EQ(serve.get("/healthz").status, 200);
    // This node reports no finalized block: a count up to it is refused.
    JsonPtr answer = serve.call("qev_countLogs", R"([{"toBlock":"finalized"}])");
    EXPECT_EQ(json_int(json_get(json_get(answer.get(), "error"), "code")), -32602);
    EXPECT_NE(serve.post(R"({"jsonrpc":"2.0","id":1,"method":"qev_countLogs","params":[{"toBlock":"safe"}]})")
                  .body.find("toBlock: the node reports no safe block"),
              std::string::npos);
    failing.store(true);
    // The health page changes only after the server has failed to read the height from the node,
    // so the test polls for the 503 instead of expecting it at once.
    ASSERT_TRUE(wait_until([&] { return serve.get("/healthz").status == 503; }, std::chrono::seconds(30)));
    Http h = serve.get("/healthz");
    EXPECT_NE(h.body.find("\"status\":\"failing\""), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("height could not be read"), std::string::npos) << h.body;
    // Counting goes on from what the store holds.
    EXPECT_EQ(serve.get("/v1/count").status, 200);
}

TEST(QevServeUsage, BadOptionsExitTwo) {
    // In turn: a scheme other than HTTP, a listen address without a port, a port above 65535, too
    // many connections, two options that exclude each other, a count with neither a directory nor
    // a server, one with both, and stats with neither. All have to be refused while the options
    // are read, so nothing needs to exist at these paths or ports.
    const std::vector<std::vector<std::string>> cases = {
        {"serve", "/tmp/x", "--rpc", "ftp://127.0.0.1:1/"},
        {"serve", "/tmp/x", "--rpc", "http://127.0.0.1:1/", "--listen", "127.0.0.1"},
        {"serve", "/tmp/x", "--rpc", "http://127.0.0.1:1/", "--listen", "127.0.0.1:99999"},
        {"serve", "/tmp/x", "--rpc", "http://127.0.0.1:1/", "--max-connections", "100000"},
        {"serve", "/tmp/x", "--rpc", "http://127.0.0.1:1/", "--finalized", "--confirmations", "3"},
        {"count"},
        {"count", "/tmp/x", "--server", "http://127.0.0.1:1"},
        {"stats"},
    };
    for (const auto &args : cases) {
        Result r = run_qev(args);
        // args[4] is the first option after the node's URL; shorter commands have none, hence the
        // check of the size.
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 4 ? args[4] : "") << ": " << r.err;
        // Exactly one newline, so the user gets a single line of explanation and not the whole
        // help text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A server that is not there is a failure, not a usage error.
    RefusingPort port;
    Result r = run_qev({"count", "--server", "http://127.0.0.1:" + std::to_string(port.port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot reach the server http://127.0.0.1:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qevtest
