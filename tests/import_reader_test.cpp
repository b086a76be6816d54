// The pieces of qev import below the command: the reader fed in chunks of
// every size and split at every byte (inside strings, escapes, keys,
// numbers, between texts), which must read what one whole chunk reads and
// refuse it in the same words, the words of the fetcher's answer parser for
// a log it refuses; and the spool's stable external sort with
// runs and fan-in small enough to take several merge passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "answer.hpp"
#include "diag_lines.hpp"
#include "import_reader.hpp"
#include "import_spool.hpp"
#include "line_capture.hpp"

namespace {

using qevcli::ImportLog;
using qevcli::ImportReader;
using qevcli::ImportSpool;
using qevtest::Capture;
using qevtest::parse_line;

const std::string kAddr = "0xa1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string kTopic = "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";

// What a reader made of an input.
struct Read {
    bool ok = false;
    std::string why;
    std::vector<ImportLog> logs;
};

bool same_log(const ImportLog &a, const ImportLog &b) {
    return std::memcmp(&a.log, &b.log, sizeof a.log) == 0 && a.has_index == b.has_index &&
           (!a.has_index || a.index == b.index) && a.removed == b.removed;
}

// A syntax error's column is where the parser found it: at the start of a
// bad literal or number in one piece, at its first wrong byte when it is
// split.  Its line never depends on the pieces.
std::string without_column(const std::string &why) {
    const size_t at = why.find(", column ");
    return at == std::string::npos ? why : why.substr(0, at);
}

void expect_same(const Read &a, const Read &b, const std::string &context) {
    EXPECT_EQ(a.ok, b.ok) << context;
    EXPECT_EQ(without_column(a.why), without_column(b.why)) << context;
    ASSERT_EQ(a.logs.size(), b.logs.size()) << context;
    for (size_t i = 0; i < a.logs.size(); i++) EXPECT_TRUE(same_log(a.logs[i], b.logs[i])) << context << " log " << i;
}

// The input fed in the pieces that `cuts` (ascending offsets) make.
Read read_in_pieces(const std::string &text, const std::vector<size_t> &cuts) {
    Read r;
    ImportReader reader("in.json", 0, [&r](const ImportLog &l, std::string *) {
        r.logs.push_back(l);
        return true;
    });
    size_t at = 0;
    bool ok = true;
    for (size_t cut : cuts) {
        // Each piece in a buffer of its own size, so that a read past its end
        // is caught by the sanitizers.
        std::vector<char> piece(text.begin() + static_cast<ptrdiff_t>(at), text.begin() + static_cast<ptrdiff_t>(cut));
        if (!reader.feed(piece.data(), piece.size())) {
            ok = false;
            break;
        }
        at = cut;
    }
    if (ok) {
        std::vector<char> piece(text.begin() + static_cast<ptrdiff_t>(at), text.end());
        ok = reader.feed(piece.data(), piece.size()) && reader.finish();
    }
    r.ok = ok;
    r.why = ok ? "" : reader.why();
    return r;
}

// Every split in two, and one byte at a time, read like the whole text.
void expect_split_anywhere(const std::string &text) {
    const Read whole = read_in_pieces(text, {});
    for (size_t k = 0; k <= text.size(); k++) {
        SCOPED_TRACE("split at " + std::to_string(k));
        expect_same(read_in_pieces(text, {k}), whole, text.substr(0, k) + "|" + text.substr(k));
    }
    std::vector<size_t> bytes;
    for (size_t k = 1; k < text.size(); k++) bytes.push_back(k);
    expect_same(read_in_pieces(text, bytes), whole, "one byte at a time");
}

std::string log_json(const std::string &block, const std::string &index, const std::string &topics = "") {
    return R"({"address":")" + kAddr + R"(","topics":[)" + topics + R"(],"data":"0x00","blockNumber":")" + block +
           R"(","logIndex":")" + index + R"(","removed":false})";
}

TEST(ImportReader, ReadsTheSameWhereverTheInputIsSplit) {
    const std::string T = "\"" + kTopic + "\"";
    // Two texts with escapes in keys and values (\u0030 is '0'), numbers,
    // nesting that is not looked into, a NUL that ends an address, a member
    // the reader does not take given twice, and blanks between and after the
    // texts.
    const std::string text =
        "  {\"jsonrpc\":\"2.0\",\"id\":12345,\"result\":[" + log_json("0x1f", "0x0", T) + ",\n" +
        R"({"blockNumb\u0065r":"\u0030x20","address":")" + kAddr + R"(","extra":{"deep":[1,2.5e3,-7,{"x":null}]},)" +
        R"("topics":[")" + kTopic + "\",\"" + kTopic + R"("],"logIndex":"0x1","removed":true},)" +
        R"({"blockNumber":"0x21","data":"0x","data":"0x99","address":")" + kAddr + R"(\u0000junk","topics":[]}],)" +
        R"("result":[7]}   )" + "\n[" + log_json("0x22", "0xffffffffffffffff") + "]\r\n\t ";
    const Read whole = read_in_pieces(text, {});
    ASSERT_TRUE(whole.ok) << whole.why;
    ASSERT_EQ(whole.logs.size(), 4u);
    EXPECT_EQ(whole.logs[0].log.block_number, 0x1fu);
    EXPECT_EQ(whole.logs[1].log.block_number, 0x20u);
    EXPECT_TRUE(whole.logs[1].removed);
    EXPECT_EQ(whole.logs[1].log.topics[1][31], 0xef);
    EXPECT_EQ(whole.logs[1].log.topics[2][0], 0);
    EXPECT_EQ(whole.logs[2].log.block_number, 0x21u);
    EXPECT_FALSE(whole.logs[2].has_index);
    EXPECT_EQ(whole.logs[3].index, UINT64_MAX);
    EXPECT_EQ(whole.logs[3].log.address[0], 0xa1);
    expect_split_anywhere(text);
}

TEST(ImportReader, RefusesInTheSameWordsWhereverTheInputIsSplit) {
    const std::string good = log_json("0x1", "0x0");
    struct Case {
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {"[" + good + ",\n  nope]", "in.json: not valid JSON at line 2, column 3"},
        {"[" + good + "]\n\n [1, 2", "in.json: not valid JSON at line 3, column 7"},
        {"[" + good + "] x", "in.json: not valid JSON at line 1, column " + std::to_string(good.size() + 4)},
        // Nesting past the reader's depth is said to be that, not bad JSON.
        {"[" + std::string(1001, '[') + std::string(1001, ']') + "]",
         "in.json: nests arrays and objects more than 1000 deep at line 1, column 1001"},
        {"[] 12345", "in.json: answer 2 is neither an eth_getLogs answer nor an array of logs"},
        {R"({"result":[)" + good + R"(, 7],"error":{"code":1,"message":"over\u0021"}})",
         "in.json: answer 1 is a JSON-RPC error: over!"},
        {R"({"error":"gone"})", "in.json: answer 1 is a JSON-RPC error: gone"},
        {R"({"error":null,"result":[]})", "in.json: answer 1 is a JSON-RPC error"},
        {R"({"result":{"a":[1]}})", "in.json: answer 1 is neither an eth_getLogs answer nor an array of logs"},
        {"[" + good + "," + good + ", [" + good + "]]", "in.json: answer 1, log 3: logs item is not object"},
        // A long field is shown cut at 80 bytes.
        {"[" + log_json("0xg" + std::string(2000, '1'), "0x0") + "]",
         "in.json: answer 1, log 1: logs item, block_number \"0xg" + std::string(77, '1') +
             "\" is not \"0x\" and 1 to 16 hex digits"},
        {"[" + log_json("0x1", "0x") + "]",
         "in.json: answer 1, log 1: logs item, logIndex \"0x\" is not \"0x\" and 1 to 16 hex digits"},
        {"[" + log_json("0x1", "0x0", "\"" + kTopic + "\",\"0x12\"") + "]",
         "in.json: answer 1, log 1: item, 1 topic is too short"},
        // A field given twice, however its name is written.
        {"[" + good + R"(,{"blockNumber":"0x1","address":")" + kAddr + R"(","topics":[],"blockNumb\u0065r":"0x2"}])",
         "in.json: answer 1, log 2: logs item, blockNumber: given twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        const Read whole = read_in_pieces(c.text, {});
        EXPECT_FALSE(whole.ok);
        EXPECT_EQ(whole.why, c.why);
        if (c.text.size() < 600) expect_split_anywhere(c.text);
    }
}

// The fetcher's parser and the import reader read log objects by the same
// rules: what one refuses the other refuses with the same line, what one
// takes the other takes as the same record.
TEST(ImportReader, ReadsEachLogAsTheFetcherDoes) {
    const std::string A = "\"" + kAddr + "\"", T = "\"" + kTopic + "\"";
    auto with = [&](const std::string &block, const std::string &address, const std::string &topics,
                    const std::string &rest = R"(,"logIndex":"0x0")") {
        return "{\"blockNumber\":" + block + ",\"address\":" + address + ",\"topics\":[" + topics + "]" + rest + "}";
    };
    const std::string logs[] = {
        with("\"0x1\"", A, T),
        with("\"0x1\"", "\"0X" + kAddr.substr(2) + "\"", T),       // "0X" taken
        with("\"0x1\"", "\"" + kAddr + "\\u0000tail\"", T),        // a NUL ends an address
        with("\"0x7fffffffffffffff\"", A, ""),                     // the highest block number
        with("\"0x1\"", A, T, R"(,"removed":true)"),               // no logIndex, removed
        "7",                                                       // not an object
        with("5", A, T),                                           // block number not a string
        with("\"0x1\\u0000\"", A, T),                              // a NUL in the block number
        with("\"12\"", A, T),                                      // no "0x"
        with("\"0x8000000000000000\"", A, T),                      // beyond 63 bits
        with("\"0x1\"", "\"0x1234\"", T),                          // short address
        with("\"0x1\"", "\"0x" + std::string(40, 'z') + "\"", T),  // not hex
        with("\"0x1\"", "null", T),
        "{\"blockNumber\":\"0x1\",\"address\":" + A + "}",  // no topics
        with("\"0x1\"", A, T + "," + T + "," + T + "," + T + "," + T),
        with("\"0x1\"", A, T + ",null"),
        with("\"0x1\"", A, "\"0x" + kTopic.substr(2) + "00\""),
        with("\"0x1\"", A, T, R"(,"logIndex":7)"),
        with("\"0x1\"", A, T, R"(,"logIndex":"0x1\u0000")"),
        with("\"0x1\"", A, T, R"(,"logIndex":"0x10000000000000000")"),
    };
    for (const std::string &log : logs) {
        SCOPED_TRACE(log);
        const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":[)" + log + "]}";
        vector_t fetched;
        ASSERT_TRUE(vector_init(&fetched, 4, sizeof(qev_log_t)));
        qev_status_t status;
        std::vector<std::string> lines;
        {
            Capture err(2);
            status = qev::req_parse(answer.data(), answer.size(), 0, UINT64_MAX, &fetched);
            lines = err.lines();
        }
        const Read imported = read_in_pieces(answer, {});
        if (status == QEV_OK) {
            ASSERT_TRUE(imported.ok) << imported.why;
            ASSERT_EQ(imported.logs.size(), 1u);
            if (fetched.len == 1) {
                EXPECT_EQ(std::memcmp(fetched.data, &imported.logs[0].log, sizeof(qev_log_t)), 0);
            } else {
                EXPECT_TRUE(imported.logs[0].removed);  // the fetcher leaves it out, import counts it
            }
        } else {
            ASSERT_EQ(lines.size(), 1u);
            std::string message = parse_line(lines[0]).message;
            message.pop_back();  // the line end
            EXPECT_FALSE(imported.ok);
            EXPECT_EQ(imported.why, "in.json: answer 1, log 1: " + message);
        }
        vector_destroy(&fetched);
    }
}

TEST(ImportReader, SinkRefusalStopsTheReading) {
    int taken = 0;
    ImportReader reader("-", 0, [&](const ImportLog &, std::string *why) {
        if (++taken < 2) return true;
        *why = "no room";
        return false;
    });
    const std::string text =
        "[" + log_json("0x1", "0x0") + "," + log_json("0x2", "0x0") + "," + log_json("0x3", "0x0") + "]";
    EXPECT_FALSE(reader.feed(text.data(), text.size()));
    EXPECT_EQ(reader.why(), "no room");
    EXPECT_EQ(taken, 2);
}

// ---------------------------------------------------------------------------

ImportLog spool_log(uint64_t block, uint64_t tag) {
    ImportLog l{};
    l.log.block_number = block;
    l.index = tag;  // the order of addition
    l.has_index = true;
    return l;
}

std::vector<ImportLog> walk_all(const ImportSpool &spool) {
    std::vector<ImportLog> out;
    std::string why;
    EXPECT_TRUE(spool.walk(
        [&](const ImportLog &l) {
            out.push_back(l);
            return true;
        },
        &why))
        << why;
    return out;
}

TEST(ImportSpool, GivesBackLogsInStableBlockOrderThroughSeveralMergePasses) {
    struct Case {
        const char *name;
        size_t logs, run, fan_in, read;
        uint64_t blocks;  // blocks drawn from [0, blocks)
        bool ascending;   // added in block order already
    };
    const Case cases[] = {
        {"empty", 0, 4, 2, 3, 10, false},
        {"one run", 50, 64, 2, 3, 10, false},
        {"random, many passes", 3000, 7, 2, 3, 40, false},
        {"random, wide fan-in", 3000, 16, 9, 5, 5, false},
        {"ascending: one run", 3000, 7, 2, 3, 1000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(7);
        std::vector<ImportLog> added;
        for (size_t i = 0; i < c.logs; i++) added.push_back(spool_log(rng() % c.blocks, i));
        if (c.ascending)
            std::stable_sort(added.begin(), added.end(), [](const ImportLog &a, const ImportLog &b) {
                return a.log.block_number < b.log.block_number;
            });
        ImportSpool spool(c.run, c.fan_in, c.read);
        std::string why;
        ASSERT_TRUE(spool.open(&why)) << why;
        for (const ImportLog &l : added) ASSERT_TRUE(spool.add(l, &why)) << why;
        ASSERT_TRUE(spool.finish(&why)) << why;
        EXPECT_LE(spool.runs(), c.fan_in);
        if (c.ascending) {
            EXPECT_EQ(spool.runs(), 1u);
        }
        std::vector<ImportLog> want = added;
        std::stable_sort(want.begin(), want.end(), [](const ImportLog &a, const ImportLog &b) {
            return a.log.block_number < b.log.block_number;
        });
        for (int pass = 0; pass < 2; pass++) {
            std::vector<ImportLog> got = walk_all(spool);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_EQ(got[i].log.block_number, want[i].log.block_number) << i;
                ASSERT_EQ(got[i].index, want[i].index) << "log " << i << " out of its order of addition";
            }
        }
        // A visitor that stops ends the walk there.
        size_t seen = 0;
        EXPECT_TRUE(spool.walk([&](const ImportLog &) { return ++seen < 5; }, &why));
        EXPECT_EQ(seen, std::min<size_t>(5, c.logs));
    }
}

}  // namespace
