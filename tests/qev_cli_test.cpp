// The qev tool, run as a child process the way an operator runs it: its
// argument errors, import of saved eth_getLogs answers, counts and stats
// (also as JSON, parsed back), refusals that protect a store, a node that
// keeps failing, and, against anvil, a sync that is interrupted and resumed
// and then agrees with the node log for log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "anvil.hpp"
#include "http_node.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "malloc_failure.hpp"
#include "processes.hpp"
#include "qev_cli_test_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace qevtest {
namespace {

size_t lines_in(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

double json_number(const JsonNode *object, const char *name) {
    const JsonNode *item = json_get(object, name);
    return json_is_number(item) ? json_double(item) : -1;
}

// The counters of a store's manifest: "blocks logs".
std::pair<uint64_t, uint64_t> manifest(const std::string &datadir) {
    unsigned long long b = 0, l = 0;
    std::string text = read_file(datadir + "/toc.txt");
    if (std::sscanf(text.c_str(), "%llu %llu", &b, &l) != 2) return {0, 0};
    return {b, l};
}

const std::string kA = "0x" + std::string(20, 'a') + std::string(20, '1');  // not in the fixtures
const std::string kAddrA = "0xa1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string kAddrB = "0xb2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";
const std::string kApproval = "0x8c5be1e5ebec7d5bd14f71427d1e84f3dd0314c0f7b2291e5b200ac8c7c3b925";
const std::string kX = "0x0000000000000000000000001111111111111111111111111111111111111111";
const std::string kY = "0x0000000000000000000000002222222222222222222222222222222222222222";
const std::string kZ = "0x0000000000000000000000003333333333333333333333333333333333333333";
const std::string kW = "0x" + std::string(64, '4');

// One log object as a node writes it.
std::string log_json(const std::string &block, const std::string &address, const std::string &topics) {
    return R"({"address":")" + address + R"(","topics":[)" + topics + R"(],"data":"0x","blockNumber":")" + block +
           R"(","logIndex":"0x0","removed":false})";
}

// A store holding both fixtures: 12 logs in blocks 3 to 16.
class QevOnFixtures : public ::testing::Test {
protected:
    void SetUp() override {
        Result r = run_qev({"import", dir(), fixture("getlogs_answer.json"), fixture("logs_array.json")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string dir() const { return tmp_.file("store"); }
    TempDir tmp_;
};

// ---------------------------------------------------------------------------
// The command line.

struct UsageCase {
    std::vector<std::string> args;
    std::string message;  // part of the one line on stderr
};

TEST(QevCli, UsageErrorsExitTwoWithOneLineNamingTheProblem) {
    const std::string addr = kAddrA, topic = kTransfer;
    const UsageCase cases[] = {
        {{}, "qev: A subcommand is required"},
        {{"frobnicate", "d"}, "qev: unknown command 'frobnicate'"},
        {{"count"}, "qev count: DATADIR is required"},
        {{"count", "d", "--address", "0x1234"}, "--address: '0x1234' is not an address (0x and exactly 40 hex digits)"},
        {{"count", "d", "--address", addr + "0"}, "is not an address"},
        {{"count", "d", "--address", "0x" + std::string(39, 'a') + "g"}, "is not an address"},
        {{"count", "d", "--address", "a1" + addr.substr(2) + "00"}, "is not an address"},
        {{"count", "d", "--topic0", topic.substr(0, 65)}, "--topic0: '" + topic.substr(0, 65) + "' is not a topic"},
        {{"count", "d", "--topic3", "0X" + topic.substr(2)}, "--topic3:"},
        {{"count", "d", "--topic1", topic, "--topic2", "xyz"}, "--topic2: 'xyz' is not a topic"},
        {{"count", "d", "--from", "12a"}, "--from: '12a' is not a block number"},
        {{"count", "d", "--to", "0x"}, "--to: '0x' is not a block number"},
        {{"count", "d", "--to", "-1"}, "--to"},
        {{"count", "d", "--from", "18446744073709551616"}, "--from: '18446744073709551616' is not a block number"},
        {{"count", "d", "--from", "9", "--to", "0x8"}, "qev count: --from 9 is above --to 0x8"},
        {{"count", "d", "--limit", "0"}, "--limit: '0' is not a positive number"},
        {{"count", "d", "--limit", "9223372036854775808"}, "--limit"},
        {{"count", "d", "extra"}, "extra"},
        {{"count", "d", "--every", "0"}, "--every: '0' is not a positive number of blocks"},
        {{"count", "d", "--every", "0d"}, "--every: '0d' is not a positive number of hours, days or weeks"},
        {{"count", "d", "--every", "99999999999999w"}, "up to 2^62 s"},
        {{"count", "d", "--every", "1y"},
         "--every: '1y' is not a positive number of blocks, or of hours, days or weeks"},
        {{"count", "d", "--csv"}, "--csv requires --every"},
        {{"count", "d", "--chart"}, "--chart requires --every"},
        {{"count", "d", "--every", "5", "--csv", "--json"}, "excludes"},
        {{"count", "--server", "http://127.0.0.1:1/", "--every", "5"}, "--every counts on a store of its own"},
        {{"stats"}, "qev stats: DATADIR is required"},
        {{"import"}, "qev import: DATADIR is required"},
        {{"sync", "d"}, "qev sync: --rpc is required"},
        {{"serve", "d"}, "qev serve: --rpc is required"},
        {{"serve", "d", "--read-only", "--rpc", "http://127.0.0.1:1"},
         "qev serve: --read-only and --rpc exclude each other"},
        {{"sync", "d", "--rpc", "http://127.0.0.1:1/", "--to", "5", "--follow"}, "--to excludes --follow"},
        {{"sync", "d", "--rpc", "http://127.0.0.1:1/", "--finalized", "--confirmations", "3"}, "excludes"},
        {{"sync", "d", "--rpc", "http://127.0.0.1:1/", "--to", "five"}, "--to: 'five' is not a block number"},
        {{"sync", "d", "--rpc", "ftp://127.0.0.1/"}, "qev sync: --rpc: not an http:// or https:// URL"},
        {{"sync", "d", "--rpc", "not a url"}, "qev sync: --rpc: not an http:// or https:// URL"},
        {{"sync", "d", "--rpc", "http://127.0.0.1:1/", "--parse-threads", "0"},
         "qev sync: --parse-threads: Value 0 not in range 1 to 32"},
        {{"serve", "d", "--rpc", "http://127.0.0.1:1/", "--parse-threads", "33"},
         "qev serve: --parse-threads: Value 33 not in range 1 to 32"},
    };
    for (const UsageCase &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Result r = run_qev(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A usage error never creates the directory it names.
    EXPECT_FALSE(exists("d"));
}

TEST(QevCli, HelpAndVersionGoToStandardOutput) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--version"}, "qev 1.0\n"},      {{"--help"}, "Usage: qev"},
        {{"count", "--help"}, "--topic3"}, {{"sync", "--help"}, "--confirmations"},
        {{"stats", "--help"}, "--json"},   {{"import", "--help"}, "FILE"},
    };
    for (const auto &[args, text] : cases) {
        SCOPED_TRACE(args[0]);
        Result r = run_qev(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// ---------------------------------------------------------------------------
// Counts and stats.

struct CountCase {
    std::vector<std::string> filter;
    int64_t count;
};

TEST_F(QevOnFixtures, CountMatchesAddressTopicAndRangeFilters) {
    const CountCase cases[] = {
        {{}, 12},
        {{"--address", kAddrA}, 6},
        {{"--address", "0xA1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1"}, 6},
        {{"--address", kAddrB}, 6},
        {{"--address", kAddrA, "--address", kAddrB}, 12},
        {{"--address", kA}, 0},
        {{"--topic0", kTransfer}, 8},
        {{"--topic0", kApproval}, 3},
        {{"--topic0", kTransfer, "--topic1", kX}, 4},
        {{"--address", kAddrB, "--topic0", kTransfer}, 3},
        {{"--topic2", kY}, 5},
        {{"--topic3", kW}, 1},
        {{"--topic1", kX, "--topic1", kZ}, 8},
        {{"--from", "5", "--to", "9"}, 5},
        {{"--from", "0x5", "--to", "0x9", "--address", kAddrA}, 2},
        {{"--from", "0x10"}, 2},
        {{"--from", "11", "--to", "11"}, 0},
        {{"--to", "3"}, 2},
    };
    for (const CountCase &c : cases) {
        std::string shown;
        for (const std::string &a : c.filter) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"count", dir()};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        Result plain = run_qev(args);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, std::to_string(c.count) + "\n");
        EXPECT_EQ(plain.err, "");

        args.push_back("--json");
        Result json = run_qev(args);
        ASSERT_EQ(json.status, 0) << json.err;
        Json object = parse_json(json.out);
        ASSERT_TRUE(json_is_object(object.get())) << json.out;
        EXPECT_EQ(json_number(object.get(), "count"), static_cast<double>(c.count));
        EXPECT_TRUE(json_is_false(json_get(object.get(), "partial")));
        EXPECT_GE(json_number(object.get(), "elapsed_ms"), 0.0);
    }
}

TEST_F(QevOnFixtures, CountJsonReportsTheRangeActuallyCounted) {
    struct Case {
        std::vector<std::string> range;
        double from, to;  // -1: null (nothing in the store was in range)
    };
    const Case cases[] = {
        {{}, 0, 16},
        {{"--from", "5", "--to", "1000"}, 5, 16},
        {{"--from", "2", "--to", "7"}, 2, 7},
        {{"--to", "0xffffffffffffffff"}, 0, 16},
        {{"--from", "16"}, 16, 16},
        {{"--from", "17"}, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range.empty() ? "whole store" : c.range[1]);
        std::vector<std::string> args = {"count", dir(), "--json"};
        args.insert(args.end(), c.range.begin(), c.range.end());
        Result r = run_qev(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Json object = parse_json(r.out);
        ASSERT_TRUE(object) << r.out;
        for (const auto &[name, want] : {std::pair<const char *, double>{"from", c.from}, {"to", c.to}}) {
            const JsonNode *item = json_get(object.get(), name);
            if (want < 0) {
                EXPECT_TRUE(json_is_null(item)) << name << " in " << r.out;
            } else {
                EXPECT_EQ(json_number(object.get(), name), want) << name << " in " << r.out;
            }
        }
    }
}

TEST_F(QevOnFixtures, ExceededLimitGivesAPartialCountAndStatusThree) {
    // Blocks 3, 5, 9, 10, 12 and 16 hold 2, 3, 2, 1, 2 and 2 logs; counting
    // stops before a block once more than the limit have matched.
    struct Case {
        const char *limit;
        int status;
        int64_t count;
        bool partial;
    };
    const Case cases[] = {{"2", 3, 5, true}, {"9", 3, 10, true}, {"12", 0, 12, false}, {"11", 0, 12, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        Result plain = run_qev({"count", dir(), "--limit", c.limit});
        EXPECT_EQ(plain.status, c.status);
        EXPECT_EQ(plain.out, std::to_string(c.count) + "\n");
        if (c.partial) {
            EXPECT_NE(plain.err.find("partial count"), std::string::npos) << plain.err;
            EXPECT_EQ(lines_in(plain.err), 1u);
        } else {
            EXPECT_EQ(plain.err, "");
        }
        Result json = run_qev({"count", dir(), "--limit", c.limit, "--json"});
        EXPECT_EQ(json.status, c.status);
        Json object = parse_json(json.out);
        ASSERT_TRUE(object) << json.out;
        EXPECT_EQ(json_number(object.get(), "count"), static_cast<double>(c.count));
        EXPECT_EQ(json_is_true(json_get(object.get(), "partial")), c.partial);
    }
}

// The series of a range: every form gives the same buckets, each the count
// qev count gives for its blocks, the last one cut at the range's end.
TEST_F(QevOnFixtures, SeriesGivesEachBucketItsCountInEveryForm) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::array<int64_t, 3>> buckets;  // first, last, count
    };
    const Case cases[] = {
        {{"--every", "5"}, {{0, 4, 2}, {5, 9, 5}, {10, 14, 3}, {15, 16, 2}}},
        {{"--every", "4", "--from", "2", "--to", "1000"}, {{2, 5, 5}, {6, 9, 2}, {10, 13, 3}, {14, 16, 2}}},
        {{"--every", "1000"}, {{0, 16, 12}}},
        {{"--every", "3", "--from", "9", "--to", "12", "--address", kAddrA}, {{9, 11, 1}, {12, 12, 1}}},
        {{"--every", "0x2", "--from", "15"}, {{15, 16, 2}}},
        {{"--every", "5", "--from", "17"}, {}},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"count", dir()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string lines, csv = "first,last,count\n";
        for (const auto &[first, last, count] : c.buckets) {
            lines += std::to_string(first) + " " + std::to_string(last) + " " + std::to_string(count) + "\n";
            csv += std::to_string(first) + "," + std::to_string(last) + "," + std::to_string(count) + "\n";
            // The plain count of the bucket's blocks with the same filter.
            std::vector<std::string> one = {
                "count", dir(), "--from", std::to_string(first), "--to", std::to_string(last)};
            for (size_t i = 0; i + 1 < c.args.size(); i += 2)
                if (c.args[i] != "--every" && c.args[i] != "--from" && c.args[i] != "--to")
                    one.insert(one.end(), {c.args[i], c.args[i + 1]});
            EXPECT_EQ(run_qev(one).out, std::to_string(count) + "\n") << "blocks " << first << " to " << last;
        }
        Result plain = run_qev(args);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, lines);
        EXPECT_EQ(plain.err, "");
        args.push_back("--csv");
        EXPECT_EQ(run_qev(args).out, csv);
        args.back() = "--json";
        Result json = run_qev(args);
        ASSERT_EQ(json.status, 0) << json.err;
        Json array = parse_json(json.out);
        ASSERT_TRUE(json_is_array(array.get())) << json.out;
        ASSERT_EQ(json_size(array.get()), static_cast<int>(c.buckets.size())) << json.out;
        for (size_t i = 0; i < c.buckets.size(); i++) {
            const JsonNode *b = json_at(array.get(), i);
            EXPECT_EQ(json_number(b, "first"), static_cast<double>(c.buckets[i][0])) << json.out;
            EXPECT_EQ(json_number(b, "last"), static_cast<double>(c.buckets[i][1])) << json.out;
            EXPECT_EQ(json_number(b, "count"), static_cast<double>(c.buckets[i][2])) << json.out;
        }
    }
}

// With a limit the series stops where the count stops: the buckets through
// the one it stopped in, adding up to the partial count, and status 3.
TEST_F(QevOnFixtures, SeriesWithAnExceededLimitEndsInTheBucketTheCountStoppedIn) {
    Result r = run_qev({"count", dir(), "--every", "3", "--limit", "4"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "0 2 0\n3 5 5\n");
    EXPECT_EQ(run_qev({"count", dir(), "--limit", "4"}).out, "5\n");
    EXPECT_NE(r.err.find("partial series"), std::string::npos) << r.err;
    EXPECT_EQ(lines_in(r.err), 1u);
    // A limit the whole range stays within: every bucket, status 0.
    r = run_qev({"count", dir(), "--every", "3", "--limit", "12", "--csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_in(r.out), 7u) << r.out;
}

// The characters of a UTF-8 line.
std::vector<std::string> glyphs(const std::string &line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size();) {
        size_t n = 1;
        while (i + n < line.size() && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) n++;
        out.push_back(line.substr(i, n));
        i += n;
    }
    return out;
}

// The chart: as wide as COLUMNS says (standard output is no terminal here),
// one column per bucket, the tallest where the count is highest, the
// highest count on the axis, and a log scale once counts span orders of
// magnitude.
TEST_F(QevOnFixtures, SeriesChartFitsTheWidthAndScalesToTheCounts) {
    const char *saved = std::getenv("COLUMNS");
    const std::string keep = saved == nullptr ? "" : saved;
    ::setenv("COLUMNS", "60", 1);
    Result r = run_qev({"count", dir(), "--every", "1", "--chart"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 11u) << r.out;  // 8 rows, the axis, its labels, the caption
    for (const std::string &l : lines) EXPECT_LE(glyphs(l).size(), 60u) << l;
    EXPECT_EQ(lines[0].find_first_not_of(' '), lines[0].find("3 ┤")) << r.out;  // block 5's 3 logs
    EXPECT_NE(lines[10].find("linear scale"), std::string::npos) << r.out;
    // 17 buckets in the room right of the axis: 3 text columns each.
    const std::vector<std::string> top = glyphs(lines[0]);
    const size_t at = static_cast<size_t>(std::find(top.begin(), top.end(), "┤") - top.begin()) + 1;
    ASSERT_EQ(top.size(), at + 17 * 3) << lines[0];
    for (size_t b = 0; b < 17; b++) EXPECT_EQ(top[at + 3 * b], b == 5 ? "█" : " ") << "bucket " << b;
    const std::vector<std::string> bottom = glyphs(lines[7]);
    ASSERT_EQ(bottom.size(), at + 17 * 3) << lines[7];
    for (size_t b = 0; b < 17; b++) {
        const bool logs = b == 3 || b == 5 || b == 9 || b == 10 || b == 12 || b == 16;
        EXPECT_EQ(bottom[at + 3 * b] != " ", logs) << "bucket " << b;
    }
    EXPECT_NE(lines[9].find("16"), std::string::npos);

    // Counts from 1 to 700 a block: log scale, and a column per two
    // buckets when 31 do not fit.
    auto hex = [](int v) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%x", v);
        return std::string(b);
    };
    std::string logs = "[";
    for (const auto &[block, n] : {std::pair<int, int>{1, 1}, {3, 2}, {10, 40}, {20, 700}, {30, 5}})
        for (int i = 0; i < n; i++) {
            std::string one = log_json(hex(block), kAddrA, "");
            one.replace(one.find("\"0x0\",\"removed\""), 5, "\"" + hex(i) + "\"");
            logs += (logs.size() > 1 ? "," : "") + one;
        }
    logs += "]";
    const std::string file = tmp_.file("skew.json"), skew = tmp_.file("skew");
    std::ofstream(file) << logs;
    ASSERT_EQ(run_qev({"import", skew, file}).status, 0);
    ::setenv("COLUMNS", "30", 1);
    r = run_qev({"count", skew, "--every", "1", "--chart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find_first_not_of(' '), r.out.find("700 ┤")) << r.out;  // blocks 20 and 21 in one column
    EXPECT_NE(r.out.find("logs per 2 blocks"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("buckets of 1 a column"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("log scale"), std::string::npos) << r.out;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(glyphs(r.out.substr(at, nl - at)).size(), 30u) << r.out;
    if (saved == nullptr)
        ::unsetenv("COLUMNS");
    else
        ::setenv("COLUMNS", keep.c_str(), 1);
}

// Buckets of time from the timestamps the imported logs give: one line per
// bucket in each form, with its start in UTC and the hours without a block
// as empty buckets; the sum is the count.  A store with a block whose
// timestamp it lacks refuses, naming the block.
TEST(QevTimeSeries, BucketsOfHoursAndDaysFromImportedTimestamps) {
    TempDir tmp;
    constexpr uint64_t kMonday = 1704067200;  // 2024-01-01 00:00 UTC
    auto logs = [](bool all_timed) {
        std::string out = "[";
        for (int b = 0; b < 10; b++) {
            for (int n = 0; n < (b == 5 ? 2 : 1); n++) {
                char hex[32];
                std::snprintf(hex, sizeof hex, "0x%x", b);
                std::string one = log_json(hex, kAddrA, "");
                one.replace(one.find("\"0x0\",\"removed\""), 5, n == 0 ? "\"0x0\"" : "\"0x1\"");
                if (all_timed || b != 4) {
                    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(kMonday + 7200 * b));
                    one.insert(1, std::string("\"blockTimestamp\":\"") + hex + "\",");
                }
                out += (out.size() > 1 ? "," : "") + one;
            }
        }
        return out + "]";
    };
    const std::string file = tmp.file("timed.json"), dir = tmp.file("timed");
    std::ofstream(file) << logs(true);
    ASSERT_EQ(run_qev({"import", dir, file}).status, 0);

    Result r = run_qev({"count", dir, "--every", "1d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 9 2024-01-01T00:00:00Z 11\n");
    r = run_qev({"count", dir, "--every", "1h", "--csv", "--from", "1", "--to", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "first,last,start,count\n"
              "1,1,2024-01-01T02:00:00Z,1\n"
              "2,1,2024-01-01T03:00:00Z,0\n"
              "2,2,2024-01-01T04:00:00Z,1\n"
              "3,2,2024-01-01T05:00:00Z,0\n"
              "3,3,2024-01-01T06:00:00Z,1\n");
    r = run_qev({"count", dir, "--every", "6h", "--json", "--address", kAddrA});
    ASSERT_EQ(r.status, 0) << r.err;
    Json array = parse_json(r.out);
    ASSERT_TRUE(json_is_array(array.get())) << r.out;
    ASSERT_EQ(json_size(array.get()), 4) << r.out;  // 00:00, 06:00, 12:00 and 18:00 (block 9)
    const int64_t want[4][3] = {{0, 2, 3}, {3, 5, 4}, {6, 8, 3}, {9, 9, 1}};
    for (int i = 0; i < 4; i++) {
        const JsonNode *b = json_at(array.get(), i);
        EXPECT_EQ(json_number(b, "first"), want[i][0]) << r.out;
        EXPECT_EQ(json_number(b, "last"), want[i][1]) << r.out;
        EXPECT_EQ(json_number(b, "count"), want[i][2]) << r.out;
    }
    EXPECT_EQ(std::string(json_str(json_get(json_at(array.get(), 1), "start"))), "2024-01-01T06:00:00Z") << r.out;
    r = run_qev({"count", dir, "--every", "1w"});
    EXPECT_EQ(r.out, "0 9 2024-01-01T00:00:00Z 11\n");  // a Monday: the week's first day
    r = run_qev({"count", dir, "--every", "1h", "--chart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("logs per hour (UTC), blocks 0 to 9"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2024-01-01T00:00Z"), std::string::npos) << r.out;

    const std::string gap_file = tmp.file("gap.json"), gap = tmp.file("gap");
    std::ofstream(gap_file) << logs(false);
    ASSERT_EQ(run_qev({"import", gap, gap_file}).status, 0);
    r = run_qev({"count", gap, "--every", "1d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("qev count: 1 block of the range (block 4) has no timestamp yet"), std::string::npos) << r.err;
    r = run_qev({"count", gap, "--every", "1d", "--from", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5 9 2024-01-01T00:00:00Z 6\n");
}

TEST_F(QevOnFixtures, StatsReportCountsPagesAndAllocatedBytes) {
    // The fixture's one blocks page is not sealed (the opening would remove
    // an index file of it); an index file as a sealed page 01 would have it
    // is counted all the same.
    write_file(dir() + "/01.v.qev", std::string(5000, 'v'));
    uint64_t allocated = 0;
    for (const char *name : {"toc.txt", "state.qev", "00.b.qev", "00.a.qev", "00.t.qev", "01.v.qev"}) {
        struct stat st;
        ASSERT_EQ(::stat((dir() + "/" + name).c_str(), &st), 0) << name;
        allocated += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    write_file(dir() + "/notes.qev", "not a page file");  // not counted

    Result json = run_qev({"stats", dir(), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json object = parse_json(json.out);
    ASSERT_TRUE(object) << json.out;
    EXPECT_EQ(json_number(object.get(), "blocks"), 17);
    EXPECT_EQ(json_number(object.get(), "logs"), 12);
    EXPECT_EQ(json_number(object.get(), "newest_block"), 16);
    const JsonNode *pages = json_get(object.get(), "pages");
    EXPECT_EQ(json_number(pages, "blocks"), 1);
    EXPECT_EQ(json_number(pages, "addresses"), 1);
    EXPECT_EQ(json_number(pages, "topics"), 1);
    EXPECT_EQ(json_number(pages, "index"), 1);
    EXPECT_EQ(json_number(object.get(), "disk_bytes"), static_cast<double>(allocated));

    Result plain = run_qev({"stats", dir()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const std::string line :
         {"blocks:         17\n", "logs:           12\n", "newest block:   16\n", "blocks pages:   1\n",
          "address pages:  1\n", "topic pages:    1\n", "index files:    1\n"}) {
        EXPECT_NE(plain.out.find(line), std::string::npos) << line << plain.out;
    }
    EXPECT_NE(plain.out.find("(" + std::to_string(allocated) + " bytes)"), std::string::npos) << plain.out;
}

// The disk bytes of qev stats include the value index's run files (the
// runs over the newest logs, made once a run holds 65,536 logs or more),
// which are not counted as index files of sealed pages.
TEST(QevStats, DiskBytesIncludeRunFiles) {
    TempDir tmp;
    const std::string dir = tmp.sub("s");
    {
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        std::vector<qev_log_t> logs;
        for (uint64_t b = 0; b < 4000; b++)
            for (uint64_t j = 0; j < 50; j++) logs.push_back(make_log(b, j % 9, {b % 7}));
        ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
        qev_index_state_t st;
        ASSERT_EQ(qev_index_wait(store, -1, &st), QEV_OK);
        qev_free(store);
    }
    uint64_t allocated = 0, runs = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "chain.txt" || name == "hashes.qev") continue;
        struct stat st;
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0) << name;
        allocated += static_cast<uint64_t>(st.st_blocks) * 512;
        runs += name.find(".r.qev") != std::string::npos;
    }
    ASSERT_GE(runs, 1u);
    Result json = run_qev({"stats", dir, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json object = parse_json(json.out);
    ASSERT_TRUE(object) << json.out;
    EXPECT_EQ(json_number(object.get(), "disk_bytes"), static_cast<double>(allocated));
    EXPECT_EQ(json_number(json_get(object.get(), "pages"), "index"), 0);
}

TEST(QevStats, EmptyStoreHasNoNewestBlock) {
    TempDir tmp;
    ASSERT_EQ(run_qev({"import", tmp.file("s"), "-"}, "[]").status, 0);
    Result json = run_qev({"stats", tmp.file("s"), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json object = parse_json(json.out);
    EXPECT_EQ(json_number(object.get(), "blocks"), 0);
    EXPECT_TRUE(json_is_null(json_get(object.get(), "newest_block")));
    EXPECT_NE(run_qev({"stats", tmp.file("s")}).out.find("newest block:   none\n"), std::string::npos);
    EXPECT_TRUE(json_is_null(json_get(object.get(), "chain")));
    EXPECT_NE(run_qev({"stats", tmp.file("s")}).out.find("chain:          none recorded\n"), std::string::npos);
    Result count = run_qev({"count", tmp.file("s"), "--json"});
    Json c = parse_json(count.out);
    EXPECT_EQ(json_number(c.get(), "count"), 0);
    EXPECT_TRUE(json_is_null(json_get(c.get(), "to")));
}

// The index's coverage: what is not in a file or in runs is counted as not
// indexed, so the three add up to the store's logs, in JSON and in the text.
TEST(QevStats, IndexCoverageAddsUpToTheLogs) {
    TempDir tmp;
    ASSERT_EQ(run_qev({"import", tmp.file("s"), fixture("getlogs_answer.json")}).status, 0);
    Result json = run_qev({"stats", tmp.file("s"), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json object = parse_json(json.out);
    const JsonNode *index = json_get(object.get(), "index");
    ASSERT_TRUE(json_is_object(index)) << json.out;
    EXPECT_EQ(json_number(index, "sealed_pages"), 0);
    EXPECT_EQ(json_number(index, "pages_with_files"), 0);
    EXPECT_EQ(json_number(index, "file_logs") + json_number(index, "run_logs") + json_number(index, "unindexed_logs"),
              json_number(object.get(), "logs"));
    // qev stats opens it for reading only: its index builds on one thread.
    EXPECT_EQ(json_number(index, "threads"), 1);
    EXPECT_TRUE(json_is_false(json_get(index, "lagging")));
    const std::string text = run_qev({"stats", tmp.file("s")}).out;
    EXPECT_NE(text.find("index:          0 of 0 sealed pages have index files, "), std::string::npos) << text;
}

TEST(QevStats, ReadingCommandsNeverCreateAStore) {
    TempDir tmp;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"count", tmp.path()}, {"stats", tmp.path()}, {"count", tmp.file("missing")}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Result r = run_qev(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        EXPECT_TRUE(r.err.find("not a qev store") != std::string::npos ||
                    r.err.find("No such file or directory") != std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// ---------------------------------------------------------------------------
// Import.

TEST(QevImport, ReadsFilesAndStandardInputInBlockOrder) {
    const std::string answer = read_file(fixture("getlogs_answer.json"));
    const std::string array = read_file(fixture("logs_array.json"));
    struct Case {
        const char *name;
        std::vector<std::string> files;  // after DATADIR
        std::string input;
        int64_t logs;
    };
    TempDir tmp;
    write_file(tmp.file("both.json"), array + "\n" + answer);  // later blocks first, two answers in one file
    const Case cases[] = {
        {"standard input", {}, answer, 8},
        {"dash", {"-"}, array, 4},
        {"two files", {fixture("logs_array.json"), fixture("getlogs_answer.json")}, "", 12},
        {"two answers in one file", {tmp.file("both.json")}, "", 12},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = tmp.file("s" + std::to_string(n++));
        std::vector<std::string> args = {"import", dir};
        args.insert(args.end(), c.files.begin(), c.files.end());
        Result r = run_qev(args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("imported " + std::to_string(c.logs) + " logs"), std::string::npos) << r.out;
        EXPECT_EQ(run_qev({"count", dir}).out, std::to_string(c.logs) + "\n");
    }
}

TEST(QevImport, RefusesMalformedAnswersAndChangesNothing) {
    const std::string A = "\"" + kAddrA + "\"", T = "\"" + kTransfer + "\"";
    const std::string good = log_json("0x1", kAddrA, T);
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"{\"result\": [", "not valid JSON at line 1"},
        {"[\n" + good + ",\n nope]", "not valid JSON at line 3"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"query returned more than 10000 results"}})",
         "answer 1 is a JSON-RPC error: query returned more than 10000 results"},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", "answer 1 is neither an eth_getLogs answer nor an array of logs"},
        {"\"0x1\"", "neither an eth_getLogs answer"},
        {"[" + good + ", 7]", "answer 1, log 2: logs item is not object"},
        {"[" + good + "] [" + good + ", []]", "answer 2, log 2: logs item is not object"},
        {R"([{"blockNumber":5,"address":)" + A + R"(,"topics":[]}])", "log 1: logs item, block_number is not a string"},
        {R"([{"address":)" + A + R"(,"topics":[]}])", "block_number is not a string"},
        {"[" + log_json("0x", kAddrA, "") + "]", "block_number \"0x\" is not \"0x\" and 1 to 16 hex digits"},
        {"[" + log_json("12", kAddrA, "") + "]", "block_number \"12\" is not"},
        {"[" + log_json("0x1g", kAddrA, "") + "]", "block_number \"0x1g\" is not"},
        {"[" + log_json("0x10000000000000000", kAddrA, "") + "]", "block_number range error"},
        {"[" + log_json("0x8000000000000000", kAddrA, "") + "]", "block_number range error"},
        {"[" + log_json("0x1", "0x1234", "") + "]", "address is too short"},
        {"[" + log_json("0x1", kAddrA + "00", "") + "]", "address is not \"0x\" and 40 hex digits"},
        {"[" + log_json("0x1", "0x" + std::string(40, 'z'), "") + "]", "address is not"},
        {R"([{"blockNumber":"0x1","topics":[]}])", "address is not a string"},
        {R"([{"blockNumber":"0x1","address":)" + A + "}]", "item, topics is not an array"},
        {"[" + log_json("0x1", kAddrA, T + "," + T + "," + T + "," + T + "," + T) + "]", "logs item, too many topics"},
        {"[" + log_json("0x1", kAddrA, T + ",\"0x12\"") + "]", "item, 1 topic is too short"},
        {"[" + log_json("0x1", kAddrA, "null") + "]", "item, 0 topic is not a string"},
        {R"([{"blockNumber":"0x1","address":)" + A + R"(,"topics":[],"blockNumber":"0x2"}])",
         "log 1: logs item, blockNumber: given twice"},
        {R"([{"address":)" + A + R"(,"blockNumber":"0x1","address":)" + A + R"(,"topics":[]}])",
         "log 1: logs item, address: given twice"},
        {R"([{"blockNumber":"0x1","address":)" + A + R"(,"topics":[],"logIndex":"0x0","logIndex":"0x1"}])",
         "log 1: logs item, logIndex: given twice"},
        {"[" + log_json("0x1", kAddrA, "\"" + kTransfer.substr(0, 65) + "x\"") + "]",
         "item, 0 topic is not \"0x\" and 64 hex digits"},
        // A log index twice in one answer, as the fetcher refuses it; the
        // same log in two answers is a repeat, left out.
        {"[" + log_json("0x2", kAddrA, T) + "," + log_json("0x1", kAddrA, T) + "," + log_json("0x2", kAddrA, T) + "]",
         "answer 1, logs item, logIndex 0x0 repeats in block 2"},
    };
    TempDir tmp;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = tmp.file("in" + std::to_string(n) + ".json");
        write_file(file, c.text);
        const std::string dir = tmp.file("s" + std::to_string(n++));
        Result r = run_qev({"import", dir, fixture("getlogs_answer.json"), file});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(file + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        // Inputs are checked before the store is touched.
        EXPECT_FALSE(exists(dir)) << dir;
    }
}

TEST(QevImport, RefusesBlocksTheStoreAlreadyHolds) {
    TempDir tmp;
    const std::string dir = tmp.file("s");
    ASSERT_EQ(run_qev({"import", dir, fixture("getlogs_answer.json")}).status, 0);  // newest block 10
    const std::string T = "\"" + kTransfer + "\"";
    struct Case {
        std::string text;
        int status;
        std::string message;
        int64_t logs_after;
    };
    const Case cases[] = {
        {"[" + log_json("0x9", kAddrA, T) + "]", 1, "block 9 is older than the store's newest block 10", 8},
        {"[" + log_json("0xb", kAddrA, T) + "," + log_json("0x3", kAddrA, T) + "]", 1,
         "block 3 is older than the store's newest block 10", 8},
        {"[" + log_json("0xa", kAddrA, T) + "]", 1, "block 10 is the store's newest block", 8},
        {"[" + log_json("0xb", kAddrA, T) + "]", 0, "imported 1 logs of 1 blocks (11 to 11)", 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Result r = run_qev({"import", dir, "-"}, c.text);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((r.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ(run_qev({"count", dir}).out, std::to_string(c.logs_after) + "\n");
    }
}

TEST(QevImport, RefusesBlocksThatWouldFillTheDisk) {
    // Valid, but its records alone would need 2^63 blocks' worth of pages.
    TempDir tmp;
    Result r = run_qev({"import", tmp.file("s"), "-"},
                       "[" + log_json("0x7fffffffffffffff", kAddrA, "\"" + kTransfer + "\"") + "]");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("need"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of new page files, more than the"), std::string::npos) << r.err;
    EXPECT_EQ(manifest(tmp.file("s")), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(QevImport, LeavesOutRepeatsRemovedLogsAndWithSkipStoredTheStoredBlocks) {
    const std::string T = "\"" + kTransfer + "\"";
    auto log = [&](const std::string &block, const std::string &index, bool removed = false) {
        std::string l = log_json(block, kAddrA, T);
        l.replace(l.find("\"logIndex\":\"0x0\""), 16, "\"logIndex\":\"" + index + "\"");
        if (removed) l.replace(l.find("\"removed\":false"), 15, "\"removed\":true");
        return l;
    };
    TempDir tmp;
    // Two answers that overlap in block 0xc, and a removed log.
    write_file(tmp.file("a.json"), "[" + log("0xb", "0x0") + "," + log("0xc", "0x0") + "," + log("0xc", "0x1") + "]");
    write_file(tmp.file("b.json"),
               "[" + log("0xc", "0x1") + "," + log("0xc", "0x2", true) + "," + log("0xd", "0x0") + "]");
    const std::string dir = tmp.file("s");
    Result r = run_qev({"import", dir, tmp.file("a.json"), tmp.file("b.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("imported 4 logs of 3 blocks (11 to 13)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("left out 1 removed logs, 1 repeated logs and 0 logs of blocks the store holds\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run_qev({"count", dir}).out, "4\n");

    // Blocks 0xc to 0xe: refused as they are, the part above the store's
    // blocks imported with --skip-stored.
    write_file(tmp.file("c.json"), "[" + log("0xc", "0x5") + "," + log("0xd", "0x1") + "," + log("0xe", "0x0") + "]");
    r = run_qev({"import", dir, tmp.file("c.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("block 12 is older than the store's newest block 13"), std::string::npos) << r.err;
    r = run_qev({"import", "--skip-stored", dir, tmp.file("c.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("imported 1 logs of 1 blocks (14 to 14)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("and 2 logs of blocks the store holds"), std::string::npos) << r.out;
    EXPECT_EQ(run_qev({"count", dir}).out, "5\n");
    r = run_qev({"import", "--skip-stored", dir, tmp.file("c.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("nothing to import"), std::string::npos) << r.out;
    EXPECT_EQ(run_qev({"count", dir}).out, "5\n");

    // A log index that is no quantity is refused like any other bad field.
    write_file(tmp.file("d.json"), "[" + log("0xf", "7") + "]");
    r = run_qev({"import", dir, tmp.file("d.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("log 1: logs item, logIndex \"7\" is not \"0x\" and 1 to 16 hex digits"), std::string::npos)
        << r.err;
}

// Logs of blocks [first, last], `per_block` a block with log indexes 0 up,
// as a node writes them (with the fields the import does not read); the
// address is kAddrA for every third log of a block, kAddrB otherwise.
// Written in pieces to `out` so that inputs of any size can be made.
template <class Out>
void write_logs(Out &&out, uint64_t first, uint64_t last, uint64_t per_block) {
    std::string text;
    char buf[1024];
    bool comma = false;
    for (uint64_t b = first; b <= last; b++) {
        for (uint64_t i = 0; i < per_block; i++) {
            const std::string &address = i % 3 == 0 ? kAddrA : kAddrB;
            std::snprintf(buf, sizeof buf,
                          R"(%s{"address":"%s","topics":["%s","0x%064)" PRIx64 R"("],"data":"0x%0128)" PRIx64
                          R"(","blockNumber":"0x%)" PRIx64 R"(","transactionHash":"0x%064)" PRIx64
                          R"(","transactionIndex":"0x0","blockHash":"0x%064)" PRIx64 R"(","logIndex":"0x%)" PRIx64
                          R"(","removed":false})",
                          comma ? "," : "", address.c_str(), kTransfer.c_str(), i, b * 1000 + i, b, b * 1000 + i, b, i);
            comma = true;
            text += buf;
            if (text.size() > (1 << 20)) {
                out(text);
                text.clear();
            }
        }
    }
    out(text);
}

std::string logs_answer(uint64_t first, uint64_t last, uint64_t per_block) {
    std::string text = R"({"jsonrpc":"2.0","id":1,"result":[)";
    write_logs([&](const std::string &piece) { text += piece; }, first, last, per_block);
    return text + "]}";
}

// A run of qev with its standard input from a file, either opened as the
// input or written into a pipe, and the child's peak resident set size.
struct MeasuredRun {
    int status = -1;
    std::string out, err;
    uint64_t peak_rss = 0;  // bytes
};

MeasuredRun run_qev_measured(const std::vector<std::string> &args, const std::string &input, bool pipe_it,
                             const TempDir &tmp) {
    MeasuredRun r;
    const std::string out_path = tmp.file("measured.out"), err_path = tmp.file("measured.err");
    int p[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_it) {
        if (pipe(p) != 0) return r;
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        posix_spawn_file_actions_addclose(&fa, p[1]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = qev_binary();
    std::vector<char *> argv = argv_of(program, args);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_it) {
        ::close(p[0]);
        if (rc == 0) {
            std::ifstream in(input, std::ios::binary);
            std::vector<char> buf(1 << 20);
            while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
                const char *at = buf.data();
                size_t left = static_cast<size_t>(in.gcount());
                while (left > 0) {
                    const ssize_t w = ::write(p[1], at, left);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) break;
                    at += w;
                    left -= static_cast<size_t>(w);
                }
                if (left > 0) break;  // the child stopped reading
            }
        }
        ::close(p[1]);
    }
    if (rc != 0) return r;
    int wstatus = 0;
    struct rusage ru {};
    while (wait4(pid, &wstatus, 0, &ru) < 0 && errno == EINTR) {}
    r.status = exit_status(wstatus);
    r.peak_rss = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// An input of about 1 GB, read from a file and from a pipe: the store gets
// every log, and the tool's peak memory stays far below the input's size (a
// reader that holds the whole input takes several times the input).  The
// bound leaves room for the store's mapped pages (some 80 MB here) and the
// tool's fixed buffers.
TEST(QevImport, LargeInputFromAFileAndFromAPipeInBoundedMemory) {
#ifdef QEV_TEST_SANITIZED
    const uint64_t blocks = 2000;  // the sanitizers' own memory makes a bound meaningless: only the logs are checked
#else
    const uint64_t blocks = 17000;
#endif
    const uint64_t per_block = 100, logs = blocks * per_block;
    TempDir tmp;
    const std::string input = tmp.file("large.json");
    {
        std::ofstream f(input, std::ios::binary);
        f << R"({"jsonrpc":"2.0","id":1,"result":[)";
        write_logs([&](const std::string &piece) { f << piece; }, 1, blocks, per_block);
        f << "]}\n";
        ASSERT_TRUE(f.good());
    }
    for (const bool pipe_it : {false, true}) {
        SCOPED_TRACE(pipe_it ? "pipe" : "file");
        const std::string dir = tmp.file(pipe_it ? "from_pipe" : "from_file");
        MeasuredRun r = run_qev_measured({"import", dir}, input, pipe_it, tmp);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "imported " + std::to_string(logs) + " logs of " + std::to_string(blocks) + " blocks (1 to " +
                             std::to_string(blocks) + "); the store holds " + std::to_string(blocks + 1) +
                             " blocks and " + std::to_string(logs) + " logs\n");
#ifndef QEV_TEST_SANITIZED
        const uint64_t size = static_cast<uint64_t>(std::filesystem::file_size(input));
        EXPECT_GT(size, uint64_t{1000000000});
        EXPECT_LT(r.peak_rss, uint64_t{200} << 20) << "input of " << size << " bytes";
#endif
        EXPECT_EQ(manifest(dir), (std::pair<uint64_t, uint64_t>{blocks + 1, logs}));
        EXPECT_EQ(run_qev({"count", dir, "--address", kAddrA}).out, std::to_string(blocks * 34) + "\n");
        EXPECT_EQ(
            run_qev({"count", dir, "--from", "1000", "--to", "1999", "--topic1", "0x" + std::string(62, '0') + "05"})
                .out,
            "1000\n");
    }
}

// One block of more logs than one insert takes spans inserts: the store gets
// it whole, and the tool's peak memory (the child's peak resident size) is
// that of the same logs spread over blocks of 1,000, give or take one
// insert's batch; a batch of the whole block took 160 bytes a log more.
TEST(QevImport, OneHugeBlockTakesTheMemoryOfSmallOnes) {
#ifdef QEV_TEST_SANITIZED
    const uint64_t logs = 140000;  // the sanitizers' own memory makes a bound meaningless: only the logs are checked
#else
    const uint64_t logs = 300000;
#endif
    TempDir tmp;
    [[maybe_unused]] uint64_t peak[2] = {};  // one block, spread
    for (const bool one : {true, false}) {
        SCOPED_TRACE(one ? "one block" : "blocks of 1,000");
        const uint64_t blocks = one ? 1 : logs / 1000, per_block = logs / blocks;
        const std::string input = tmp.file("in.json"), dir = tmp.file(one ? "one" : "spread");
        {
            std::ofstream f(input, std::ios::binary);
            f << "[";
            write_logs([&](const std::string &piece) { f << piece; }, 1, blocks, per_block);
            f << "]\n";
            ASSERT_TRUE(f.good());
        }
        MeasuredRun r = run_qev_measured({"import", dir}, input, false, tmp);
        ASSERT_EQ(r.status, 0) << r.err;
        peak[one ? 0 : 1] = r.peak_rss;
        EXPECT_EQ(manifest(dir), (std::pair<uint64_t, uint64_t>{blocks + 1, logs}));
        EXPECT_EQ(run_qev({"count", dir, "--from", "1", "--to", "1"}).out, std::to_string(per_block) + "\n");
        EXPECT_EQ(run_qev({"count", dir, "--address", kAddrA}).out,
                  std::to_string(blocks * ((per_block + 2) / 3)) + "\n");
        // The block's last log, past every batch boundary, is there once.
        char last[67];
        std::snprintf(last, sizeof last, "0x%064" PRIx64, per_block - 1);
        EXPECT_EQ(run_qev({"count", dir, "--topic1", last}).out, std::to_string(blocks) + "\n");
        std::filesystem::remove(input);
    }
#ifndef QEV_TEST_SANITIZED
    EXPECT_LT(peak[0], peak[1] + (uint64_t{24} << 20)) << "one block: " << peak[0] << " bytes, spread: " << peak[1];
#endif
}

// Inputs out of block order that overlap, each of more logs than are sorted
// in memory at once and than one insert takes: the logs go in sorted, each
// block and log index once, every block whole.
TEST(QevImport, LargeInputsOutOfOrderAreMergedAndTheirRepeatsLeftOut) {
    TempDir tmp;
    write_file(tmp.file("late.json"), logs_answer(500, 1499, 70));  // 70,000 logs
    write_file(tmp.file("early.json"), logs_answer(0, 999, 70));    // blocks 500 to 999 again
    const std::string dir = tmp.file("s");
    Result r = run_qev({"import", dir, tmp.file("late.json"), tmp.file("early.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "imported 105000 logs of 1500 blocks (0 to 1499); the store holds 1500 blocks and 105000 logs\n"
              "left out 0 removed logs, 35000 repeated logs and 0 logs of blocks the store holds\n");
    for (const auto &[from, to, count] :
         {std::tuple{0, 499, 35000}, {500, 999, 35000}, {936, 937, 140}, {0, 1499, 105000}}) {
        EXPECT_EQ(run_qev({"count", dir, "--from", std::to_string(from), "--to", std::to_string(to)}).out,
                  std::to_string(count) + "\n")
            << from << " to " << to;
    }
    EXPECT_EQ(run_qev({"count", dir, "--address", kAddrA}).out, std::to_string(1500 * 24) + "\n");
}

// A fault after more than a chunk and a sorted run of good logs: nothing is
// stored, the store is not even created, and the fault is named where it is.
TEST(QevImport, FaultLateInALargeInputStoresNothing) {
    const std::string T = "\"" + kTransfer + "\"";
    std::string good = logs_answer(1, 1000, 70);  // 70,000 logs on one line, over 40 MB
    good.resize(good.size() - 2);                 // "]}"
    struct Fault {
        std::string text;
        std::string message;
    };
    const Fault cases[] = {
        {good + "," + log_json("0x3e9", "0x1234", T) + "]}",
         "standard input: answer 1, log 70001: logs item, address is too short"},
        {good + "]}\n[" + log_json("0x3e9", kAddrA, T) + ",\n nope]", "standard input: not valid JSON at line 3"},
        {good + "]}\n[" + log_json("0x3e9", kAddrA, T) + ",", "standard input: not valid JSON at line 2"},
        {good + "]}" + R"({"error":{"code":-32000,"message":"header not found"}})",
         "standard input: answer 2 is a JSON-RPC error: header not found"},
    };
    TempDir tmp;
    for (const Fault &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string dir = tmp.file("s");
        Result r = run_qev({"import", dir}, c.text);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("qev import: " + c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; nothing imported\n"), std::string::npos) << r.err;
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(dir));
    }
}

// No logs at all, from a file or standard input, empty or blank: a store
// with nothing in it.
TEST(QevImport, EmptyInputImportsNothing) {
    TempDir tmp;
    write_file(tmp.file("empty.json"), "");
    write_file(tmp.file("blank.json"), " \n\t\r\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"-"}, "\n\n   "},
        {{tmp.file("empty.json")}, ""},
        {{tmp.file("blank.json"), tmp.file("empty.json")}, ""},
        {{tmp.file("empty.json"), "-"}, "[] {\"result\":[]}"},
    };
    int n = 0;
    for (const auto &[files, input] : cases) {
        const std::string dir = tmp.file("s" + std::to_string(n++));
        SCOPED_TRACE(dir);
        std::vector<std::string> args = {"import", dir};
        args.insert(args.end(), files.begin(), files.end());
        Result r = run_qev(args, input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "nothing to import; the store holds 0 blocks and 0 logs\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(manifest(dir), (std::pair<uint64_t, uint64_t>{0, 0}));
    }
}

// The logs wait in a temporary file in $TMPDIR: it leaves nothing there,
// and one that cannot be made refuses the import before the store is made.
TEST(QevImport, TemporaryFileGoesInTmpdirAndLeavesNothing) {
    TempDir tmp;
    const char *had = std::getenv("TMPDIR");
    const std::string saved = had != nullptr ? had : "";
    auto run_with_tmpdir = [&](const std::string &tmpdir, const std::string &dir) {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        Result r = run_qev({"import", dir, fixture("getlogs_answer.json")});
        if (had != nullptr) {
            ::setenv("TMPDIR", saved.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        return r;
    };
    const std::string spool = tmp.sub("spool");
    Result r = run_with_tmpdir(spool, tmp.file("s"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(spool));

    const std::string missing = tmp.file("missing");
    r = run_with_tmpdir(missing, tmp.file("t"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qev import: temporary file in " + missing + ": create: " + std::strerror(ENOENT) +
                         "; nothing imported\n");
    EXPECT_FALSE(exists(tmp.file("t")));
}

// A store held open by this process is refused by every command that
// writes, clearly; count and stats read it beside its writer.
TEST(QevStore, InUseByAnotherStoreIsRefusedByEveryWritingCommand) {
    TempDir tmp;
    const std::string dir = tmp.file("s");
    ASSERT_EQ(run_qev({"import", dir, fixture("getlogs_answer.json")}).status, 0);
    HttpNode node([](const RpcRequest &) { return Reply::json(R"({"id":1,"result":"0x20"})"); });
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    const std::vector<std::string> commands[] = {
        {"import", dir, fixture("logs_array.json")},
        {"sync", dir, "--rpc", node.url()},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        Result r = run_qev(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir + " is in use by another store"), std::string::npos) << r.err;
    }
    const Result count = run_qev({"count", dir});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, "8\n");
    const Result stats = run_qev({"stats", dir});
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("8"), std::string::npos) << stats.out;
    uint64_t logs = 0;
    qev_logs_count(store, &logs);
    EXPECT_EQ(logs, 8u);
    qev_free(store);
}

// count, stats and verify beside the store's writer (held open by this
// process) and on a directory nobody may write: they open it for reading
// only and use the index files the writer made, as stats shows, and their
// counts are exact.
TEST(QevStore, ReadingCommandsUseTheWritersIndexFilesBesideItAndReadOnly) {
    TempDir tmp;
    const std::string dir = tmp.file("s");
    std::vector<qev_log_t> logs;
    std::map<uint64_t, int64_t> per_address;
    for (uint64_t b = 0; b < 2 * QEV_BLOCKS_PER_PAGE + 400; b += 20) {
        const uint64_t a = (b / 20) % 5;
        logs.push_back(make_log(b, a, {b % 3}));
        per_address[a]++;
    }
    std::filesystem::create_directories(dir);
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
    qev_index_state_t written{};
    qev_index_wait(store, 60000, &written);
    ASSERT_TRUE(written.complete);
    ASSERT_EQ(written.pages_with_files, 2u);
    const auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        const Result stats = run_qev({"stats", dir, "--json"});
        ASSERT_EQ(stats.status, 0) << stats.err;
        Json object = parse_json(stats.out);
        const JsonNode *index = json_get(object.get(), "index");
        EXPECT_EQ(json_number(index, "sealed_pages"), 2);
        EXPECT_EQ(json_number(index, "pages_with_files"), 2);
        EXPECT_EQ(json_number(index, "file_logs"), static_cast<int64_t>(written.file_logs));
        for (const auto &[a, n] : per_address) {
            const Result count = run_qev({"count", dir, "--address", address_hex(a)});
            EXPECT_EQ(count.status, 0) << count.err;
            EXPECT_EQ(count.out, std::to_string(n) + "\n") << a;
        }
        const Result verify = run_qev({"verify", dir});
        EXPECT_EQ(verify.status, 0) << verify.err;
        EXPECT_EQ(verify.out, dir + ": no problems\n");
    };
    check("beside the writer");
    qev_free(store);
    for (const auto &e : std::filesystem::directory_iterator(dir))
        std::filesystem::permissions(e.path(),
                                     std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
    ::chmod(dir.c_str(), 0555);
    // As root the permissions bind nobody: the directory cannot be written
    // only when the suite runs as another user; the counts must hold either way.
    check("on a directory nobody may write");
    ::chmod(dir.c_str(), 0755);
}

// ---------------------------------------------------------------------------
// Sync against scripted nodes.

TEST(QevSync, ReportsAFailingNodeAndNeverShowsTheUrlsSecrets) {
    HttpNode node([](const RpcRequest &r) {
        if (r.body.find("eth_blockNumber") != std::string::npos) {
            return Reply::json(R"({"jsonrpc":"2.0","id":1,"result":"0x40"})");
        }
        return Reply::code(500, "{}");
    });
    TempDir tmp;
    const std::string url =
        "http://operator:hunter2@127.0.0.1:" + std::to_string(node.port()) + "/v3/key0123456789?apikey=s3cr3t";
    Result r = run_qev({"sync", tmp.file("s"), "--rpc", url, "--max-failures", "2"});
    EXPECT_EQ(r.status, 1);
    const std::string shown = "http://127.0.0.1:" + std::to_string(node.port());
    EXPECT_NE(r.err.find("qev sync: node " + shown + " failed: server responded with code 500"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(2 failures in a row)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qev sync: giving up: the node failed 2 times in a row"), std::string::npos) << r.err;
    const std::string log = read_file(tmp.file("s/qev.log"));
    EXPECT_NE(log.find("failed perform upstream pool: error when querying the node for logs"), std::string::npos);
    for (const char *secret : {"operator", "hunter2", "key0123456789", "s3cr3t", "/v3"}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// Following a node whose chain then forks below every hash the store keeps:
// the follow stops with status 1 and the reason, the store as it was.
TEST(QevSync, FollowStopsWhenTheChainForksBelowTheKeptHashes) {
    constexpr uint64_t kHeight = 600;
    const std::string T = "\"" + kTransfer + "\"";
    HttpNode node([&](const RpcRequest &r) {
        char text[96];
        if (r.method == "eth_blockNumber") {
            std::snprintf(text, sizeof text, "{\"jsonrpc\":\"2.0\",\"id\":%lld,\"result\":\"0x%" PRIx64 "\"}", r.id,
                          kHeight);
            return Reply::json(text);
        }
        std::string logs;  // a log in every seventh block, whichever fork it is on
        for (uint64_t b = r.from; b <= r.to; b++) {
            if (b % 7 != 0) continue;
            std::snprintf(text, sizeof text, "0x%" PRIx64, b);
            logs += (logs.empty() ? "" : ",") + log_json(text, kAddrA, T);
        }
        return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) + ",\"result\":[" + logs + "]}");
    });
    TempDir tmp;
    const std::string dir = tmp.file("s");
    Background sync(qev_binary(), {"sync", dir, "--rpc", node.url(), "--follow", "--confirmations", "0"},
                    tmp.file("out"), tmp.file("err"));
    ASSERT_TRUE(sync.running());
    // Caught up: the newest logged block is 595, and the 256 newest hashes are kept.
    const int64_t full_hashes = 24 + 256 * 32 + 8;
    ASSERT_TRUE(wait_until([&] { return manifest(dir).first == 596 && file_size(dir + "/hashes.qev") == full_hashes; },
                           std::chrono::seconds(60)))
        << read_file(tmp.file("err"));
    const auto before = manifest(dir);
    node.set_fork(100, 1);
    EXPECT_EQ(sync.wait(std::chrono::seconds(60)), 1);
    const std::string err = read_file(tmp.file("err"));
    EXPECT_NE(err.find("qev sync: stopped: reorganisation deeper than the 256 kept hashes"), std::string::npos) << err;
    EXPECT_EQ(manifest(dir), before);
    EXPECT_EQ(run_qev({"count", dir}).out, std::to_string(before.second) + "\n");
    EXPECT_EQ(before.second, 596u / 7 + 1);
    // The chain and its kept hashes, as qev stats shows them.
    Result stats = run_qev({"stats", dir, "--json"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    Json object = parse_json(stats.out);
    const JsonNode *chain = json_get(object.get(), "chain");
    EXPECT_EQ(json_number(chain, "id"), 31337);
    EXPECT_EQ(std::string(json_str(json_get(chain, "genesis"))), chain_hash(0));
    EXPECT_EQ(json_number(chain, "kept_hashes"), 256);
    EXPECT_EQ(json_number(chain, "newest_kept"), static_cast<double>(kHeight));
    const std::string plain = run_qev({"stats", dir}).out;
    EXPECT_NE(plain.find("chain:          31337, block 0 " + chain_hash(0) + "\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("kept hashes:    256, up to block 600\n"), std::string::npos) << plain;
}

// qev count in other processes while qev sync --follow grows the store and
// undoes a fork: every answer is the count of a state the store went
// through.  A log in every third block; the second fork, from block kFork
// on, has two in each such block, so a count made of the old fork's
// counters and the new fork's blocks (or the reverse) matches no state.
TEST(QevSync, CountsBesideAFollowingSyncAreEachOfAStateItWentThrough) {
    constexpr uint64_t kFork = 260, kFirstTop = 300, kLastTop = 420;
    std::atomic<uint64_t> top{kFirstTop};
    HttpNode node([&](const RpcRequest &r) {
        char text[96];
        if (r.method == "eth_blockNumber") {
            std::snprintf(text, sizeof text, "{\"jsonrpc\":\"2.0\",\"id\":%lld,\"result\":\"0x%" PRIx64 "\"}", r.id,
                          top.load());
            return Reply::json(text);
        }
        std::string logs;
        for (uint64_t b = r.from; b <= r.to && r.parsed; b++) {
            if (b % 3 != 0) continue;
            const uint32_t v = r.by_hash ? r.variant : node.variant_of(b);
            std::snprintf(text, sizeof text, "0x%" PRIx64, b);
            for (int i = 0; i < (v == 0 ? 1 : 2); i++) {
                logs += logs.empty() ? "" : ",";
                logs += R"({"address":")" + kAddrA + R"(","topics":[],"data":"0x","blockNumber":")" + text +
                        R"(","logIndex":"0x)" + std::to_string(i) + R"(","removed":false})";
            }
        }
        return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) + ",\"result\":[" + logs + "]}");
    });
    // The logs of the blocks below n on the first chain, and on the second.
    auto first_chain = [](uint64_t n) { return (n + 2) / 3; };
    auto second_chain = [&](uint64_t n) {
        return n <= kFork ? first_chain(n) : first_chain(kFork) + 2 * (first_chain(n) - first_chain(kFork));
    };
    std::set<uint64_t> states;
    for (uint64_t n = 0; n <= kLastTop + 1; n++) {
        states.insert(first_chain(n));
        states.insert(second_chain(n));
    }
    TempDir tmp;
    const std::string dir = tmp.file("s");
    Background sync(qev_binary(),
                    {"sync", dir, "--rpc", node.url(), "--follow", "--confirmations", "0", "--interval", "0.1"},
                    tmp.file("out"), tmp.file("err"));
    ASSERT_TRUE(sync.running());
    ASSERT_TRUE(wait_until([&] { return exists(dir + "/toc.txt") && manifest(dir).first == kFirstTop + 1; },
                           std::chrono::seconds(60)))
        << read_file(tmp.file("err"));
    std::atomic<bool> done{false};
    std::vector<std::string> wrong;
    int answers = 0;
    std::thread counter([&] {
        while (!done) {
            Result r = run_qev({"count", dir});
            const uint64_t n = std::strtoull(r.out.c_str(), nullptr, 10);
            if (r.status != 0 || !states.count(n)) wrong.push_back(std::to_string(r.status) + " " + r.out + r.err);
            answers++;
        }
    });
    // The fork, then the chain grows on it block by block.
    node.set_fork(kFork, 1);
    for (uint64_t t = kFirstTop + 1; t <= kLastTop; t += 3) {
        top = t;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    top = kLastTop;
    const bool caught_up =
        wait_until([&] { return manifest(dir) == std::make_pair(kLastTop + 1, second_chain(kLastTop + 1)); },
                   std::chrono::seconds(60));
    done = true;
    counter.join();
    EXPECT_TRUE(caught_up) << read_file(tmp.file("err"));
    EXPECT_GT(answers, 3);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers match no state, the first: " << wrong.front();
    EXPECT_EQ(run_qev({"count", dir}).out, std::to_string(second_chain(kLastTop + 1)) + "\n");
    EXPECT_NE(read_file(dir + "/qev.log").find("rollback"), std::string::npos);
    sync.signal(SIGTERM);
    EXPECT_EQ(sync.wait(std::chrono::seconds(20)), 0) << read_file(tmp.file("err"));
}

TEST(QevSync, FromABlockStartsANewStoreThereAndThePagesBelowTakeNoDisk) {
    constexpr uint64_t kFrom = 20000000, kTo = kFrom + 300;
    // One log in every tenth block from the start on.
    const std::string T = "\"" + kTransfer + "\"";
    HttpNode node([&](const RpcRequest &r) {
        char text[64];
        if (r.body.find("eth_blockNumber") != std::string::npos) {
            std::snprintf(text, sizeof text, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x%" PRIx64 "\"}", kTo);
            return Reply::json(text);
        }
        std::string logs;
        for (uint64_t b = r.from; b <= r.to; b++) {
            if (b < kFrom || b % 10 != 0) continue;
            std::snprintf(text, sizeof text, "0x%" PRIx64, b);
            logs += (logs.empty() ? "" : ",") + log_json(text, kAddrA, T);
        }
        return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(r.id) + ",\"result\":[" + logs + "]}");
    });
    TempDir tmp;
    // Above the node's head, refused: the directory is left as it was found,
    // absent or empty.
    const std::string above = std::to_string(kTo + 1);
    for (const bool made : {false, true}) {
        const std::string missing = tmp.file(made ? "empty" : "absent");
        if (made) std::filesystem::create_directory(missing);
        Result r = run_qev({"sync", missing, "--rpc", node.url(), "--from", above});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("qev sync: --from 20,000,301 is above the last block 20,000,300"), std::string::npos)
            << r.err;
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        EXPECT_EQ(exists(missing), made);
        EXPECT_TRUE(!made || std::filesystem::is_empty(missing));
    }
    const std::string dir = tmp.file("s");
    Result r = run_qev({"sync", dir, "--rpc", node.url(), "--from", std::to_string(kFrom)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("qev sync: " + dir + ": blocks 20,000,000 to 20,000,300 from"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qev sync: done up to block 20,000,300"), std::string::npos) << r.err;
    EXPECT_EQ(run_qev({"count", dir}).out, "31\n");
    uint64_t disk = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0) disk += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    EXPECT_LT(disk, uint64_t{100} << 20) << "the 199 blocks pages below block 20,000,000 are files of holes";
    // A store that holds blocks cannot start elsewhere.
    r = run_qev({"sync", dir, "--rpc", node.url(), "--from", std::to_string(kTo + 10), "--to", std::to_string(kTo)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--from 20,000,310 needs a new store"), std::string::npos) << r.err;
}

TEST(QevSync, UnreachableNodeFailsBeforeTheStoreIsCreated) {
    TempDir tmp;
    const RefusingPort refusing;
    const int port = refusing.port();
    ASSERT_NE(port, 0);
    Result r = run_qev({"sync", tmp.file("s"), "--rpc", "http://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qev sync: cannot read the height of http://127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lines_in(r.err), 1u) << r.err;
    EXPECT_FALSE(exists(tmp.file("s/toc.txt")));
}

// The default log is a file of the data directory: a link put in its place
// is refused by both commands that follow a node, and what it points to is
// left as it was.  A log named with --log may be a link.
TEST(QevFollow, DefaultLogIsNeverWrittenThroughALink) {
    for (const char *command : {"sync", "serve"}) {
        SCOPED_TRACE(command);
        TempDir tmp;
        const RefusingPort refusing;
        ASSERT_NE(refusing.port(), 0);
        const std::string rpc = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
        std::filesystem::create_directories(tmp.file("s"));
        std::ofstream(tmp.file("elsewhere")) << "kept\n";
        std::filesystem::create_symlink(tmp.file("elsewhere"), tmp.file("s/qev.log"));
        Result r = run_qev({command, tmp.file("s"), "--rpc", rpc});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("qev ") + command + ": cannot open the log file " + tmp.file("s/qev.log")),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(tmp.file("elsewhere")), "kept\n");
        // Through --log the link is opened; the node is what fails then.
        r = run_qev({command, tmp.file("s"), "--rpc", rpc, "--log", tmp.file("s/qev.log")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("cannot open the log file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cannot read the height of"), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------------------
// Against anvil.

// A chain on anvil with two emitting contracts: one dominant event and a
// tail of rare ones, runs of empty blocks, and empty blocks at the end.
class QevAnvil : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        anvil_ = new Anvil(2);
        if (!anvil_->ok()) return;
        contracts_ = anvil_->emitters();
        if (!emit_mixed_chain(*anvil_, {.seed = 12345,
                                        .transactions = 240,
                                        .min_records = 0,
                                        .record_span = 12,
                                        .mine_one_in = 10,
                                        .longest_gap = 30}))
            return;
        anvil_->mine(40);
        height_ = anvil_->height();
        logs_ = node_blocks(0, height_, "").size();
    }
    static void TearDownTestSuite() { delete anvil_; }
    void SetUp() override {
        QEV_SKIP_WITHOUT_ANVIL();
        ASSERT_EQ(anvil_->failure(), "");
        ASSERT_EQ(contracts_.size(), 2u);
        ASSERT_FALSE(contracts_[1].empty());
        ASSERT_GT(height_, 300u);
        ASSERT_GT(logs_, 500u) << "the contract emitted too few logs";
    }

    // Logs of eth_getLogs from block 0 to `to` with a filter object's extra
    // members (e.g. "address":[...],"topics":[...]).
    static std::vector<uint64_t> node_blocks(uint64_t from, uint64_t to, const std::string &filter) {
        Json logs = anvil_->call("eth_getLogs", R"([{"fromBlock":"0x)" + hex_digits(from) + R"(","toBlock":"0x)" +
                                                    hex_digits(to) + "\"" + filter + "}]");
        std::vector<uint64_t> blocks;
        if (!logs) return blocks;
        for (const JsonNode &log : json_items(logs.get())) {
            blocks.push_back(std::strtoull(json_str(json_get(&log, "blockNumber")), nullptr, 16));
        }
        return blocks;
    }

    static Anvil *anvil_;
    static std::vector<std::string> contracts_;
    static uint64_t height_;
    static uint64_t logs_;
};
Anvil *QevAnvil::anvil_ = nullptr;
std::vector<std::string> QevAnvil::contracts_;
uint64_t QevAnvil::height_ = 0;
uint64_t QevAnvil::logs_ = 0;

// What a store that indexed `logs` reports: one past the highest block with
// logs, and the number of logs.
std::pair<uint64_t, uint64_t> counters_for(const std::vector<uint64_t> &logs) {
    uint64_t blocks = 0;
    for (uint64_t b : logs) blocks = std::max(blocks, b + 1);
    return {blocks, logs.size()};
}

// Per-block log counts of a store, read through the library.
std::vector<int64_t> store_block_counts(const std::string &dir, uint64_t height) {
    std::vector<int64_t> counts;
    qev_t *store = nullptr;
    if (qev_open(dir.c_str(), 0, &store) != QEV_OK) return counts;
    const uint64_t none[4] = {0, 0, 0, 0};
    qev_query_t *query = nullptr;
    if (qev_query_alloc(&query, 0, none) == QEV_OK) {
        for (uint64_t b = 0; b <= height; b++) {
            query->from_block = b;
            query->to_block = b;
            query->limit = 0;
            int64_t total = -1;
            qev_query(store, query, &total);
            counts.push_back(total);
        }
        qev_query_free(query);
    }
    qev_free(store);
    return counts;
}

TEST_F(QevAnvil, InterruptedSyncResumesAndThenAgreesWithTheNode) {
    // Between qev and anvil: requests for blocks from 129 on wait at a gate,
    // so that the first run is interrupted with requests in flight.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;         // guarded by mu
        std::atomic<int> held{0};  // requests waiting; read by the test thread
        void release() {
            {
                std::lock_guard<std::mutex> lock(mu);
                open = true;
            }
            cv.notify_all();
        }
    };
    auto state = std::make_shared<Gate>();
    auto gate = std::make_unique<HttpNode>([state](const RpcRequest &r) {
        const std::string &body = r.body;
        size_t at = body.find("\"fromBlock\":\"0x");
        if (body.find("eth_getLogs") != std::string::npos && at != std::string::npos &&
            std::strtoull(body.c_str() + at + 15, nullptr, 16) >= 129) {
            state->held++;
            std::unique_lock<std::mutex> lock(state->mu);
            state->cv.wait(lock, [&] { return state->open; });
            state->held--;
        }
        Rpc rpc(anvil_->url());
        const std::string answer = rpc.post(body);
        return rpc.error.empty() ? Reply::json(answer) : Reply::code(502);
    });
    gate->set_chain(false);  // anvil's chain passes through
    // Released before the server stops, also when an assertion ends the test.
    struct Releaser {
        std::shared_ptr<Gate> gate;
        ~Releaser() { gate->release(); }
    } releaser{state};

    TempDir tmp;
    const std::string dir = tmp.file("s");
    const std::string to = std::to_string(height_);
    {
        Background first(qev_binary(), {"sync", dir, "--rpc", gate->url(), "--to", to}, tmp.file("out1"),
                         tmp.file("err1"));
        ASSERT_TRUE(first.running());
        ASSERT_TRUE(wait_until([&] { return exists(dir + "/toc.txt") && manifest(dir).first > 0 && state->held > 0; },
                               std::chrono::seconds(30)))
            << read_file(tmp.file("err1"));
        first.signal(SIGINT);
        EXPECT_EQ(first.wait(std::chrono::seconds(20)), 1);
    }
    const std::string err1 = read_file(tmp.file("err1"));
    EXPECT_NE(err1.find("qev sync: interrupted at block "), std::string::npos) << err1;
    EXPECT_NE(err1.find("run qev sync again to resume"), std::string::npos) << err1;
    const auto [blocks1, logs1] = manifest(dir);
    EXPECT_GT(blocks1, 0u);
    EXPECT_LE(blocks1, 129u);
    EXPECT_EQ(logs1, node_blocks(0, blocks1 - 1, "").size());
    EXPECT_NE(read_file(dir + "/qev.log").find("exit fetcher thread"), std::string::npos);

    state->release();
    Result second = run_qev({"sync", dir, "--rpc", gate->url(), "--to", to});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("qev sync: " + dir + ": blocks " + std::to_string(blocks1) + " to "), std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("done up to block"), std::string::npos) << second.err;

    // Every block holds exactly the node's logs: nothing lost, nothing twice.
    std::vector<uint64_t> all = node_blocks(0, height_, "");
    std::vector<int64_t> node_counts(height_ + 1, 0);
    for (uint64_t b : all) node_counts[b]++;
    EXPECT_EQ(manifest(dir), counters_for(all));
    std::vector<int64_t> store_counts = store_block_counts(dir, height_);
    ASSERT_EQ(store_counts.size(), node_counts.size());
    for (uint64_t b = 0; b <= height_; b++) EXPECT_EQ(store_counts[b], node_counts[b]) << "block " << b;

    // Counts for a set of filters equal the node's own eth_getLogs.
    const std::string c0 = contracts_[0], c1 = contracts_[1];
    const std::string rare1 = "0x" + word_hex(0xe001), rare2 = "0x" + word_hex(0xe004);
    const std::string one = "0x" + word_hex(1), two = "0x" + word_hex(2), three = "0x" + word_hex(3),
                      four = "0x" + word_hex(4);
    struct Filter {
        std::vector<std::string> args;
        std::string json;  // members of the eth_getLogs filter
        uint64_t from = 0, to = UINT64_MAX;
    };
    const Filter filters[] = {
        {{}, ""},
        {{"--address", c0}, R"(,"address":")" + c0 + "\""},
        {{"--topic0", kTransfer}, R"(,"topics":[")" + kTransfer + "\"]"},
        {{"--topic0", rare1, "--topic0", rare2}, R"(,"topics":[[")" + rare1 + "\",\"" + rare2 + "\"]]"},
        {{"--address", c1, "--topic1", two}, R"(,"address":")" + c1 + R"(","topics":[null,")" + two + "\"]"},
        {{"--topic2", three, "--topic3", one}, R"(,"topics":[null,null,")" + three + "\",\"" + one + "\"]"},
        {{"--address", c0, "--address", c1, "--topic1", one, "--topic1", four},
         R"(,"address":[")" + c0 + "\",\"" + c1 + R"("],"topics":[null,[")" + one + "\",\"" + four + "\"]]"},
        {{"--topic0", kTransfer}, R"(,"topics":[")" + kTransfer + "\"]", 100, 250},
    };
    for (const Filter &f : filters) {
        const uint64_t last = std::min(f.to, height_);
        std::vector<std::string> args = {
            "count", dir, "--json", "--from", std::to_string(f.from), "--to", std::to_string(last)};
        args.insert(args.end(), f.args.begin(), f.args.end());
        SCOPED_TRACE(f.json);
        Result r = run_qev(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Json object = parse_json(r.out);
        const size_t expected = node_blocks(f.from, last, f.json).size();
        EXPECT_GT(expected, 0u);
        EXPECT_EQ(json_number(object.get(), "count"), static_cast<double>(expected)) << r.out;
    }
}

TEST_F(QevAnvil, HeightModesStopShortOfTheNewestBlock) {
    Json finalized = anvil_->call("eth_getBlockByNumber", R"(["finalized",false])");
    ASSERT_TRUE(finalized);
    const uint64_t final_block = std::strtoull(json_str(json_get(finalized.get(), "number")), nullptr, 16);
    ASSERT_GT(final_block, 0u);
    const std::pair<std::vector<std::string>, uint64_t> cases[] = {
        {{"--confirmations", "25"}, height_ - 25},
        {{"--finalized"}, final_block},
        {{"--to", "200"}, 200},
    };
    for (const auto &[mode, target] : cases) {
        SCOPED_TRACE(mode[0]);
        TempDir tmp;
        std::vector<std::string> args = {"sync", tmp.file("s"), "--rpc", anvil_->url()};
        args.insert(args.end(), mode.begin(), mode.end());
        Result r = run_qev(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("blocks 0 to " + std::to_string(target) + " from"), std::string::npos) << r.err;
        EXPECT_EQ(manifest(tmp.file("s")), counters_for(node_blocks(0, target, "")));
    }
}

TEST_F(QevAnvil, FollowTakesUpNewBlocksUntilTerminated) {
    TempDir tmp;
    const std::string dir = tmp.file("s");
    Background follow(qev_binary(), {"sync", dir, "--rpc", anvil_->url(), "--follow", "--interval", "0.2"},
                      tmp.file("out"), tmp.file("err"));
    ASSERT_TRUE(
        wait_until([&] { return exists(dir + "/toc.txt") && manifest(dir).second >= logs_; }, std::chrono::seconds(30)))
        << read_file(tmp.file("err"));
    // Three more logs in a new block.
    ASSERT_TRUE(anvil_->transact(contracts_[0], word_hex(1) + word_hex(0xf00d) + word_hex(0) + word_hex(0)));
    const uint64_t block = anvil_->height();
    EXPECT_TRUE(wait_until([&] { return manifest(dir).first == block + 1; }, std::chrono::seconds(30)))
        << read_file(tmp.file("err"));
    follow.signal(SIGTERM);
    EXPECT_EQ(follow.wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(read_file(tmp.file("err")).find("qev sync: stopped (Terminated)"), std::string::npos)
        << read_file(tmp.file("err"));
    const uint64_t total = node_blocks(0, block, "").size();
    EXPECT_EQ(manifest(dir).second, total);
}

// qev verify: exit status 0 and a last line on stdout for a sound store;
// status 1, one line per problem on stderr and their number on stdout once
// a block record is damaged behind the store's back.
TEST_F(QevOnFixtures, VerifyReportsEachProblemAndExitsOneWhenThereAreAny) {
    Result sound = run_qev({"verify", dir()});
    EXPECT_EQ(sound.status, 0) << sound.err;
    EXPECT_EQ(sound.out, dir() + ": no problems\n");
    EXPECT_EQ(sound.err, "");
    {
        std::fstream f(dir() + "/00.b.qev", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5 * 272 + 8);  // block 5's offset
        f.put(7);
    }
    Result bad = run_qev({"verify", dir()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, dir() + ": 1 problem\n");
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_NE(bad.err.find("block 5: record says 3 logs from log 7, where its logs begin at 2 of 12"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(run_qev({"verify", tmp_.file("none")}).status, 1);
}

}  // namespace
}  // namespace qevtest
