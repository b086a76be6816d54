// The chain guard's single calls against the scripted node on 127.0.0.1:
// a header answer read alone and in a batch, every shape of answer a node
// may send, each refusal with its one ERR line.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diag_lines.hpp"
#include "http_node.hpp"
#include "node_call.hpp"

using namespace qevtest;

namespace {

// A header's hash and parent as the node writes them: block n's hash is n's
// digit in every place.
std::string hash_of(uint64_t n) { return "\"0x" + std::string(64, static_cast<char>('0' + n % 10)) + "\""; }

// `n` and `time` are written in decimal digits behind "0x", so a reader takes them as hex: time 16
// becomes "0x16", which is 22. Block numbers stay below 10 here, where both readings agree.
std::string header_json(uint64_t n, uint64_t time = 1000) {
    return "{\"number\":\"0x" + std::to_string(n) + "\",\"hash\":" + hash_of(n) + ",\"parentHash\":" + hash_of(n - 1) +
           ",\"timestamp\":\"0x" + std::to_string(time) + "\",\"transactions\":[\"0xab\"]}";
}

// `id` goes in unquoted, so that a mark such as $0 becomes a JSON number once serve() has replaced
// it. `members` is ready JSON text without braces, which lets a case leave out the result or send
// an error instead.
std::string answer(const std::string &id, const std::string &members) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + "," + members + "}";
}

// The node answers every request with what the test has set, the ids of a
// batch request written in as $0, $1, ...
class NodeCallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        node.set_chain(false);
        // curl_url() runs in the member initialiser and returns null when out of memory, so the
        // handle is tested before its first use.
        ASSERT_NE(url, nullptr);
        ASSERT_EQ(curl_url_set(url, CURLUPART_URL, node.url().c_str(), 0), CURLUE_OK);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, and curl_url_cleanup accepts null.
    void TearDown() override { curl_url_cleanup(url); }
    // The status of `call` and its ERR lines' messages.
    template <class Call>
    std::pair<qev_status_t, std::vector<std::string>> run(Call call) {
        // Set up before the call, so that the lines the call logs can be gathered afterwards.
        LogLines lines(QEV_LOG_ERR);
        const qev_status_t s = call();
        std::vector<std::string> messages;
        for (const std::string &l : lines.texts(QEV_LOG_ERR)) {
            const DiagLine d = parse_line(l);
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not
            // compile in a function that returns one. A line that fails to parse still adds its
            // message, so the callers' count of lines holds.
            EXPECT_TRUE(d.ok) << l;
            EXPECT_EQ(d.func, "test_call") << l;
            messages.push_back(d.message);
        }
        return {s, messages};
    }

    // Answers every request with `body`.
    void serve(std::string body) {
        // `body` is captured by value because the handler is used after serve() has returned.
        node.set_handler([body](const RpcRequest &r) {
            std::vector<std::string> ids;
            const std::string key = "\"id\":";
            // Collects the ids in the order they stand in the request, so $0 is the first call's
            // id and $1 the second's. This relies on ids being bare digits right after the colon.
            for (size_t at = r.body.find(key); at != std::string::npos; at = r.body.find(key, at + 1)) {
                const size_t from = at + key.size();
                ids.push_back(r.body.substr(from, r.body.find_first_not_of("0123456789", from) - from));
            }
            std::string text = body;
            // Goes from the highest mark down, so that $1 cannot replace the start of $10. The
            // inner search restarts from the beginning after each replacement and still ends,
            // because an id holds digits only and brings in no new "$".
            for (size_t i = ids.size(); i-- > 0;) {
                const std::string mark = "$" + std::to_string(i);
                for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), ids[i]);
            }
            return Reply::json(text);
        });
    }

    // Until serve() sets a handler, a request gets status 500.
    HttpNode node{[](const RpcRequest &) { return Reply::code(500); }};
    CURLU *url = curl_url();
    // The name given here is the one run() expects as the function of the ERR lines. One object
    // serves all cases of a test, so a refused answer must not disturb the next call.
    qev::NodeCall call{"test_call"};
};

using NodeCallHeaders = NodeCallFixture;

// One header, asked for block 5.
TEST_F(NodeCallHeaders, ALoneAnswerGivesItsHeaderOrOneLine) {
    struct Case {
        const char *name;
        std::string body;
        qev_status_t status;
        bool found;
        const char *message;  // the ERR line's message, or its start
    };
    // A null result is a valid answer (the block does not exist), while an absent result is an
    // error. Messages that end in an open quote are only starts: what follows them is not
    // compared.
    const Case cases[] = {
        {"a header", answer("$0", "\"result\":" + header_json(5, 16)), QEV_OK, true, ""},
        {"no such block", answer("$0", "\"result\":null"), QEV_OK, false, ""},
        {"an error", answer("$0", "\"error\":{\"code\":-32000,\"message\":\"header not found\"}"), QEV_ERR_NODE, false,
         "eth_getBlockByNumber: the node answered with an error: 'header not found'\n"},
        {"no result", answer("$0", "\"other\":1"), QEV_ERR_NODE, false,
         "eth_getBlockByNumber: the answer holds no result\n"},
        {"a string result", answer("$0", "\"result\":\"0x5\""), QEV_ERR_NODE, false,
         "eth_getBlockByNumber: block 5: no number, hash and parentHash in the answer\n"},
        {"the header one level too deep", answer("$0", "\"result\":{\"block\":" + header_json(5) + "}"), QEV_ERR_NODE,
         false, "eth_getBlockByNumber: block 5: no number, hash and parentHash in the answer\n"},
        {"another block", answer("$0", "\"result\":" + header_json(6)), QEV_ERR_NODE, false,
         "eth_getBlockByNumber: asked for block 5, the node answered block 6\n"},
        {"a batch of one", "[" + answer("$0", "\"result\":" + header_json(5)) + "]", QEV_ERR_NODE, false,
         "eth_getBlockByNumber: not a JSON-RPC answer: '"},
        {"not JSON", "{\"result\":", QEV_ERR_NODE, false, "eth_getBlockByNumber: not a JSON-RPC answer: '"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.body);
        qev::BlockHeader h;
        // Starts as the opposite of what is expected, so that the check below passes only if the
        // call writes the field.
        h.found = !c.found;
        const auto [status, messages] = run([&] { return call.header(url, 5, &h); });
        EXPECT_EQ(status, c.status);
        if (c.status == QEV_OK) {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(h.found, c.found);
            // Expected for a null result too, where the answer itself carries no number.
            EXPECT_EQ(h.number, 5u);
            if (c.found) {
                // Block 5's hash is 64 fives, hence bytes of 0x55, and its parent's is 64 fours.
                // One check takes the first byte and the other the last.
                EXPECT_EQ(h.hash[0], 0x55);
                EXPECT_EQ(h.parent[31], 0x44);
                EXPECT_TRUE(h.has_time);
                EXPECT_EQ(h.time, 0x16u);
            }
        } else {
            // Fatal, because messages[0] is read next; a failure here also skips the remaining
            // cases.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].rfind(c.message, 0), 0u) << messages[0];
        }
    }
}

// Blocks 5 and 6 in one batch, whose answers come in any order.
TEST_F(NodeCallHeaders, ABatchGivesEachHeaderOrOneLine) {
    const std::string five = answer("$0", "\"result\":" + header_json(5, 20));
    // $1 stands for the id of the second request in the batch, the one for block 6.
    auto six = [](const std::string &members) { return answer("$1", members); };
    struct Case {
        const char *name;
        std::string body;
        qev_status_t status;
        bool six_found;
        const char *message;
    };
    // Some refusals read differently than for a lone answer: a string result counts here as no
    // result. Block 5 sent twice is reported as an id not asked for, although block 6 is missing
    // as well.
    const Case cases[] = {
        {"both, the later first", "[" + six("\"result\":" + header_json(6, 21)) + "," + five + "]", QEV_OK, true, ""},
        {"no block 6", "[" + five + "," + six("\"result\":null") + "]", QEV_OK, false, ""},
        {"an error for block 6",
         "[" + five + "," + six("\"error\":{\"code\":-32000,\"message\":\"header not found\"}") + "]", QEV_ERR_NODE,
         false, "eth_getBlockByNumber: block 6: the node answered with an error: 'header not found'\n"},
        {"a string result for block 6", "[" + five + "," + six("\"result\":\"0x6\"") + "]", QEV_ERR_NODE, false,
         "eth_getBlockByNumber: block 6: the answer holds no result\n"},
        {"block 6's header one level too deep",
         "[" + five + "," + six("\"result\":{\"block\":" + header_json(6) + "}") + "]", QEV_ERR_NODE, false,
         "eth_getBlockByNumber: block 6: no number, hash and parentHash of that block in the answer\n"},
        {"block 7 for block 6", "[" + five + "," + six("\"result\":" + header_json(7)) + "]", QEV_ERR_NODE, false,
         "eth_getBlockByNumber: block 6: no number, hash and parentHash of that block in the answer\n"},
        {"block 6 missing", "[" + five + "]", QEV_ERR_NODE, false,
         "eth_getBlockByNumber: the batch answer lacks block 6\n"},
        {"block 5 twice", "[" + five + "," + five + "]", QEV_ERR_NODE, false,
         "eth_getBlockByNumber: the batch answer holds an id that was not asked for\n"},
        {"an id not asked for", "[" + five + "," + answer("999999", "\"result\":null") + "]", QEV_ERR_NODE, false,
         "eth_getBlockByNumber: the batch answer holds an id that was not asked for\n"},
        {"a lone answer", five, QEV_ERR_NODE, false, "eth_getBlockByNumber: not a JSON-RPC batch answer: '"},
        {"the batch inside an object", "{\"answers\":[" + five + "," + six("\"result\":null") + "]}", QEV_ERR_NODE,
         false, "eth_getBlockByNumber: not a JSON-RPC batch answer: '"},
    };
    // The order ties things together: block 5 belongs to $0 and h[0], block 6 to $1 and h[1].
    const uint64_t numbers[2] = {5, 6};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.body);
        qev::BlockHeader h[2];
        const auto [status, messages] = run([&] { return call.headers(url, numbers, 2, h); });
        EXPECT_EQ(status, c.status);
        if (c.status == QEV_OK) {
            EXPECT_TRUE(messages.empty());
            // Headers are expected in the order of `numbers`, not of the answers: the first case
            // sends block 6 ahead of block 5.
            EXPECT_TRUE(h[0].found);
            EXPECT_EQ(h[0].number, 5u);
            EXPECT_EQ(h[0].time, 0x20u);
            EXPECT_EQ(h[0].hash[0], 0x55);
            EXPECT_EQ(h[1].found, c.six_found);
            EXPECT_EQ(h[1].number, 6u);
            if (c.six_found) {
                // Differs from block 5's 0x20, so mixed-up headers would show.
                EXPECT_EQ(h[1].time, 0x21u);
            }
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].rfind(c.message, 0), 0u) << messages[0];
        }
    }
}

}  // namespace
