// Log insertion: block records, offsets, bloom bits, fingerprints, page
// growth, refused groups and the manifest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diag_lines.hpp"
#include "file_size_limit.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "page_files.hpp"
#include "process_maps.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace {

using qevtest::Capture;
using qevtest::make_log;
using qevtest::page_name;
using qevtest::read_record;
using qevtest::StoreHandle;
using qevtest::TempDir;

// Written out as a literal instead of being computed with fp_topic, so the check on absent topics
// does not depend on that helper.
constexpr uint64_t kZeroTopicFp = 0x5cce658407859debULL;  // 32 zero bytes

// expect_empty_records uses this to show that a skipped block's filter holds no value at all. One
// set bit is enough to fail.
bool zero_bloom(const qev_block_t &rec) {
    for (uint8_t b : rec.bloom)
        if (b != 0) return false;
    return true;
}

class Insert : public ::testing::Test {
protected:
    void SetUp() override {
        path = qevtest::real(dir.path());
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // store that did not open.
        ASSERT_EQ(s.open(path), QEV_OK);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string manifest() const { return qevtest::read_file(file("toc.txt")); }

    // Every fingerprint of log `n` matches `log`.
    void expect_fingerprints(uint64_t n, const qev_log_t &log) const {
        // The number n counts logs over the whole store from 0, not within a block. The checks do
        // not stop at the first mismatch, so one run shows which of the five fingerprints are
        // wrong.
        EXPECT_EQ(qevtest::address_fp(path, n), qevtest::fp_address(log)) << "log " << n;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(qevtest::topic_fp(path, n, k), qevtest::fp_topic(log, k)) << n << "/" << k;
    }
    // A bloom filter can report values that were not added, so this only proves that nothing is
    // missing. All four topics are tested, absent ones included, because insertion adds those as
    // 32 zero bytes.
    void expect_in_bloom(uint64_t block, const qev_log_t &log) const {
        qev_block_t rec = read_record(path, block);
        EXPECT_TRUE(bloom_check(rec.bloom, log.address)) << "block " << block;
        for (int k = 0; k < 4; k++) EXPECT_TRUE(bloom_check(rec.bloom, log.topics[k])) << block << "/" << k;
    }

    // Blocks from..to - 1 hold empty records whose data offset is `offset`
    // and whose bloom filters are clear.
    void expect_empty_records(uint64_t from, uint64_t to, uint64_t offset) const {
        // A record's offset is the number of logs stored before its block, so an empty block
        // repeats the running total and a run of empty blocks shares one offset.
        for (uint64_t b = from; b < to; b++) {
            qev_block_t rec = read_record(path, b);
            EXPECT_EQ(rec.count, 0u) << b;
            EXPECT_EQ(rec.offset, offset) << b;
            EXPECT_TRUE(zero_bloom(rec)) << b;
        }
    }

    // Closes the store before the helper changes the files by path, then reopens it so that the
    // handle starts from the new counters. An ASSERT here only leaves this function; the calling
    // test carries on.
    void fast_forward(uint64_t blocks, uint64_t logs, uint64_t newest) {
        s.close();
        qevtest::fast_forward(path, blocks, logs, newest);
        ASSERT_EQ(s.open(path), QEV_OK);
    }

    // Members are destroyed in reverse order, so the store handle goes before the directory that
    // its files live in.
    TempDir dir;
    std::string path;
    StoreHandle s;
};

TEST_F(Insert, EmptyArrayChangesNothing) {
    qevtest::write_file(file("toc.txt"), "7 7");  // a rewrite would show
    // A null array is accepted when the count is 0.
    EXPECT_EQ(qev_insert(s.store, 0, nullptr), QEV_OK);
    EXPECT_EQ(s.insert({}), QEV_OK);
    EXPECT_EQ(manifest(), "7 7");
    EXPECT_EQ(s.blocks(), 0u);
    EXPECT_EQ(s.logs(), 0u);
}

TEST_F(Insert, SkippedBlocksGetEmptyRecords) {
    // Two, no and four topics in one block, so the topic columns are checked both with given
    // values and with the zero bytes of absent ones.
    std::vector<qev_log_t> logs = {make_log(5, 1, {2, 3}), make_log(5, 4), make_log(5, 5, {6, 7, 8, 9})};
    ASSERT_EQ(s.insert(logs), QEV_OK);
    // The block counter is the newest block number plus one, so a single group for block 5 makes
    // it 6 and creates records 0 to 4 as well.
    EXPECT_EQ(s.blocks(), 6u);
    EXPECT_EQ(s.logs(), 3u);
    EXPECT_EQ(manifest(), "6 3");
    expect_empty_records(0, 5, 0);
    qev_block_t rec = read_record(path, 5);
    EXPECT_EQ(rec.count, 3u);
    EXPECT_EQ(rec.offset, 0u);
    for (uint64_t n = 0; n < 3; n++) {
        expect_fingerprints(n, logs[n]);
        expect_in_bloom(5, logs[n]);
    }
}

TEST_F(Insert, AppendsToNewestBlockAcrossCalls) {
    // Block 3 takes log 0 and block 7 takes logs 1 and 2; the second call adds logs 3 and 4 to
    // block 7. Its count therefore grows from 2 to 4 while its offset stays 1.
    std::vector<qev_log_t> first = {make_log(3, 1), make_log(7, 2), make_log(7, 3)};
    std::vector<qev_log_t> second = {make_log(7, 4, {1}), make_log(7, 5, {2})};
    ASSERT_EQ(s.insert(first), QEV_OK);
    ASSERT_EQ(s.insert(second), QEV_OK);
    qev_block_t rec = read_record(path, 7);
    EXPECT_EQ(rec.count, 4u);
    EXPECT_EQ(rec.offset, 1u) << "the offset stays where the block began";
    EXPECT_EQ(s.blocks(), 8u);
    EXPECT_EQ(s.logs(), 5u);
    EXPECT_EQ(manifest(), "8 5");
    expect_fingerprints(1, first[1]);
    expect_fingerprints(2, first[2]);
    expect_fingerprints(3, second[0]);
    expect_fingerprints(4, second[1]);
    for (const qev_log_t &l : second) expect_in_bloom(7, l);
    // The next block starts after all of them.
    ASSERT_EQ(s.insert({make_log(9, 1)}), QEV_OK);
    // Block 8 was skipped and is empty, so it and block 9 both begin at log 5.
    EXPECT_EQ(read_record(path, 8).offset, 5u);
    EXPECT_EQ(read_record(path, 9).offset, 5u);
}

// A group is a run of neighbouring logs with the same block number. The counts also fix the
// expected offsets, which the test derives as running sums.
struct GroupCase {
    const char *name;
    std::vector<uint64_t> before;  // block numbers of a first, accepted call
    std::vector<uint64_t> call;    // block numbers of the call under test
    qev_status_t status;
    uint64_t blocks, logs;
    std::vector<uint64_t> counts;  // count of each block 0.. afterwards
};

// Groups before a refused one stay stored: 7, 9, 8 keeps blocks 7 and 9, leaving 10 blocks and 2
// logs. A group may equal the newest block only when it comes first in its call, where it appends.
// UINT64_MAX is refused because the counter would have to be that number plus one, which wraps to
// 0.
const GroupCase kGroups[] = {
    {"rising groups", {}, {3, 3, 4, 4, 4, 10}, QEV_OK, 11, 6, {0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 1}},
    {"7, 9, 8: the group of 8 is refused", {}, {7, 9, 8}, QEV_ERR_UNKNOWN, 10, 2, {0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    {"7, 8, 7: the second run of 7 is refused", {}, {7, 8, 7}, QEV_ERR_UNKNOWN, 9, 2, {0, 0, 0, 0, 0, 0, 0, 1, 1}},
    {"later groups after a refusal are not stored", {}, {2, 1, 5}, QEV_ERR_UNKNOWN, 3, 1, {0, 0, 1}},
    {"first group older than the newest block", {5, 5}, {4, 6}, QEV_ERR_UNKNOWN, 6, 2, {0, 0, 0, 0, 0, 2}},
    {"first group for the newest block appends", {5, 5}, {5, 6}, QEV_OK, 7, 4, {0, 0, 0, 0, 0, 3, 1}},
    {"block 0 first", {}, {0, 0, 1}, QEV_OK, 2, 3, {2, 1}},
    {"the largest block number cannot be counted past", {}, {4, UINT64_MAX}, QEV_ERR_UNKNOWN, 5, 1, {0, 0, 0, 0, 1}},
};

// The index gives each log of a call its own address and first topic; numbering restarts with each
// call.
std::vector<qev_log_t> logs_of(const std::vector<uint64_t> &blocks) {
    std::vector<qev_log_t> out;
    for (size_t i = 0; i < blocks.size(); i++) out.push_back(make_log(blocks[i], i, {i + 100}));
    return out;
}

TEST(InsertGroups, GroupsMustRiseAndNeverGoBelowTheNewestBlock) {
    for (const GroupCase &c : kGroups) {
        TempDir dir;
        std::string path = qevtest::real(dir.path());
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK);
        if (!c.before.empty()) {
            ASSERT_EQ(s.insert(logs_of(c.before)), QEV_OK) << c.name;
        }
        // Damage the manifest text: every outcome must rewrite it.
        qevtest::write_file(path + "/toc.txt", "x x");  // no longer than any result
        std::string err_text;
        qev_status_t rc;
        {
            Capture err(2);
            rc = s.insert(logs_of(c.call));
            err_text = err.stop();
        }
        EXPECT_EQ(rc, c.status) << c.name;
        EXPECT_EQ(err_text, "") << c.name << ": a refused group writes no message";
        EXPECT_EQ(s.blocks(), c.blocks) << c.name;
        EXPECT_EQ(s.logs(), c.logs) << c.name;
        EXPECT_EQ(qevtest::read_file(path + "/toc.txt"), std::to_string(c.blocks) + " " + std::to_string(c.logs))
            << c.name;
        // Sums the counts of the blocks before b. For 3, 3, 4, 4, 4, 10 block 3 begins at 0, block
        // 4 at 2, and blocks 5 to 10 at 5.
        uint64_t offset = 0;
        for (uint64_t b = 0; b < c.counts.size(); b++) {
            qev_block_t rec = read_record(path, b);
            EXPECT_EQ(rec.count, c.counts[b]) << c.name << ": block " << b;
            EXPECT_EQ(rec.offset, offset) << c.name << ": block " << b;
            offset += c.counts[b];
        }
        EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, static_cast<int64_t>(c.logs)})) << c.name;
    }
}

TEST_F(Insert, RecordsBeyondTheCountersAreClearedWhenWritten) {
    // An existing page keeps stale bytes beyond blocks_count; the blocks an
    // insert creates must not inherit them.
    ASSERT_EQ(s.insert({make_log(1, 1)}), QEV_OK);
    qev_block_t junk;
    std::memset(&junk, 0x5a, sizeof junk);
    // After the first insert the counter is 2, so records 2 to 6 lie beyond it. Inserting block 5
    // must reset 2 to 5 and leave 6 as it is.
    for (uint64_t b = 2; b <= 6; b++) qevtest::write_record(path, b, junk);
    ASSERT_EQ(s.insert({make_log(5, 2)}), QEV_OK);
    expect_empty_records(2, 5, 1);
    qev_block_t rec = read_record(path, 5);
    EXPECT_EQ(rec.count, 1u);
    EXPECT_EQ(rec.offset, 1u);
    // Rebuilds the filter from the address and all four topics, zero ones included. Comparing all
    // 256 bytes also catches leftover bits, which bloom_check cannot see.
    qev_block_t expect = {};
    bloom_add(expect.bloom, make_log(5, 2).address);
    for (int k = 0; k < 4; k++) bloom_add(expect.bloom, make_log(5, 2).topics[k]);
    EXPECT_EQ(std::memcmp(rec.bloom, expect.bloom, 256), 0) << "the filter holds exactly the block's values";
    EXPECT_EQ(read_record(path, 6).count, junk.count) << "blocks beyond the new counter are not touched";
    qevtest::Filter all;
    EXPECT_EQ(qevtest::run_query(s.store, all), (qevtest::Count{QEV_OK, 2}));
}

TEST_F(Insert, AbsentTopicsAreFingerprintedAsZeroBytes) {
    qev_log_t log = make_log(0, 1, {5});
    ASSERT_EQ(s.insert({log}), QEV_OK);
    EXPECT_EQ(qevtest::topic_fp(path, 0, 0), qevtest::fp_topic(log, 0));
    for (int k = 1; k < 4; k++) EXPECT_EQ(qevtest::topic_fp(path, 0, k), kZeroTopicFp) << k;
    // The zero value sets bit 0 of the filter: the low bit of byte 255.
    EXPECT_EQ(read_record(path, 0).bloom[255] & 1, 1);
}

// A blocks page holds 100000 records of 272 bytes, hence the 27200000. The first record of page 01
// must add up the last one of page 00: offset 1 plus count 2 gives 3.
TEST_F(Insert, BlockPageBoundaryTakesTheOffsetFromThePreviousPage) {
    std::vector<qev_log_t> logs = {make_log(99998, 1), make_log(99999, 2), make_log(99999, 3), make_log(100000, 4),
                                   make_log(100001, 5)};
    EXPECT_FALSE(qevtest::exists(file("01.b.qev")));
    ASSERT_EQ(s.insert(logs), QEV_OK);
    EXPECT_EQ(qevtest::file_size(file("01.b.qev")), 27200000);
    EXPECT_EQ(read_record(path, 99999).count, 2u);
    EXPECT_EQ(read_record(path, 99999).offset, 1u);
    qev_block_t first = read_record(path, 100000);  // slot 0 of page 01
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(first.offset, 3u);
    EXPECT_EQ(read_record(path, 100001).offset, 4u);
    expect_in_bloom(100000, logs[3]);
    EXPECT_EQ(manifest(), "100002 5");
}

TEST_F(Insert, FarBlockCreatesEveryRecordAndPageOnTheWay) {
    qev_log_t log = make_log(200005, 1);
    ASSERT_EQ(s.insert({log}), QEV_OK);
    EXPECT_TRUE(qevtest::exists(file("01.b.qev")));
    EXPECT_TRUE(qevtest::exists(file("02.b.qev")));
    EXPECT_FALSE(qevtest::exists(file("03.b.qev")));
    EXPECT_FALSE(qevtest::exists(file("01.a.qev"))) << "one log needs one data page";
    // The first and last slots of the pages passed over, one in the middle, and the last skipped
    // block, 200004.
    const uint64_t probes[] = {0, 99999, 100000, 150000, 199999, 200000, 200004};
    for (uint64_t b : probes) {
        qev_block_t rec = read_record(path, b);
        EXPECT_EQ(rec.count, 0u) << b;
        EXPECT_EQ(rec.offset, 0u) << b;
    }
    EXPECT_EQ(read_record(path, 200005).count, 1u);
    EXPECT_EQ(s.blocks(), 200006u);
    EXPECT_EQ(manifest(), "200006 1");
}

TEST_F(Insert, LogOneMillionIsTheFirstOfDataPage01) {
    fast_forward(1, 999999, 999999);  // block 0 holds logs 0 to 999998
    std::vector<qev_log_t> logs = {make_log(1, 7, {1}), make_log(1, 8, {2}), make_log(1, 9, {3})};
    EXPECT_FALSE(qevtest::exists(file("01.a.qev")));
    ASSERT_EQ(s.insert(logs), QEV_OK);
    // A data page holds 1000000 logs: 8 bytes each for the address fingerprint, and four times 8
    // for the topics.
    EXPECT_EQ(qevtest::file_size(file("01.a.qev")), 8000000);
    EXPECT_EQ(qevtest::file_size(file("01.t.qev")), 32000000);
    expect_fingerprints(999999, logs[0]);   // slot 999999 of page 00
    expect_fingerprints(1000000, logs[1]);  // slot 0 of page 01
    expect_fingerprints(1000001, logs[2]);
    qev_block_t rec = read_record(path, 1);
    EXPECT_EQ(rec.offset, 999999u);
    EXPECT_EQ(rec.count, 3u);
    EXPECT_EQ(manifest(), "2 1000002");
}

struct PageFailureCase {
    const char *name;
    const char *blocker;  // a directory in place of this page file
    uint64_t block;       // block of the group that needs the page
};

// Block 2 is still on blocks page 00, so in the last two cases only a data page can fail: log
// 1000000 is the first of data page 01. Block 100000 needs a new blocks page as well.
const PageFailureCase kPageFailures[] = {
    {"blocks page", "01.b.qev", 100000},
    {"address page", "01.a.qev", 2},
    {"topic page", "01.t.qev", 2},
};

TEST(InsertPages, FailedPageOpeningStopsAtItsGroupAndCanBeRetried) {
    for (const PageFailureCase &c : kPageFailures) {
        TempDir dir;
        std::string path = qevtest::real(dir.path());
        ASSERT_EQ(qevtest::fast_forward_new(path, 2, 999999, 5), 0);
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK);
        std::string blocker = path + "/" + c.blocker;
        // Opening a directory for writing fails with EISDIR, the error expected in the message
        // below.
        ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
        // The first group (log 999999, data page 00) is stored; the second
        // needs page 01.
        std::vector<qev_log_t> call = {make_log(1, 1), make_log(c.block, 2)};
        std::vector<std::string> lines;
        qev_status_t rc;
        {
            Capture err(2);
            rc = s.insert(call);
            lines = err.lines();
        }
        EXPECT_EQ(rc, QEV_ERR_UNKNOWN) << c.name;
        ASSERT_EQ(lines.size(), 1u) << c.name << ": only the file's own message";
        qevtest::DiagLine d = qevtest::parse_line(lines[0]);
        EXPECT_EQ(d.func, "file_open") << c.name;
        EXPECT_EQ(d.message, qevtest::perror_text("open file_t", EISDIR)) << c.name;
        EXPECT_EQ(s.logs(), 1000000u) << c.name << ": the first group is stored";
        EXPECT_EQ(s.blocks(), 2u) << c.name;
        EXPECT_EQ(qevtest::read_file(path + "/toc.txt"), "2 1000000") << c.name;
        EXPECT_EQ(qevtest::mapping_count(path + "/01.a.qev"), 0) << c.name << ": a half-opened data page is released";
        EXPECT_EQ(qevtest::mapping_count(path + "/01.t.qev"), 0) << c.name;
        // Once the obstacle is gone the same page number is opened again.
        ASSERT_EQ(rmdir(blocker.c_str()), 0);
        // Only the second log is sent again. The first is already stored, and its block 1 is still
        // the newest, so repeating it would append a duplicate.
        ASSERT_EQ(s.insert({call[1]}), QEV_OK) << c.name;
        EXPECT_EQ(s.logs(), 1000001u) << c.name;
        EXPECT_EQ(s.blocks(), c.block + 1) << c.name;
        EXPECT_EQ(qevtest::mapping_count(path + "/01.a.qev"), 1) << c.name;
        EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, 1000001})) << c.name;
        qevtest::Filter f;
        f.addresses = {qevtest::address_hex(2)};
        EXPECT_EQ(qevtest::run_query(s.store, f), (qevtest::Count{QEV_OK, 1})) << c.name;
        EXPECT_EQ(qevtest::address_fp(path, 1000000), qevtest::fp_address(call[1])) << c.name;
    }
}

TEST_F(Insert, RefusedGroupWithAFailingManifestIsIo) {
    ASSERT_EQ(s.insert({make_log(5, 1), make_log(5, 1), make_log(5, 1)}), QEV_OK);  // "6 3"
    // Three bytes is exactly the length of "6 3", so the longer manifest of either insert cannot
    // be written in full.
    qevtest::FileSizeLimit limit(3);
    ASSERT_TRUE(limit.ok());
    qev_status_t refused, stored;
    {
        Capture err(2, true);
        refused = s.insert({make_log(10, 2), make_log(2, 3)});  // "11 4" does not fit
        stored = s.insert({make_log(12, 2)});
    }
    // Lifted before the last insert, whose manifest "13 6" needs four bytes.
    limit.lift();
    EXPECT_EQ(refused, QEV_ERR_IO) << "the manifest's failure takes the place of QEV_ERR_UNKNOWN";
    EXPECT_EQ(stored, QEV_ERR_IO);
    // Block 10 and then block 12 were stored, one log each, on top of the first three; only block
    // 2 was refused.
    EXPECT_EQ(s.blocks(), 13u) << "the logs are stored all the same";
    EXPECT_EQ(s.logs(), 5u);
    ASSERT_EQ(s.insert({make_log(12, 9)}), QEV_OK) << "the next write catches up";
    EXPECT_EQ(manifest(), "13 6");
}

}  // namespace
