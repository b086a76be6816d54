// Query records and count queries: budgets and layout, ranges, filters,
// the limit, decoding failures, and a randomized cross-check against a
// brute-force count over the inserted logs.
#define QEV_TEST_DEFINE_SANITIZER_OPTIONS
#define QEV_TEST_DEFINE_MALLOC_FAILURE
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "diag_lines.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "malloc_failure.hpp"
#include "page_files.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace {

using qevtest::Capture;
using qevtest::Count;
using qevtest::Filter;
using qevtest::make_log;
using qevtest::run_query;
using qevtest::StoreHandle;
using qevtest::TempDir;

constexpr uint64_t kBudget = 4194304;

// ---------------------------------------------------------------------------
// Query records

struct BudgetCase {
    const char *name;
    uint64_t addresses;
    // Entry counts for topic positions 0 to 3. The budget depends on their sum and not on how they
    // are spread: 4 times 5461 is 21844, the same load as 21844 entries at one position.
    uint64_t topics[4];
    qev_status_t status;
};

// The largest a with 112 + 40a <= 4194304 is 104854; the largest t with
// 112 + 192t <= 4194304 is 21844; 104850 addresses and one topic entry make
// exactly 4194304.
const BudgetCase kBudgets[] = {
    {"all counts 0", 0, {0, 0, 0, 0}, QEV_OK},
    {"largest address count", 104854, {0, 0, 0, 0}, QEV_OK},
    {"one address more", 104855, {0, 0, 0, 0}, QEV_ERR_QUERY_TOO_LARGE},
    {"largest topic count at position 3", 0, {0, 0, 0, 21844}, QEV_OK},
    {"largest topic count at position 0", 0, {21844, 0, 0, 0}, QEV_OK},
    {"largest topic count spread", 0, {5461, 5461, 5461, 5461}, QEV_OK},
    {"largest topic count spread unevenly", 0, {1, 0, 21842, 1}, QEV_OK},
    {"one topic more at position 3", 0, {0, 0, 0, 21845}, QEV_ERR_QUERY_TOO_LARGE},
    {"one topic more spread", 0, {5461, 5461, 5462, 5461}, QEV_ERR_QUERY_TOO_LARGE},
    {"exactly the budget", 104850, {0, 1, 0, 0}, QEV_OK},
    {"one address past the budget", 104851, {0, 1, 0, 0}, QEV_ERR_QUERY_TOO_LARGE},
    {"largest 64-bit address count", UINT64_MAX, {0, 0, 0, 0}, QEV_ERR_QUERY_TOO_LARGE},
    {"address count whose 40-fold wraps", (UINT64_MAX / 40) + 1, {0, 0, 0, 0}, QEV_ERR_QUERY_TOO_LARGE},
    {"topic count whose 192-fold wraps", 0, {0, (UINT64_MAX / 192) + 1, 0, 0}, QEV_ERR_QUERY_TOO_LARGE},
    {"topic count whose 192-fold wraps to a small budget", 0, {0, 0, 0, (1ull << 58)}, QEV_ERR_QUERY_TOO_LARGE},
    {"topic counts whose sum wraps", 0, {UINT64_MAX, 1, 0, 0}, QEV_ERR_QUERY_TOO_LARGE},
};

// The wrapping rows guard the arithmetic of the size check. With 1ull << 58 topics the product
// with 192 is 3 times 2 to the 64th, which is 0 in 64 bits, so a plain sum would give 112 bytes
// and pass. UINT64_MAX plus 1 topics likewise sum to 0. Such counts must be refused before any
// product or sum can wrap.
TEST(QueryAlloc, BudgetIsFourMebibytes) {
    for (const BudgetCase &c : kBudgets) {
        // A marker that is neither null nor a real record. It tells an output that was left alone
        // from one that was set to null, and it must not be dereferenced or freed.
        qev_query_t *q = reinterpret_cast<qev_query_t *>(0x1);
        qev_status_t rc;
        std::string err_text;
        {
            // Standard error is captured around the call alone. A refusal for size must print
            // nothing, unlike a failed malloc, which is expected to print one line.
            Capture err(2);
            rc = qev_query_alloc(&q, c.addresses, c.topics);
            err_text = err.stop();
        }
        EXPECT_EQ(rc, c.status) << c.name;
        EXPECT_EQ(err_text, "") << c.name;
        if (rc != QEV_OK) {
            EXPECT_EQ(q, reinterpret_cast<qev_query_t *>(0x1)) << c.name << ": out is left as it was";
            // After a refusal q still holds the marker, so the writes and the free below have to
            // be skipped.
            continue;
        }
        ASSERT_NE(q, nullptr);
        // Every entry of the record can be written: ASan checks that the
        // allocation holds them all.
        for (uint64_t i = 0; i < c.addresses; i++) q->addresses[i].hash = i;
        // A position without entries has a null list, as the layout test expects. The inner loop
        // does not run for a count of 0, so that null is never indexed.
        for (int k = 0; k < 4; k++)
            for (uint64_t i = 0; i < c.topics[k]; i++) q->topics[k][i].hash = i;
        qev_query_free(q);
    }
}

// Checks the record as one block: 112 bytes of fixed fields, then 40 bytes per address, then 192
// bytes per topic entry in position order. For 1 address and topics {2, 0, 3, 4} the addresses
// start at 112, position 0 at 152, position 2 at 536 and position 3 at 1112, while position 1 is
// null.
TEST(QueryAlloc, ListsFollowTheFixedFieldsInPositionOrder) {
    struct Case {
        uint64_t addresses;
        uint64_t topics[4];
    };
    const Case cases[] = {{0, {0, 0, 0, 0}}, {3, {0, 0, 5, 0}}, {1, {2, 0, 3, 4}}, {0, {1, 1, 1, 1}}};
    for (const Case &c : cases) {
        qev_query_t *q = nullptr;
        ASSERT_EQ(qev_query_alloc(&q, c.addresses, c.topics), QEV_OK);
        const char *base = reinterpret_cast<const char *>(q);
        EXPECT_EQ(reinterpret_cast<const char *>(q->addresses), base + 112) << "always set, also with no entries";
        // Running offset of the next topic list. It starts behind the addresses, for example at
        // 112 + 3 * 40 = 232 for three of them, and an empty position moves it by 0, so the
        // following list closes up without a gap.
        uint64_t at = 112 + 40 * c.addresses;
        for (int k = 0; k < 4; k++) {
            if (c.topics[k] == 0) {
                EXPECT_EQ(q->topics[k], nullptr) << k;
            } else {
                EXPECT_EQ(reinterpret_cast<const char *>(q->topics[k]), base + at) << k;
            }
            at += 192 * c.topics[k];
            EXPECT_EQ(q->topics_len[k], c.topics[k]);
        }
        EXPECT_EQ(q->addresses_len, c.addresses);
        qev_query_free(q);
    }
}

// The record must keep its own copy of the counts. The caller's array is changed after the
// allocation, and the length in the record has to stay at 2.
TEST(QueryAlloc, TopicCountsAreReadOnlyDuringTheCall) {
    uint64_t counts[4] = {0, 0, 2, 0};
    qev_query_t *q = nullptr;
    ASSERT_EQ(qev_query_alloc(&q, 0, counts), QEV_OK);
    counts[2] = 1000;
    EXPECT_EQ(q->topics_len[2], 2u);
    qev_query_free(q);
}

// There is nothing to assert: the test passes when the call returns.
TEST(QueryAlloc, FreeOfNullDoesNothing) { qev_query_free(nullptr); }

// Sends the allocation down its failure path and checks all that a caller can see: the status, the
// untouched output pointer and exactly one diagnostic line.
TEST(QueryAlloc, FailedAllocationIsReportedAndLeavesOutAlone) {
    if (!qevtest::kCanFailMalloc) GTEST_SKIP() << "allocations cannot be made to fail in this build";
    const uint64_t counts[4] = {0, 2, 0, 0};
    qev_query_t *q = reinterpret_cast<qev_query_t *>(0x1);
    qev_status_t rc;
    std::vector<std::string> lines;
    {
        Capture err(2);
        // The failure is armed after the capture is set up and disarmed before the captured lines
        // are collected, so that the allocation hit is the one inside qev_query_alloc and not one
        // made by the test itself.
        qevtest::fail_next_mallocs(1);
        rc = qev_query_alloc(&q, 3, counts);
        qevtest::fail_next_mallocs(0);
        lines = err.lines();
    }
    EXPECT_EQ(rc, QEV_ERR_ALLOC);
    EXPECT_EQ(q, reinterpret_cast<qev_query_t *>(0x1));
    ASSERT_EQ(lines.size(), 1u);
    // The line is split into its parts so that kind, function, file and message are compared one
    // by one. The message has to carry the system's text for ENOMEM behind the name of the failed
    // call.
    qevtest::DiagLine d = qevtest::parse_line(lines[0]);
    ASSERT_TRUE(d.ok) << lines[0];
    EXPECT_EQ(d.kind, "ERR");
    EXPECT_EQ(d.func, "qev_query_alloc");
    EXPECT_TRUE(qevtest::ends_with(d.file, "query_record.cpp")) << d.file;
    EXPECT_EQ(d.message, qevtest::perror_text("malloc qev_query_t", ENOMEM));
}

// ---------------------------------------------------------------------------
// Count queries on small stores

class Query : public ::testing::Test {
protected:
    // The resolved path is kept as a member because some tests close the store, edit its files
    // through that path and open it again. A failed open is fatal here, so gtest does not run the
    // test body on an unopened store.
    void SetUp() override {
        path = qevtest::real(dir.path());
        ASSERT_EQ(s.open(path), QEV_OK);
    }
    Count count(const Filter &f) { return run_query(s.store, f); }

    // Members are destroyed in reverse order of declaration, so the store handle goes before the
    // directory that its files live in. Keep dir declared first.
    TempDir dir;
    std::string path;
    StoreHandle s;
};

// Bytes of a record, for checking that a query left it alone.
std::vector<uint8_t> bytes_of(const qev_query_t *q, size_t size) {
    // Copies size bytes from the start of the record, lists included, since they lie in the same
    // allocation. The caller must pass no more than was allocated.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(q);
    return std::vector<uint8_t>(p, p + size);
}

// An empty store has to answer 0 before anything in the record is decoded. The texts used here
// would make a query on a filled store fail with QEV_ERR_UNKNOWN.
TEST_F(Query, EmptyStoreAnswersZeroWithoutReadingTheRecord) {
    const uint64_t counts[4] = {1, 0, 0, 0};
    qev_query_t *q = nullptr;
    ASSERT_EQ(qev_query_alloc(&q, 1, counts), QEV_OK);
    const size_t size = 112 + 40 + 192;
    const size_t from = offsetof(qev_query_t, from_block);
    // Fills everything from from_block to the end, so that a write by the query to a flag, a
    // decoded value or a hash shows up as a changed byte. The list pointers have to lie before
    // from_block, because the lines below still follow them.
    std::memset(reinterpret_cast<char *>(q) + from, 0xab, size - from);
    // The lengths are set again after the fill, which may have covered them. They say that there
    // are entries, so the query cannot skip the texts merely because the lists are empty.
    q->addresses_len = 1;
    q->topics_len[0] = 1;
    q->topics_len[1] = q->topics_len[2] = q->topics_len[3] = 0;
    q->addresses[0].encoded = "0x12";  // too short: never looked at
    q->topics[0][0].encoded = "";
    std::vector<uint8_t> before = bytes_of(q, size);
    // A value the query would not produce, so the check for 0 proves that the total was written.
    int64_t total = 77;
    EXPECT_EQ(qev_query(s.store, q, &total), QEV_OK);
    EXPECT_EQ(total, 0);
    // Compares all 112 + 40 + 192 = 344 bytes, which shows that the flags and the entries were
    // neither reset nor filled in.
    EXPECT_EQ(bytes_of(q, size), before);
    qev_query_free(q);
}

// Ten blocks: block b holds b % 4 logs; addresses cycle through 0..2 and
// every log has topic 0 = 7 and no other topic.
class QueryTen : public Query {
protected:
    // Gives blocks 0 to 9 the sizes 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, together 13 logs. The counter i
    // runs on across blocks, so address 0 gets logs 0, 3, 6, 9 and 12, and addresses 1 and 2 get
    // four logs each. The base SetUp must come first, as it opens the store.
    void SetUp() override {
        Query::SetUp();
        uint64_t i = 0;
        for (uint64_t b = 0; b < 10; b++)
            for (uint64_t k = 0; k < b % 4; k++) logs.push_back(make_log(b, i++ % 3, {7}));
        ASSERT_EQ(s.insert(logs), QEV_OK);
    }
    // Counts over the inserted list with both ends included, independently of the store. With from
    // after to, no block number passes both tests and the result is 0.
    int64_t logs_in(uint64_t from, uint64_t to) const {
        int64_t n = 0;
        for (const qev_log_t &l : logs) n += l.block_number >= from && l.block_number <= to;
        return n;
    }
    std::vector<qev_log_t> logs;
};

// The end of a range is cut to the last block, while a start at or past the block count gives 0
// and QEV_OK rather than an error. The range 3 to 1000000, for example, counts blocks 3 to 9,
// which is 3 + 0 + 1 + 2 + 3 + 0 + 1 = 10.
TEST_F(QueryTen, RangeIsClippedToTheStore) {
    struct Case {
        uint64_t from, to;
        int64_t expect;
    };
    const Case cases[] = {
        {0, UINT64_MAX, logs_in(0, 9)},
        {0, 9, logs_in(0, 9)},
        {0, 10, logs_in(0, 9)},
        {3, 1000000, logs_in(3, 9)},
        {5, 5, 1},
        {4, 4, 0},
        {9, 9, 1},
        {2, 6, logs_in(2, 6)},
        {6, 2, 0},    // from after to
        {10, 20, 0},  // from at blocks_count
        {11, 5, 0},
        {UINT64_MAX, UINT64_MAX, 0},
    };
    Filter everything;  // a filter every log passes: topic 0 is 7
    everything.topics[0] = {qevtest::topic_hex(7)};
    for (const Case &c : cases) {
        Filter f;
        f.from = everything.from = c.from;
        f.to = everything.to = c.to;
        EXPECT_EQ(count(f), (Count{QEV_OK, c.expect})) << c.from << ".." << c.to << " without filters";
        // Since each log has topic 0 equal to 7, the filtered query must reach the same number as
        // the unfiltered one. A difference would point to range handling that depends on whether
        // there are filters.
        EXPECT_EQ(count(everything), (Count{QEV_OK, c.expect})) << c.from << ".." << c.to << " with a filter";
    }
}

TEST_F(QueryTen, FlagsSayWhichListsHaveEntries) {
    struct Case {
        uint64_t addresses;
        uint64_t topics[4];
        bool has_addresses, has_topics;
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0}, false, false},
        {1, {0, 0, 0, 0}, true, false},
        {0, {0, 0, 1, 0}, false, true},
        {2, {1, 0, 0, 1}, true, true},
    };
    const std::string a = qevtest::address_hex(1), t = qevtest::topic_hex(7);
    for (const Case &c : cases) {
        qev_query_t *q = nullptr;
        ASSERT_EQ(qev_query_alloc(&q, c.addresses, c.topics), QEV_OK);
        q->from_block = 0;
        q->to_block = 100;
        q->limit = 0;
        // Both flags start out as the opposite of the expected value, so the checks below fail
        // unless the query writes them, whether to true or to false.
        q->has_addresses = !c.has_addresses;
        q->has_topics = !c.has_topics;
        // The entries hold a bare pointer into a and t, and all of them share the same text. Those
        // strings have to stay alive and unchanged until the query has returned.
        for (uint64_t i = 0; i < c.addresses; i++) q->addresses[i].encoded = a.c_str();
        for (int k = 0; k < 4; k++)
            for (uint64_t i = 0; i < c.topics[k]; i++) q->topics[k][i].encoded = t.c_str();
        int64_t total = -1;
        EXPECT_EQ(qev_query(s.store, q, &total), QEV_OK);
        EXPECT_EQ(q->has_addresses, c.has_addresses);
        EXPECT_EQ(q->has_topics, c.has_topics);
        if (c.addresses == 0 && c.topics[0] + c.topics[1] + c.topics[2] + c.topics[3] == 0) {
            EXPECT_EQ(total, logs_in(0, 9)) << "no entries: every log of the range";
        }
        qev_query_free(q);
    }
}

// Looks into the record after a query: the decoded bytes and the fingerprints must be those of a
// log built from the same ids, address 2 and topic 7. That equality is what lets a filter value
// meet a stored log.
TEST_F(QueryTen, FilterTextsAreDecodedAndFingerprinted) {
    const uint64_t counts[4] = {1, 0, 0, 0};
    qev_query_t *q = nullptr;
    ASSERT_EQ(qev_query_alloc(&q, 1, counts), QEV_OK);
    std::string a = qevtest::address_hex(2), t = qevtest::topic_hex(7);
    q->from_block = 0;
    q->to_block = 9;
    q->limit = 0;
    q->addresses[0].encoded = a.c_str();
    q->topics[0][0].encoded = t.c_str();
    int64_t total = -1;
    ASSERT_EQ(qev_query(s.store, q, &total), QEV_OK);
    qev_log_t l = make_log(0, 2, {7});
    EXPECT_EQ(std::memcmp(q->addresses[0].decoded, l.address, 20), 0);
    EXPECT_EQ(q->addresses[0].hash, qevtest::fp_address(l));
    EXPECT_EQ(std::memcmp(q->topics[0][0].decoded, l.topics[0], 32), 0);
    EXPECT_EQ(q->topics[0][0].hash, qevtest::fp_topic(l, 0));
    qev_query_free(q);
}

// An address text needs 42 characters and a topic text 66, counting the 0x. The first shorter text
// ends the query with QEV_ERR_UNKNOWN, and address entries from that point on keep their old
// values. On a store with blocks the texts are decoded before the range is examined, so a bad text
// fails even when the range is empty.
TEST_F(QueryTen, TooShortTextIsUnknownAndStopsDecoding) {
    struct Case {
        const char *name;
        std::vector<std::string> addresses;
        std::vector<std::string> topics0;
        uint64_t from, to;
        // Addresses are decoded before topics. With a good address and a bad topic this is 1,
        // while with a bad second address it is also 1, because the first one was already done.
        size_t decoded_addresses;  // entries that hold their new values
    };
    const std::string good_a = qevtest::address_hex(1), good_t = qevtest::topic_hex(7);
    const Case cases[] = {
        {"address of 41 characters", {"0x" + std::string(39, 'a')}, {}, 0, 9, 0},
        {"second address short", {good_a, "0x1"}, {}, 0, 9, 1},
        {"topic of 65 characters", {good_a}, {"0x" + std::string(63, 'b')}, 0, 9, 1},
        {"empty topic text", {}, {""}, 0, 9, 0},
        {"empty range still decodes first", {"0x"}, {}, 6, 2, 0},
        {"range beyond the store still decodes first", {}, {"0x12"}, 50, 60, 0},
    };
    for (const Case &c : cases) {
        const uint64_t counts[4] = {c.topics0.size(), 0, 0, 0};
        qev_query_t *q = nullptr;
        ASSERT_EQ(qev_query_alloc(&q, c.addresses.size(), counts), QEV_OK);
        q->from_block = c.from;
        q->to_block = c.to;
        q->limit = 0;
        for (size_t i = 0; i < c.addresses.size(); i++) {
            q->addresses[i].encoded = c.addresses[i].c_str();
            // A marker hash that shows whether the entry was decoded. It works as long as the
            // fingerprint of a good address used here is not 0x5555.
            q->addresses[i].hash = 0x5555;
        }
        for (size_t i = 0; i < c.topics0.size(); i++) {
            q->topics[0][i].encoded = c.topics0[i].c_str();
            q->topics[0][i].hash = 0x5555;
        }
        // Even a failed query must set the total, so the 77 has to become 0.
        int64_t total = 77;
        EXPECT_EQ(qev_query(s.store, q, &total), QEV_ERR_UNKNOWN) << c.name;
        EXPECT_EQ(total, 0) << c.name;
        for (size_t i = 0; i < c.addresses.size(); i++) {
            if (i < c.decoded_addresses) {
                EXPECT_NE(q->addresses[i].hash, 0x5555u) << c.name << ": entry " << i << " was decoded";
            } else {
                EXPECT_EQ(q->addresses[i].hash, 0x5555u) << c.name << ": entry " << i << " is left alone";
            }
        }
        qev_query_free(q);
    }
}

// Characters past the needed 42 or 66 are ignored instead of refused, so the longer texts must
// select the same logs as the exact ones.
TEST_F(QueryTen, LongTextsDecodeTheirFirstDigits) {
    Filter f;
    f.addresses = {qevtest::address_hex(0) + "f"};  // 43 characters
    f.topics[0] = {qevtest::topic_hex(7) + "00"};   // 68 characters
    Filter plain;
    plain.addresses = {qevtest::address_hex(0)};
    EXPECT_EQ(count(f), count(plain));
    // Rules out that the comparison held merely because both counts were 0. Address 0 has five
    // logs in this store.
    EXPECT_GT(count(plain).total, 0);
    Filter upper;
    std::string a = qevtest::address_hex(0);
    // Starts two characters in, so the 0x prefix stays in lower case and just the digits change.
    std::transform(a.begin() + 2, a.end(), a.begin() + 2, ::toupper);
    upper.addresses = {a};
    EXPECT_EQ(count(upper), count(plain)) << "digits of either case";
}

// Runs one record through changing ranges, texts and lengths, including a call that fails, to show
// that nothing from an earlier call leaks into a later one.
TEST_F(QueryTen, RecordIsReusableWithNewValuesEachCall) {
    const uint64_t counts[4] = {1, 0, 0, 0};
    qev_query_t *q = nullptr;
    ASSERT_EQ(qev_query_alloc(&q, 2, counts), QEV_OK);
    std::string a0 = qevtest::address_hex(0), a1 = qevtest::address_hex(1), a2 = qevtest::address_hex(2);
    std::string t7 = qevtest::topic_hex(7), t8 = qevtest::topic_hex(8), bad = "0x";
    // Sets the range, the limit and the three texts but not the lengths, so the lengths changed
    // further down stay in force for the later calls. The texts are passed by reference and belong
    // to the enclosing test, which keeps the stored pointers valid.
    auto run = [&](uint64_t from, uint64_t to, const std::string &x, const std::string &y, const std::string &t) {
        q->from_block = from;
        q->to_block = to;
        q->limit = 0;
        q->addresses[0].encoded = x.c_str();
        q->addresses[1].encoded = y.c_str();
        q->topics[0][0].encoded = t.c_str();
        int64_t total = -1;
        qev_status_t rc = qev_query(s.store, q, &total);
        return Count{rc, total};
    };
    // The expected count is itself a query, made from a new Filter through the fixture's count.
    // This compares a reused record with a new one and does not check the count independently. For
    // addresses 0 and 1 over all blocks it is 5 + 4 = 9.
    auto brute = [&](uint64_t from, uint64_t to, std::vector<uint64_t> ids) {
        Filter f;
        f.from = from;
        f.to = to;
        for (uint64_t id : ids) f.addresses.push_back(qevtest::address_hex(id));
        f.topics[0] = {t7};
        return count(f);
    };
    EXPECT_EQ(run(0, 9, a0, a1, t7), brute(0, 9, {0, 1}));
    EXPECT_EQ(run(0, 9, a2, a2, t7), brute(0, 9, {2}));
    EXPECT_EQ(run(0, 9, a0, a1, t8), (Count{QEV_OK, 0}));
    // A failure in the middle of the series. The call after it uses good texts again and must
    // succeed on the same record.
    EXPECT_EQ(run(0, 9, bad, a1, t7), (Count{QEV_ERR_UNKNOWN, 0}));
    EXPECT_EQ(run(3, 7, a0, a2, t7), brute(3, 7, {0, 2}));
    // Fewer entries than allocated: only the first address counts.
    q->addresses_len = 1;
    // With the length at 1 the bad text in the second slot is out of use and must not be decoded.
    EXPECT_EQ(run(0, 9, a1, bad, t7), brute(0, 9, {1}));
    // The lengths are only ever lowered, so they stay within what was allocated. With no topic
    // entries the bad topic text is ignored too, and the count is unchanged because every log here
    // has topic 0 equal to 7.
    q->topics_len[0] = 0;
    EXPECT_EQ(run(0, 9, a1, bad, bad), brute(0, 9, {1}));
    q->addresses_len = 0;
    EXPECT_EQ(run(0, 9, bad, bad, bad), (Count{QEV_OK, logs_in(0, 9)}));
    qev_query_free(q);
}

// Three blocks of 5 matching logs each, separated by a block of other logs
// and an empty block.
class QueryLimit : public Query {
protected:
    // Blocks 1 to 5 end up with 5, 3, 0, 5 and 5 logs. Block 2 has logs that the address filter
    // rejects and block 3 has none, so the limit is tested at blocks that add nothing as well.
    void SetUp() override {
        Query::SetUp();
        std::vector<qev_log_t> logs;
        for (int k = 0; k < 5; k++) logs.push_back(make_log(1, 1, {1}));
        for (int k = 0; k < 3; k++) logs.push_back(make_log(2, 2, {2}));
        for (int k = 0; k < 5; k++) logs.push_back(make_log(4, 1, {1}));
        for (int k = 0; k < 5; k++) logs.push_back(make_log(5, 1, {1}));
        ASSERT_EQ(s.insert(logs), QEV_OK);
    }
};

// The total may pass the limit within a block and is compared again only before the next one. With
// limit 5 and no filter, block 1 gives 5, which is not above 5, block 2 makes it 8, and the top of
// block 3 stops with 8. With the address filter, block 4 makes it 10 and the top of block 5 stops
// there. Limits of 0 and below mean no limit.
TEST_F(QueryLimit, LimitIsTestedAtTheTopOfEachBlock) {
    struct Case {
        int64_t limit;
        Count filtered;    // address 1: 5 + 5 + 5 over blocks 1, 4, 5
        Count unfiltered;  // 5 + 3 + 0 + 5 + 5 over blocks 1 to 5
    };
    const Case cases[] = {
        {0, {QEV_OK, 15}, {QEV_OK, 18}},
        {-1, {QEV_OK, 15}, {QEV_OK, 18}},
        {INT64_MIN, {QEV_OK, 15}, {QEV_OK, 18}},
        {4, {QEV_ERR_LIMIT, 5}, {QEV_ERR_LIMIT, 5}},
        {5, {QEV_ERR_LIMIT, 10}, {QEV_ERR_LIMIT, 8}},
        {7, {QEV_ERR_LIMIT, 10}, {QEV_ERR_LIMIT, 8}},
        {8, {QEV_ERR_LIMIT, 10}, {QEV_ERR_LIMIT, 13}},
        {10, {QEV_OK, 15}, {QEV_ERR_LIMIT, 13}},  // 10 is not above 10; no block follows the last
        {12, {QEV_OK, 15}, {QEV_ERR_LIMIT, 13}},
        {13, {QEV_OK, 15}, {QEV_OK, 18}},
        {14, {QEV_OK, 15}, {QEV_OK, 18}},  // first exceeded inside the last block: complete
        {15, {QEV_OK, 15}, {QEV_OK, 18}},
        {INT64_MAX, {QEV_OK, 15}, {QEV_OK, 18}},
    };
    for (const Case &c : cases) {
        Filter f;
        f.from = 1;
        f.to = 5;
        f.limit = c.limit;
        EXPECT_EQ(count(f), c.unfiltered) << "limit " << c.limit << " without filters";
        // The filter is added to the same object after the unfiltered run, so the order of the two
        // checks matters.
        f.addresses = {qevtest::address_hex(1)};
        EXPECT_EQ(count(f), c.filtered) << "limit " << c.limit << " with a filter";
    }
}

// With one block in the range there is no later block at whose top the limit could be tested, so
// even limit 1 returns all 5 logs with QEV_OK.
TEST_F(QueryLimit, SingleBlockRangeIsAlwaysComplete) {
    const int64_t limits[] = {1, 2, 4, 5, 6};
    for (int64_t limit : limits) {
        Filter f;
        f.from = f.to = 4;
        f.limit = limit;
        EXPECT_EQ(count(f), (Count{QEV_OK, 5})) << limit;
        f.addresses = {qevtest::address_hex(1)};
        EXPECT_EQ(count(f), (Count{QEV_OK, 5})) << limit;
        f.to = 4000;  // beyond the store, but block 5 follows
        // The range now ends at block 5. Limits 1, 2 and 4 are below the 5 logs of block 4 and
        // stop there, while 5 and 6 are not exceeded, so block 5 is added and the answer is 10.
        EXPECT_EQ(count(f), limit < 5 ? (Count{QEV_ERR_LIMIT, 5}) : (Count{QEV_OK, 10})) << limit;
    }
}

TEST_F(Query, TopicPositionsAreMatchedSeparately) {
    // Value 9 is topic 1 of two logs and topic 0 of another block's log,
    // where the bloom filter lets the block through and the exact test
    // rejects it.
    ASSERT_EQ(s.insert({make_log(0, 1, {3, 9}), make_log(0, 2, {4, 9, 5}), make_log(0, 3, {9}), make_log(1, 4, {9, 1}),
                        make_log(1, 4, {9})}),
              QEV_OK);
    struct Case {
        int position;
        uint64_t value;
        int64_t expect;
    };
    // Value 9 gives 2 at position 1, both in block 0, and 3 at position 0, one in block 0 and two
    // in block 1. Positions 2 and 3 never hold it and must give 0.
    const Case cases[] = {{1, 9, 2}, {0, 9, 3}, {2, 5, 1}, {2, 9, 0}, {3, 9, 0}, {0, 3, 1}, {1, 1, 1}};
    for (const Case &c : cases) {
        Filter f;
        f.topics[c.position] = {qevtest::topic_hex(c.value)};
        EXPECT_EQ(count(f), (Count{QEV_OK, c.expect})) << "value " << c.value << " at " << c.position;
    }
    Filter only_topic0_block;
    // Limits the range to block 1, where 9 occurs just as topic 0. Over the whole store the two
    // logs of block 0 would match.
    only_topic0_block.from = only_topic0_block.to = 1;
    only_topic0_block.topics[1] = {qevtest::topic_hex(9)};
    EXPECT_EQ(count(only_topic0_block), (Count{QEV_OK, 0}));
}

// An absent topic is kept as 32 zero bytes, so a filter of zeros selects the logs that have no
// topic at that position. At position 2 those are the logs with no topics, with {1} and with {1,
// 2}, which makes 3.
TEST_F(Query, ZeroTopicMatchesAbsentTopics) {
    ASSERT_EQ(s.insert({make_log(0, 1), make_log(0, 1, {1}), make_log(0, 1, {1, 2, 3}), make_log(0, 1, {1, 2, 3, 4}),
                        make_log(2, 2, {1, 2})}),
              QEV_OK);
    struct Case {
        int position;
        int64_t expect;  // logs with fewer than position + 1 topics
    };
    const Case cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    for (const Case &c : cases) {
        Filter f;
        f.topics[c.position] = {qevtest::zero_topic_hex()};
        EXPECT_EQ(count(f), (Count{QEV_OK, c.expect})) << c.position;
    }
}

// Values within one list are alternatives, while lists for different fields must all match. In the
// case with three lists, addresses 2 and 4 with topic 0 = 1 leave three logs, and topic 1 being 3
// or 1 drops the one with {1, 2}, so 2 remain.
TEST_F(Query, AlternativesWithinAListAndAllLists) {
    ASSERT_EQ(s.insert({make_log(0, 1, {1, 1}), make_log(0, 2, {1, 2}), make_log(1, 3, {2, 1}), make_log(1, 1, {3}),
                        make_log(2, 2, {1, 3}), make_log(2, 4, {1, 1})}),
              QEV_OK);
    struct Case {
        const char *name;
        std::vector<uint64_t> addresses;
        std::vector<uint64_t> topics[4];
        int64_t expect;
    };
    const Case cases[] = {
        {"one address", {1}, {}, 2},
        {"two addresses", {1, 2}, {}, 4},
        {"the same value twice counts once", {1, 1, 1}, {}, 2},
        {"address and topic 0", {1, 2}, {{1}, {}, {}, {}}, 3},
        {"topic 0 alternatives", {}, {{1, 2}, {}, {}, {}}, 5},
        {"two positions", {}, {{1}, {1}, {}, {}}, 2},
        {"two positions with alternatives", {}, {{1, 2}, {1, 3}, {}, {}}, 4},
        {"three lists", {2, 4}, {{1}, {3, 1}, {}, {}}, 2},
        {"a list that matches nothing", {1}, {{1}, {}, {5}, {}}, 0},
        {"absent values", {7, 8}, {}, 0},
    };
    for (const Case &c : cases) {
        Filter f;
        for (uint64_t a : c.addresses) f.addresses.push_back(qevtest::address_hex(a));
        for (int k = 0; k < 4; k++)
            for (uint64_t t : c.topics[k]) f.topics[k].push_back(qevtest::topic_hex(t));
        EXPECT_EQ(count(f), (Count{QEV_OK, c.expect})) << c.name;
    }
}

TEST_F(Query, BloomFalsePositivesAreRejectedByFingerprints) {
    // Two addresses with the same first six bytes set the same bloom bits.
    qev_log_t a = make_log(0, 1), b = make_log(1, 1);
    // Keeps the first six bytes and changes the other 14, so the addresses differ although their
    // bloom bits agree. A bloom test alone would let each filter into both blocks and could not
    // tell the counts 2 and 1 apart.
    std::memset(b.address + 6, 0x77, 14);
    ASSERT_EQ(s.insert({a, a, b}), QEV_OK);
    Filter fa, fb;
    fa.addresses = {qevtest::to_hex(a.address, 20)};
    fb.addresses = {qevtest::to_hex(b.address, 20)};
    EXPECT_EQ(count(fa), (Count{QEV_OK, 2}));
    EXPECT_EQ(count(fb), (Count{QEV_OK, 1}));
    // A topic value that occurs only as an address passes the bloom test.
    qev_log_t t = make_log(0, 0);
    // This log is never inserted and serves to build the filter text. The topic is the 20 address
    // bytes of a, followed by the zeros of a log without topics.
    std::memcpy(t.topics[2], a.address, 20);
    Filter ft;
    ft.topics[2] = {qevtest::to_hex(t.topics[2], 32)};
    EXPECT_EQ(count(ft), (Count{QEV_OK, 0}));
}

// Puts one block on both sides of log index 1000000, where a new data page begins, so a correct
// count has to join the matches from two pages.
TEST_F(Query, BlockAcrossTheDataPageBoundaryIsCountedInBothPages) {
    s.close();
    // The files are changed while the store is closed, and the reopened store then starts from the
    // advanced position. The first 999998 logs belong to block 0 and are not inserted here.
    qevtest::fast_forward(path, 1, 999998, 999998);
    ASSERT_EQ(s.open(path), QEV_OK);
    // Block 1's logs are 999998 and 999999 on page 00, 1000000 to 1000002 on
    // page 01.
    std::vector<qev_log_t> logs;
    // Address 0 gets the logs at 999998, 1000000 and 1000002, and address 1 those at 999999 and
    // 1000001. Each therefore has matches on both pages, and counting one page alone would give a
    // wrong number.
    for (uint64_t k = 0; k < 5; k++) logs.push_back(make_log(1, k % 2, {k}));
    ASSERT_EQ(s.insert(logs), QEV_OK);
    struct Case {
        std::vector<uint64_t> addresses, topics0;
        int64_t expect;
    };
    const Case cases[] = {{{0}, {}, 3}, {{1}, {}, 2},        {{0, 1}, {}, 5},
                          {{}, {4}, 1}, {{0}, {0, 2, 4}, 3}, {{1}, {3}, 1}};
    for (const Case &c : cases) {
        Filter f;
        // Leaves out block 0, whose logs were not written by this test.
        f.from = 1;
        for (uint64_t a : c.addresses) f.addresses.push_back(qevtest::address_hex(a));
        for (uint64_t t : c.topics0) f.topics[0].push_back(qevtest::topic_hex(t));
        EXPECT_EQ(count(f), (Count{QEV_OK, c.expect}));
    }
    Filter all;
    all.from = 1;
    EXPECT_EQ(count(all), (Count{QEV_OK, 5}));
    all.from = 0;
    // Including block 0 without filters gives 999998 + 5 = 1000003.
    EXPECT_EQ(count(all), (Count{QEV_OK, 1000003}));
}

// Uses the largest address count that the budget admits, first as repeats of one value. Repeats
// must not multiply the result, so the two logs of address 1 count as 2.
TEST_F(Query, LargestRecordOfOneValueIsUsable) {
    ASSERT_EQ(s.insert({make_log(0, 1), make_log(0, 2), make_log(3, 1)}), QEV_OK);
    Filter f;
    f.addresses.assign(104854, qevtest::address_hex(1));
    EXPECT_EQ(count(f), (Count{QEV_OK, 2}));
    // Changing the last entry to address 2 adds its one log, which shows that the list is used to
    // its very end.
    f.addresses.back() = qevtest::address_hex(2);
    EXPECT_EQ(count(f), (Count{QEV_OK, 3}));
}

TEST_F(Query, LongListsOfAnySizeMatchExactly) {
    // Lists from one value to thousands, with the matching values at the
    // start, the end or missing: every size must give the same counts.
    std::vector<qev_log_t> logs;
    for (uint64_t b = 0; b < 40; b++)
        for (uint64_t k = 0; k < 3; k++) logs.push_back(make_log(b, (b * 3 + k) % 10, {(b + k) % 6}));
    ASSERT_EQ(s.insert(logs), QEV_OK);
    // Ids below 1000 name inserted values (addresses 0-9, topics 0-5), the
    // others values that were never inserted.
    auto tid = [](uint64_t id) { return id < 1000 ? id % 6 : id; };
    const size_t sizes[] = {1, 2, 3, 7, 8, 9, 16, 100, 1023, 1024, 1025, 1100, 2047, 2048, 2049, 3000, 5000};
    for (size_t n : sizes) {
        for (int where = 0; where < 3; where++) {
            std::vector<uint64_t> ids;
            for (size_t i = 0; i < n; i++) ids.push_back(1000 + i);
            // Case 0 puts a match at the start, case 1 at the end and in the middle, and case 2
            // nowhere. With n = 2 the middle index is also the last one, so 2 replaces the 7 and
            // is the only match.
            if (where == 0) ids[0] = 4;
            if (where == 1) {
                ids.back() = 7;
                if (n > 1) ids[n / 2] = 2;
            }
            std::vector<uint64_t> hits;  // the inserted ids among them
            for (uint64_t id : ids)
                if (id < 1000) hits.push_back(id);
            Filter f;
            for (uint64_t id : ids) f.addresses.push_back(qevtest::address_hex(id));
            int64_t expect = 0;
            // Rebuilds each log's address from its position. This relies on three logs per block
            // in insertion order, which makes i % 3 equal to k. The comparison with 0 counts a log
            // once, however many hits name it.
            for (uint64_t i = 0; i < logs.size(); i++)
                expect += std::count(hits.begin(), hits.end(), (logs[i].block_number * 3 + i % 3) % 10) > 0;
            EXPECT_EQ(count(f), (Count{QEV_OK, expect})) << n << " entries, case " << where;
            // The same list as topic 0 alternatives, combined with an address.
            Filter g;
            for (uint64_t id : ids) g.topics[0].push_back(qevtest::topic_hex(tid(id)));
            // The fixed addresses 4 and 5 make this a query over two lists, so a long topic list
            // is also tried where the address has to match as well.
            g.addresses = {qevtest::address_hex(4), qevtest::address_hex(5)};
            expect = 0;
            for (uint64_t i = 0; i < logs.size(); i++) {
                const uint64_t b = logs[i].block_number, k = i % 3;
                const uint64_t address = (b * 3 + k) % 10, topic = (b + k) % 6;
                bool t = false;
                // Compares after the same folding as the filter texts. Without tid here, id 7
                // would never equal a topic and the expected count would be too low.
                for (uint64_t id : hits) t = t || tid(id) == topic;
                expect += (address == 4 || address == 5) && t;
            }
            EXPECT_EQ(count(g), (Count{QEV_OK, expect})) << n << " topic entries, case " << where;
        }
    }
}

TEST_F(Query, LongListsIgnoreUnwrittenFingerprints) {
    // Fingerprints that were never written read as 0 (a data page lost in a
    // crash while the manifest survived).  No filter value has fingerprint
    // 0, so however a list is searched such logs must match nothing.
    s.close();
    qevtest::fast_forward(path, 2, 40, 20);
    // Edits the stored record of block 1 before the store is reopened. With all bloom bits set the
    // bloom test cannot reject a value, so the answer of 0 has to come from comparing
    // fingerprints.
    qev_block_t rec = qevtest::read_record(path, 1);
    std::memset(rec.bloom, 0xff, sizeof rec.bloom);  // every value is a candidate
    qevtest::write_record(path, 1, rec);
    ASSERT_EQ(s.open(path), QEV_OK);
    const size_t sizes[] = {1, 2, 10, 1000, 1100, 2000, 3000};
    for (size_t n : sizes) {
        Filter f;
        // Starts at the block whose bloom bits were changed and leaves block 0 out.
        f.from = 1;
        for (size_t i = 0; i < n; i++) f.addresses.push_back(qevtest::address_hex(i));
        EXPECT_EQ(count(f), (Count{QEV_OK, 0})) << n << " addresses";
        Filter g;
        g.from = 1;
        for (size_t i = 0; i < n; i++) g.topics[3].push_back(qevtest::topic_hex(i));
        EXPECT_EQ(count(g), (Count{QEV_OK, 0})) << n << " topics";
    }
}

// ---------------------------------------------------------------------------
// Randomized cross-check against a brute-force count
//
// One store for the suite: random logs from small pools of values in blocks
// 0 to 399 (one block of 700 logs among them), a filler block 500 whose
// identical logs bring the global index just below 1000000, and random logs
// in blocks 99950 to 100049, so that one block's logs run from data page 00
// into data page 01 and the range crosses from blocks page 00 into 01.

struct Value20 {
    // Wraps the bytes in a struct so that they can be vector elements and be returned by value,
    // which a bare array cannot.
    uint8_t b[20];
};
struct Value32 {
    uint8_t b[32];
};

class QueryCrossCheck : public ::testing::Test {
protected:
    static constexpr uint64_t kFillerBlock = 500;
    static constexpr uint64_t kLastBlock = 100049;

    // Runs once for the suite, since inserting about a million logs per test would be slow. The
    // tests share the result through static members and must not change it.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        store_ = new StoreHandle;
        ASSERT_EQ(store_->open(dir_->path()), QEV_OK);
        // A fixed seed gives the same stream of numbers in each run, so a failing filter can be
        // reproduced.
        std::mt19937_64 rng(20240601);
        auto bytes = [&](uint8_t *out, size_t n) {
            for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(rng());
        };
        addresses_.resize(6);
        for (Value20 &v : addresses_) bytes(v.b, 20);
        std::memcpy(addresses_[5].b, addresses_[0].b, 6);  // same bloom bits as address 0
        topics_.resize(9);
        for (Value32 &v : topics_) bytes(v.b, 32);
        std::memset(topics_[0].b, 0, 32);                // the absent topic
        std::memcpy(topics_[6].b, topics_[5].b, 6);      // same bloom bits as topic 5
        std::memcpy(topics_[7].b, addresses_[1].b, 20);  // an address as a topic
        bytes(filler_.address, 20);
        for (int k = 0; k < 4; k++) bytes(filler_.topics[k], 32);
        // The filler has topics at positions 0 to 2 and none at position 3, so a filter for the
        // zero topic there matches the whole filler block.
        std::memset(filler_.topics[3], 0, 32);

        auto random_log = [&](uint64_t block) {
            qev_log_t l;
            std::memset(&l, 0, sizeof l);
            l.block_number = block;
            // The index is 0 to 4, raised by 1 in one draw of eight. Address 5, which shares its
            // bloom bits with address 0, thus needs a 4 and the raise and comes up about once in
            // 40 logs.
            std::memcpy(l.address, addresses_[rng() % 5 + (rng() % 8 == 0 ? 1 : 0)].b, 20);
            // Draws 0 to 4 topics from the pool without entry 0. The remaining positions keep the
            // zeros from the memset and are what the pool's zero topic matches.
            int ntopics = static_cast<int>(rng() % 5);
            for (int k = 0; k < ntopics; k++) std::memcpy(l.topics[k], topics_[1 + rng() % 8].b, 32);
            return l;
        };
        std::vector<qev_log_t> batch;
        for (uint64_t b = 0; b < 400; b++) {
            uint64_t n = b == 123 ? 700 : (rng() % 3 == 0 ? 0 : rng() % 7);
            for (uint64_t k = 0; k < n; k++) batch.push_back(random_log(b));
        }
        for (const qev_log_t &l : batch) logs_.push_back(l);
        ASSERT_EQ(store_->insert(batch), QEV_OK);
        // Leaves seven places before index 1000000. The 12 logs of block 99950 then take indexes
        // 999993 to 1000004, seven on the first data page and five on the next.
        filler_count_ = 1000000 - 7 - logs_.size();
        filler_.block_number = kFillerBlock;
        std::vector<qev_log_t> chunk(100000, filler_);
        for (uint64_t left = filler_count_; left > 0;) {
            // The same chunk is inserted again and again into block 500, and the last call takes
            // just what is left.
            uint64_t n = std::min<uint64_t>(left, chunk.size());
            ASSERT_EQ(qev_insert(store_->store, n, chunk.data()), QEV_OK);
            left -= n;
        }
        batch.clear();
        for (uint64_t b = 99950; b <= kLastBlock; b++) {
            uint64_t n = b == 99950 ? 12 : (rng() % 3 == 0 ? 0 : rng() % 6);
            for (uint64_t k = 0; k < n; k++) batch.push_back(random_log(b));
        }
        // Moves the last log to the final block, in case the draw left that block empty. Without
        // this the store could end earlier and the block count checked below would differ. As it
        // is the last log, the block order is kept.
        batch.back().block_number = kLastBlock;
        for (const qev_log_t &l : batch) logs_.push_back(l);
        ASSERT_EQ(store_->insert(batch), QEV_OK);
        ASSERT_EQ(store_->logs(), logs_.size() + filler_count_);
        ASSERT_EQ(store_->blocks(), kLastBlock + 1);
        // The map holds pointers into logs_, so it is filled after the last push_back. A later
        // push_back could move the vector's storage and leave the pointers dangling.
        for (const qev_log_t &l : logs_) by_block_[l.block_number].push_back(&l);
    }
    static void TearDownTestSuite() {
        // The store goes before the directory that holds its files.
        delete store_;
        delete dir_;
        store_ = nullptr;
        dir_ = nullptr;
        logs_.clear();
        by_block_.clear();
    }

    // A filter in values; texts are made from it for the query.
    struct ValueFilter {
        uint64_t from = 0, to = 0;
        int64_t limit = 0;
        std::vector<Value20> addresses;
        std::vector<Value32> topics[4];

        Filter texts() const {
            Filter f;
            f.from = from;
            f.to = to;
            f.limit = limit;
            for (const Value20 &v : addresses) f.addresses.push_back(qevtest::to_hex(v.b, 20));
            for (int k = 0; k < 4; k++)
                for (const Value32 &v : topics[k]) f.topics[k].push_back(qevtest::to_hex(v.b, 32));
            return f;
        }
        // Compares full values and not fingerprints or bloom bits, so the result does not depend
        // on what the store relies on. An empty list lets a log pass, and each non-empty one needs
        // at least one equal value.
        bool matches(const qev_log_t &l) const {
            if (!addresses.empty() && std::none_of(addresses.begin(), addresses.end(), [&](const Value20 &v) {
                    return std::memcmp(v.b, l.address, 20) == 0;
                }))
                return false;
            for (int k = 0; k < 4; k++) {
                if (!topics[k].empty() && std::none_of(topics[k].begin(), topics[k].end(), [&](const Value32 &v) {
                        return std::memcmp(v.b, l.topics[k], 32) == 0;
                    }))
                    return false;
            }
            return true;
        }
    };

    // The block-by-block count, limit included, over the inserted logs.
    static Count brute_force(const ValueFilter &f) {
        // Works on per-block totals, because the point at which the limit stops a query depends on
        // block borders. On a stop it returns the total reached so far along with the status, just
        // as the query is expected to do.
        const uint64_t nblocks = kLastBlock + 1;
        const uint64_t last = std::min(f.to, nblocks - 1);
        int64_t total = 0;
        // Covers ranges that are reversed as well as those that begin past the store, since last
        // has already been cut to the final block.
        if (f.from > last) return {QEV_OK, 0};
        const bool filler_matches = f.matches(filler_);
        // Only blocks that hold logs change the total: walk those.
        auto it = by_block_.lower_bound(f.from);
        std::vector<std::pair<uint64_t, int64_t>> blocks;  // block, matching logs
        for (; it != by_block_.end() && it->first <= last; ++it) {
            int64_t n = 0;
            for (const qev_log_t *l : it->second) n += f.matches(*l);
            blocks.push_back({it->first, n});
        }
        // The filler is not in logs_, so its block is added by hand. One comparison stands for all
        // its logs, as they are identical.
        if (kFillerBlock >= f.from && kFillerBlock <= last)
            blocks.push_back({kFillerBlock, filler_matches ? static_cast<int64_t>(filler_count_) : 0});
        // The filler was appended behind blocks that may come after it. The walk below needs
        // ascending block numbers, because it tests the limit between neighbours.
        std::sort(blocks.begin(), blocks.end());
        for (auto [b, n] : blocks) {
            // The top of block b: every block before it is counted.
            if (f.limit > 0 && total > f.limit && b > f.from) return {QEV_ERR_LIMIT, total};
            total += n;
            (void)b;
        }
        // The top of a later block of the range, if any, without logs.
        if (!blocks.empty() && f.limit > 0 && total > f.limit && blocks.back().first < last)
            return {QEV_ERR_LIMIT, total};
        return {QEV_OK, total};
    }

    ValueFilter random_filter(std::mt19937_64 &rng) const {
        ValueFilter f;
        // The points sit on and next to the edges in the data: the block of 700 logs, the end of
        // the first random part, the filler, the block split over two data pages, the step from
        // 99999 to 100000 and the end of the store.
        const uint64_t points[] = {0,     1,     122,   123,   124,    399,    400,    499,    500,    501,
                                   99949, 99950, 99951, 99999, 100000, 100001, 100049, 100050, 200000, UINT64_MAX};
        auto point = [&]() {
            uint64_t p = points[rng() % std::size(points)];
            // Moves a third of the points by up to 59 blocks. The test on p keeps UINT64_MAX from
            // wrapping to a small number.
            if (rng() % 3 == 0 && p < 100050) p += rng() % 60;
            return p;
        };
        f.from = rng() % 4 == 0 ? 0 : point();
        f.to = point();
        // Most reversed ranges are turned round so that they select something, and about one in
        // ten stays reversed to cover the empty answer.
        if (rng() % 10 != 0 && f.from > f.to) std::swap(f.from, f.to);
        if (rng() % 10 == 0) return f;  // no filters at all
        // Mixes in a zero address that no log has and the filler's address. The rest come from the
        // pool, and repeats within a list are possible and wanted.
        auto pick20 = [&]() {
            switch (rng() % 10) {
            case 0: return Value20{};  // never inserted
            case 1: {
                Value20 v;
                std::memcpy(v.b, filler_.address, 20);
                return v;
            }
            default: return addresses_[rng() % addresses_.size()];
            }
        };
        auto pick32 = [&](int k) {
            switch (rng() % 12) {
            case 0: {
                Value32 v;
                for (uint8_t &x : v.b) x = static_cast<uint8_t>(rng());
                return v;
            }
            case 1: {
                Value32 v;
                // Takes the filler's topic for the same position, so it can match there. At
                // position 3 that is the zero topic.
                std::memcpy(v.b, filler_.topics[k], 32);
                return v;
            }
            default: return topics_[rng() % topics_.size()];
            }
        };
        if (rng() % 5 < 3) {
            size_t n = 1 + rng() % 4;
            for (size_t i = 0; i < n; i++) f.addresses.push_back(pick20());
        }
        for (int k = 0; k < 4; k++) {
            if (rng() % 5 < 2) {
                size_t n = 1 + rng() % 3;
                for (size_t i = 0; i < n; i++) f.topics[k].push_back(pick32(k));
            }
        }
        if (rng() % 3 == 0) {
            // Needs the total without a limit, and f.limit is still 0 at this point.
            Count whole = brute_force(f);
            // Draws from -1 to one above the full total, so limits fall below, at and above it.
            // With a total of 10 the remainder is 0 to 12 and the limit -1 to 11, where -1 and 0
            // mean none. For a total of 0 the limit is 1.
            f.limit = whole.total > 0 ? static_cast<int64_t>(rng() % (whole.total + 3)) - 1 : 1;
        }
        return f;
    }

    static TempDir *dir_;
    static StoreHandle *store_;
    static std::vector<Value20> addresses_;
    static std::vector<Value32> topics_;
    static qev_log_t filler_;
    // Number of copies of filler_ in block 500. They are kept as this count instead of being
    // stored in logs_, so both must be added to get the store's total.
    static uint64_t filler_count_;
    static std::vector<qev_log_t> logs_;  // all but the filler
    static std::map<uint64_t, std::vector<const qev_log_t *>> by_block_;
};

TempDir *QueryCrossCheck::dir_ = nullptr;
StoreHandle *QueryCrossCheck::store_ = nullptr;
std::vector<Value20> QueryCrossCheck::addresses_;
std::vector<Value32> QueryCrossCheck::topics_;
qev_log_t QueryCrossCheck::filler_;
uint64_t QueryCrossCheck::filler_count_ = 0;
std::vector<qev_log_t> QueryCrossCheck::logs_;
std::map<uint64_t, std::vector<const qev_log_t *>> QueryCrossCheck::by_block_;

// Describes a filter for failure messages by its range, its limit and the length of each list. The
// values are left out, and the index printed beside it identifies the draw.
std::string describe(const Filter &f) {
    std::string s = std::to_string(f.from) + ".." + std::to_string(f.to) + " limit " + std::to_string(f.limit) +
                    " addresses " + std::to_string(f.addresses.size());
    for (int k = 0; k < 4; k++) s += " t" + std::to_string(k) + " " + std::to_string(f.topics[k].size());
    return s;
}

TEST_F(QueryCrossCheck, RandomFiltersMatchBruteForce) {
    std::mt19937_64 rng(7);
    int limited = 0, nonzero = 0;
    for (int i = 0; i < 400; i++) {
        ValueFilter f = random_filter(rng);
        Filter texts = f.texts();
        Count expect = brute_force(f);
        Count got = run_query(store_->store, texts);
        // Stops at the first mismatch, since the index and the fixed seed are enough to draw the
        // same filter again.
        ASSERT_EQ(got, expect) << "filter " << i << ": " << describe(texts);
        limited += expect.status == QEV_ERR_LIMIT;
        nonzero += expect.total > 0;
    }
    // The draw must exercise the interesting outcomes.
    EXPECT_GT(limited, 10);
    EXPECT_GT(nonzero, 100);
}

// Tries the values one at a time, so a failure names the value, the position and the range. Each
// range takes 6 address queries, 36 topic queries and one without filters.
TEST_F(QueryCrossCheck, CountsAcrossBothPageBoundaries) {
    // Every pool value, alone, over the ranges around the two boundaries.
    const std::pair<uint64_t, uint64_t> ranges[] = {{99950, 99950},   {99950, 99999},      {99999, 100000},
                                                    {100000, 100049}, {99950, UINT64_MAX}, {0, UINT64_MAX}};
    for (auto [from, to] : ranges) {
        for (size_t a = 0; a < addresses_.size(); a++) {
            ValueFilter f;
            f.from = from;
            f.to = to;
            f.addresses = {addresses_[a]};
            EXPECT_EQ(run_query(store_->store, f.texts()), brute_force(f)) << from << ".." << to << " address " << a;
        }
        for (int k = 0; k < 4; k++) {
            for (size_t t = 0; t < topics_.size(); t++) {
                ValueFilter f;
                f.from = from;
                f.to = to;
                f.topics[k] = {topics_[t]};
                EXPECT_EQ(run_query(store_->store, f.texts()), brute_force(f))
                    << from << ".." << to << " topic " << t << " at " << k;
            }
        }
        ValueFilter all;
        all.from = from;
        all.to = to;
        EXPECT_EQ(run_query(store_->store, all.texts()), brute_force(all)) << from << ".." << to;
    }
}

TEST_F(QueryCrossCheck, FillerBlockIsCountedWithEveryListShape) {
    // The block of near a million identical logs, through one list, two
    // lists and all five, with the filler's values alone or among others.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 16; i++) {
        ValueFilter f;
        f.from = kFillerBlock - (rng() % 2);
        // The range ends either at the filler or at 500 + 99550 = 100050, one past the last block,
        // which is cut to the end of the store. With the longer range there are blocks after the
        // filler where the limit can stop the query.
        f.to = kFillerBlock + (rng() % 2) * 99550;
        Value20 fa;
        std::memcpy(fa.b, filler_.address, 20);
        if (rng() % 2) f.addresses.push_back(fa);
        if (rng() % 3 == 0) f.addresses.push_back(addresses_[rng() % 6]);
        for (int k = 0; k < 4; k++) {
            if (rng() % 2) {
                Value32 ft;
                std::memcpy(ft.b, filler_.topics[k], 32);
                f.topics[k].push_back(ft);
                if (rng() % 3 == 0) f.topics[k].push_back(topics_[rng() % 9]);
            }
        }
        // Limits up to 1999999 lie on both sides of the filler's count of nearly a million, so
        // some queries stop after the filler block and others run to the end.
        if (rng() % 4 == 0) f.limit = static_cast<int64_t>(rng() % 2000000);
        Filter texts = f.texts();
        ASSERT_EQ(run_query(store_->store, texts), brute_force(f)) << i << ": " << describe(texts);
    }
}

}  // namespace
