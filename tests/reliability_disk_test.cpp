// A full file system: every page file is reserved on the disk when it is
// created, so running out of space fails the page opening with a status and
// an ERR line naming the cause, instead of a SIGBUS on a later store through
// the mapping.  The store stays consistent while the disk is full and, once
// space is freed, goes on to hold exactly what it was given.
//
// The file system is a size-limited tmpfs mounted for the test (root only;
// the suites skip otherwise), filled with a ballast file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "diag_lines.hpp"
#include "fetcher.hpp"
#include "handle.hpp"
#include "http_node.hpp"
#include "line_capture.hpp"
#include "page_files.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;
const std::string kNoSpace = std::string(": ") + std::strerror(ENOSPC) + "\n";

// Dense blocks carry the chain past log 1,000,000 at block 10000; sparse
// ones past block 100,000.
qevtest::ShapedChain disk_chain() {
    qevtest::ShapedChain c;
    c.seed = 11;
    c.height = 110000;
    c.dense_until = 10100;
    c.dense_logs = 100;
    c.empty_pct = 90;
    return c;
}

// Inserts blocks from..to in batches of `step` blocks; the status of the
// first failing batch, or QEV_OK.
qev_status_t insert_blocks(qev_t *store, const qevtest::ShapedChain &c, uint64_t from, uint64_t to,
                           uint64_t step = 1000) {
    std::vector<qev_log_t> batch;
    for (uint64_t b = from; b <= to; b += step) {
        batch.clear();
        c.append_logs(b, std::min(to, b + step - 1), batch);
        qev_status_t rc = qev_insert(store, batch.size(), batch.data());
        if (rc != QEV_OK) return rc;
    }
    return QEV_OK;
}

// The store holds exactly the chain's blocks below `end` (exclusive), and
// its manifest says so.
void expect_prefix(qev_t *store, const std::string &dir, const qevtest::ShapedChain &c, uint64_t end) {
    qevtest::ChainIndex index(c);
    uint64_t blocks = c.blocks_count(end);
    EXPECT_EQ(qevtest::blocks_of(store), blocks);
    EXPECT_EQ(qevtest::logs_of(store), index.logs(0, end - 1));
    uint64_t mb = 0, ml = 0;
    EXPECT_TRUE(qevtest::manifest_counters(dir, &mb, &ml));
    EXPECT_EQ(mb, qevtest::blocks_of(store));
    EXPECT_EQ(ml, qevtest::logs_of(store));
    if (blocks == 0) return;
    for (qevtest::LogFilter f : qevtest::sample_filters(0, blocks - 1))
        EXPECT_EQ(qevtest::store_count(store, f), qevtest::brute_count(c, f)) << f.name;
}

#define REQUIRE_TMPFS(fs) \
    if (!(fs).ok()) GTEST_SKIP() << "no size-limited file system: " << (fs).why()

// ---------------------------------------------------------------------------

// The names of a directory's page files (not the value index's files of
// sealed pages, NN.v.qev, nor its run files, FIRST-END.r.qev).
std::vector<std::string> page_files(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 6 && n.compare(n.size() - 4, 4, ".qev") == 0 && n.find(".v.") == std::string::npos &&
            n.find(".r.") == std::string::npos)
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct PageCase {
    const char *name;
    uint64_t before;                    // blocks inserted while there is space
    uint64_t free;                      // bytes left free before the insert that needs the page
    uint64_t free_files;                // files left free as well (0: no limit)
    uint64_t boundary;                  // the first block whose logs need the new page
    const char *left_over;              // a page file there before the insert (left by one that died), or null
    std::vector<std::string> messages;  // the ERR lines of the failing opening, all from file_open
};

void PrintTo(const PageCase &c, std::ostream *os) { *os << c.name; }

class DiskFullInsert : public ::testing::TestWithParam<PageCase> {};

// The insert that meets the full disk stores the groups before the page and
// takes back every page file it made for the group that needed it (of a
// data page, the address file may have been made before the topic file
// failed): the directory holds the same page files before and after, a
// file that was there before stays, and the store reopens as it was.
TEST_P(DiskFullInsert, NewPageFailsCleanlyAndInsertsResumeOnceSpaceIsFreed) {
    const PageCase &pc = GetParam();
    qevtest::Tmpfs fs(200 * kMiB, pc.free_files > 0 ? 64 : 0);
    REQUIRE_TMPFS(fs);
    const qevtest::ShapedChain c = disk_chain();
    const qevtest::ChainIndex index(c);
    std::string dir = fs.sub("store");

    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    // The value index writes run files as it goes, whose space and lines
    // would depend on its timing; this case is the insert's own, so the
    // index is stopped (queries scan).
    store->vindex.stop();
    ASSERT_EQ(insert_blocks(store, c, 0, pc.before - 1), QEV_OK);
    if (pc.left_over != nullptr) qevtest::write_file(dir + "/" + pc.left_over, "left by an insert that died");
    ASSERT_TRUE(fs.leave_free(pc.free));
    if (pc.free_files > 0) {
        ASSERT_TRUE(fs.leave_files(pc.free_files));
    }
    const std::vector<std::string> files = page_files(dir);

    // One batch from just before the boundary to well past it: the groups
    // before the boundary are stored, the one that needs the page is not.
    std::vector<qev_log_t> batch;
    c.append_logs(pc.before, pc.boundary + 500, batch);
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        qevtest::Capture err(2);
        uint64_t from = qevtest::blocks_of(store);
        std::vector<qev_log_t> rest;
        for (const qev_log_t &l : batch)
            if (l.block_number >= from) rest.push_back(l);
        EXPECT_EQ(qev_insert(store, rest.size(), rest.data()), QEV_ERR_UNKNOWN);
        const std::vector<std::string> lines = err.lines();
        err.stop();
        ASSERT_EQ(lines.size(), pc.messages.size()) << err.text();
        for (size_t i = 0; i < lines.size(); i++) {
            const qevtest::DiagLine line = qevtest::parse_line(lines[i]);
            EXPECT_EQ(line.kind, "ERR");
            EXPECT_EQ(line.func, "file_open");
            EXPECT_EQ(line.message, pc.messages[i]);
        }
        expect_prefix(store, dir, c, pc.boundary);
        EXPECT_EQ(page_files(dir), files);
    }
    if (pc.left_over != nullptr) {
        EXPECT_TRUE(qevtest::exists(dir + "/" + pc.left_over)) << "a file that was there before stays";
    }
    qev_free(store);
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    store->vindex.stop();
    expect_prefix(store, dir, c, pc.boundary);
    EXPECT_EQ(page_files(dir), files);

    fs.drop_ballast();
    ASSERT_EQ(insert_blocks(store, c, qevtest::blocks_of(store), c.height), QEV_OK);
    expect_prefix(store, dir, c, c.height + 1);
    qev_free(store);

    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    store->vindex.stop();
    EXPECT_EQ(qevtest::logs_of(store), index.total());
    expect_prefix(store, dir, c, c.height + 1);
    qev_free(store);
}

const std::string kNoRoom = "posix_fallocate file_t" + kNoSpace;

INSTANTIATE_TEST_SUITE_P(
    Pages, DiskFullInsert,
    ::testing::Values(
        // Log 1,000,000 is the first of block 10000: data page 01.  Both of
        // its files are tried.
        PageCase{"AddressPage", 9995, 4 * kMiB, 0, 10000, nullptr, {kNoRoom, kNoRoom}},
        PageCase{"TopicPage", 9995, 20 * kMiB, 0, 10000, nullptr, {kNoRoom}},
        PageCase{"TopicPageBesideALeftOverAddressPage", 9995, 20 * kMiB, 0, 10000, "01.a.qev", {kNoRoom}},
        // Room for the address file, which is made and reserved, and none
        // for one more file.
        PageCase{"TopicFileBeyondTheFileLimit", 9995, 100 * kMiB, 1, 10000, nullptr, {"open file_t" + kNoSpace}},
        // The first block of blocks page 01.
        PageCase{"BlocksPage", 99000, 10 * kMiB, 0, 100000, nullptr, {kNoRoom}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct OpenCase {
    const char *name;
    uint64_t free;
    std::vector<qev_status_t> statuses;  // what the failing step may give
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class DiskFullNewStore : public ::testing::TestWithParam<OpenCase> {};

// Creating a store on a full disk fails with the status of the step that
// ran out of space and an ERR line naming the cause; the directory is left
// so that, once there is space, it opens as the new store it was to be.
TEST_P(DiskFullNewStore, OpenFailsWithStatusAndSucceedsOnceSpaceIsFreed) {
    const OpenCase &oc = GetParam();
    qevtest::Tmpfs fs(200 * kMiB);
    REQUIRE_TMPFS(fs);
    std::string dir = fs.sub("store");
    ASSERT_TRUE(fs.leave_free(oc.free));

    qev_t *store = reinterpret_cast<qev_t *>(1);
    {
        qevtest::Capture err(2);
        qev_status_t rc = qev_open(dir.c_str(), 0, &store);
        EXPECT_NE(std::find(oc.statuses.begin(), oc.statuses.end(), rc), oc.statuses.end()) << "status " << rc;
        EXPECT_NE(err.text().find(kNoSpace), std::string::npos) << err.text();
    }
    EXPECT_EQ(store, nullptr);

    fs.drop_ballast();
    qevtest::Capture err(2);
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK) << err.text();
    err.stop();
    EXPECT_EQ(qevtest::blocks_of(store), 0u);
    EXPECT_EQ(qevtest::logs_of(store), 0u);
    qevtest::ShapedChain c = disk_chain();
    c.height = 2000;
    ASSERT_EQ(insert_blocks(store, c, 0, c.height), QEV_OK);
    expect_prefix(store, dir, c, c.height + 1);
    qev_free(store);
}

// Blocks page 0 fails with QEV_ERR_IO and data page 0 with QEV_ERR_UNKNOWN;
// with room for the pages but not quite for everything, or for nothing at
// all, the step that fails depends on the order of creation.
INSTANTIATE_TEST_SUITE_P(
    Steps, DiskFullNewStore,
    ::testing::Values(OpenCase{"BlocksPage", 10 * kMiB, {QEV_ERR_IO}},
                      OpenCase{"DataPage", qevtest::pages_of(qevtest::kBlocksPageBytes) + 4 * kMiB, {QEV_ERR_UNKNOWN}},
                      OpenCase{"AllButTheManifest",
                               qevtest::pages_of(qevtest::kBlocksPageBytes) +
                                   qevtest::pages_of(qevtest::kAddressPageBytes) +
                                   qevtest::pages_of(qevtest::kTopicPageBytes),
                               {QEV_ERR_IO, QEV_ERR_UNKNOWN}},
                      OpenCase{"Nothing", 0, {QEV_ERR_IO, QEV_ERR_UNKNOWN}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// A reload that has to extend a page file cut short (past its counted data)
// cannot on a full disk: QEV_ERR_IO, and the file stays as it was.
TEST(DiskFullReload, ShortPageFileStaysAsItWasUntilSpaceIsFreed) {
    qevtest::Tmpfs fs(200 * kMiB);
    REQUIRE_TMPFS(fs);
    std::string dir = fs.sub("store");
    qevtest::ShapedChain c = disk_chain();
    c.height = 3000;  // 300,000 logs: 9.6 MB of topic fingerprints
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    ASSERT_EQ(insert_blocks(store, c, 0, c.height), QEV_OK);
    qev_free(store);
    std::string topics = qevtest::page_file(dir, 0, 't');
    ASSERT_EQ(::truncate(topics.c_str(), 12 * static_cast<off_t>(kMiB)), 0);
    ASSERT_TRUE(fs.leave_free(4 * kMiB));
    qevtest::DirSnapshot before = qevtest::snapshot(dir);

    {
        qevtest::Capture err(2);
        EXPECT_EQ(qev_open(dir.c_str(), 0, &store), QEV_ERR_IO);
        EXPECT_NE(err.text().find("posix_fallocate file_t" + kNoSpace), std::string::npos) << err.text();
    }
    EXPECT_EQ(qevtest::snapshot(dir), before);

    fs.drop_ballast();
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    EXPECT_EQ(qevtest::file_size(topics), static_cast<int64_t>(qevtest::kTopicPageBytes));
    expect_prefix(store, dir, c, c.height + 1);
    qev_free(store);
}

// ---------------------------------------------------------------------------

// A sync that reaches a new blocks page on a full disk.  The range that
// needs the page is stored up to the block before the page, then the insert
// fails; every later cycle asks for that range again.  The store must keep
// each block once (the block stored last must not be appended again) and go
// on past what it holds (older blocks of the range must not stop it), so
// that once space is freed the fetcher completes the chain exactly.
//
// From an empty store the fetcher asks for ranges of 129 blocks from block
// 0: the range that reaches block 100000 is 99975..100103.
struct SyncCase {
    const char *name;
    std::vector<uint64_t> in_range;  // blocks with logs in 99975..99999
};

void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.name; }

class DiskFullSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(DiskFullSync, FetcherRetriesAndCompletesOnceSpaceIsFreed) {
    qevtest::Tmpfs fs(200 * kMiB);
    REQUIRE_TMPFS(fs);
    qevtest::ShapedChain c;
    c.seed = 12;
    c.height = 101000;
    for (uint64_t b = 5; b < 99975; b += 37) c.log_blocks.push_back(b);
    for (uint64_t b : GetParam().in_range) c.log_blocks.push_back(b);
    for (uint64_t b = 100050; b <= c.height; b += 41) c.log_blocks.push_back(b);
    const qevtest::ChainIndex index(c);
    qevtest::HttpNode node([&c](const qevtest::RpcRequest &r) { return c.reply(r); });
    ASSERT_TRUE(node.ok());
    std::string dir = fs.sub("store");
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    ASSERT_TRUE(fs.leave_free(10 * kMiB));

    // A back-off of 100 ms instead of 5 seconds between the cycles that
    // meet the full disk.
    qev::FetcherWaits waits = qev::kFetcherWaits;
    waits.back_off_ms = 100;
    qev::fetcher_set_waits(store->upstream, waits);
    qevtest::Capture err(2);
    qev_update_height(store, c.height);
    ASSERT_EQ(qev_set_upstream(store, node.url().c_str()), QEV_OK);
    const std::string no_page = "posix_fallocate file_t" + kNoSpace;
    // Two cycles failed on the page: the second one, after a back-off,
    // retried it.
    EXPECT_TRUE(qevtest::wait_until([&] { return err.count(no_page) >= 2; }, 60s)) << err.text();
    EXPECT_GE(err.count("failed perform upstream pool: " + std::string(qev_strerror(QEV_ERR_UNKNOWN)) + "\n"), 1u);
    expect_prefix(store, dir, c, 100000);
    // Absent, or empty while a retry is under way: no reserved page is left.
    EXPECT_LE(qevtest::file_size(qevtest::page_file(dir, 1, 'b')), 0);

    fs.drop_ballast();
    EXPECT_TRUE(qevtest::wait_until([&] { return qevtest::blocks_of(store) == c.blocks_count(); }, 90s))
        << qevtest::blocks_of(store) << " of " << c.blocks_count() << " blocks\n"
        << err.text().substr(0, 4000);
    err.stop();
    qev_free(store);

    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    expect_prefix(store, dir, c, c.height + 1);
    for (uint64_t b : GetParam().in_range)
        EXPECT_EQ(qevtest::store_block_logs(store, b), c.logs_in(b)) << "block " << b;
    qev_free(store);
}

INSTANTIATE_TEST_SUITE_P(StoredBeforeThePage, DiskFullSync,
                         ::testing::Values(SyncCase{"OneBlock", {99990}},
                                           SyncCase{"SeveralBlocks", {99980, 99985, 99999}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The value index meets a disk that has no file left for a run file: the
// write's ERR line and one saying that runs stay in memory, nothing left
// behind, counts exact from the runs in memory; a new opening, with room
// again, writes the run file.
TEST(DiskFullIndex, RunsStayInMemoryWhenTheirFileCannotBeMade) {
    qevtest::Tmpfs fs(200 * kMiB, 64);
    REQUIRE_TMPFS(fs);
    const std::string dir = fs.sub("store");
    std::vector<qev_log_t> logs;
    for (uint64_t b = 0; b < 20000; b++)
        for (uint64_t j = 0; j < 30; j++) logs.push_back(qevtest::make_log(b, (b * 30 + j) % 7, {j % 5}));
    qevtest::Filter f;
    f.addresses = {qevtest::address_hex(3)};
    f.topics[0] = {qevtest::topic_hex(1)};
    int64_t want = 0;
    for (uint64_t i = 0; i < logs.size(); i++) want += i % 7 == 3 && (i % 30) % 5 == 1;
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    ASSERT_TRUE(fs.leave_files(0));
    qevtest::Capture err(2);
    ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
    store->vindex.wait_idle();
    const std::vector<std::string> lines = err.lines();
    err.stop();
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_NE(lines[0].find("open postings file"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("value index runs are kept in memory from now on"), std::string::npos) << lines[1];
    EXPECT_GE(store->vindex.stats().run_logs, logs.size());
    EXPECT_EQ(qevtest::store_count(store, f), want);
    for (const auto &e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".r.qev"), std::string::npos) << e.path();
    qev_free(store);
    fs.drop_ballast();
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    store->vindex.wait_idle();
    EXPECT_EQ(qevtest::store_count(store, f), want);
    bool run_file = false;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        run_file |= e.path().filename().string().find(".r.qev") != std::string::npos;
    EXPECT_TRUE(run_file);
    qev_free(store);
}

}  // namespace
