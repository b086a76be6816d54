// Damaged data directories: a store refuses what it cannot answer from
// correctly, with a status and an ERR line and without touching a byte, and
// opens what it can repair or does not depend on, answering exactly.
//
// Every case starts from a copy of one store that spans two blocks pages and
// two data pages: dense blocks carry it past log 1,000,000 and sparse ones
// past block 100,000.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include "handle.hpp"
#include "line_capture.hpp"
#include "page_files.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace {

qevtest::ShapedChain damage_chain() {
    qevtest::ShapedChain c;
    c.seed = 6;
    c.height = 120000;
    c.dense_until = 10100;
    c.dense_logs = 100;  // 1,010,000 logs in blocks 0..10099
    c.empty_pct = 90;
    return c;
}

// The store every case copies, built once per test program.
class Pristine {
public:
    static Pristine &get() {
        static Pristine p;
        return p;
    }
    const std::string &dir() const { return dir_; }
    const qevtest::ShapedChain chain = damage_chain();
    const qevtest::ChainIndex index{chain};
    uint64_t blocks = 0, logs = 0;
    bool ok = false;
    const std::vector<qevtest::LogFilter> filters = qevtest::sample_filters(0, chain.height);
    std::vector<int64_t> expected;  // brute-force counts of `filters`

private:
    Pristine() {
        qev_t *store = nullptr;
        if (qev_open(dir_.c_str(), 0, &store) != QEV_OK) return;
        std::vector<qev_log_t> batch;
        for (uint64_t b = 0; b <= chain.height; b += 1000) {
            batch.clear();
            chain.append_logs(b, b + 999, batch);
            if (qev_insert(store, batch.size(), batch.data()) != QEV_OK) return;
        }
        blocks = qevtest::blocks_of(store);
        logs = qevtest::logs_of(store);
        // The index complete before the copies are taken: a reopened copy
        // then finds every file it needs and removes none.
        qev_index_state_t st{};
        if (qev_index_wait(store, 300000, &st) != QEV_OK || st.complete != 1) return;
        qev_free(store);
        ok = blocks == chain.blocks_count() && logs == index.total();
        for (const qevtest::LogFilter &f : filters) expected.push_back(qevtest::brute_count(chain, f));
    }
    qevtest::TempDir scratch_;
    std::string dir_ = scratch_.sub("store");
};

enum class Outcome {
    kRefused,  // qev_open fails with the status, the directory is unchanged
    kIntact,   // opens and answers exactly as the undamaged store
    kLagging,  // opens on the manifest's counters; the rest can be inserted again
    // An older data page's file: opens (such a page is mapped at its first
    // use); a count that reads the page fails with QEV_ERR_IO and total 0,
    // every later one too, and qev_verify names the file (the first failed
    // mapping's own line may come from the index's thread before).
    kUnmappable,
};

struct DamageCase {
    const char *name;
    std::function<void(const std::string &dir, const Pristine &p)> damage;
    Outcome outcome;
    qev_status_t status;  // for kRefused
    std::string err;      // for kRefused and kUnmappable: a text the ERR lines hold ("{dir}" stands for the directory)
};

void manifest(const std::string &dir, const std::string &text) { qevtest::write_file(dir + "/toc.txt", text); }

std::string counters(uint64_t blocks, uint64_t logs) { return std::to_string(blocks) + " " + std::to_string(logs); }

void cut(const std::string &path, uint64_t len) { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(len)), 0); }

// Bytes of a page file that counted data occupies.
uint64_t counted_blocks_bytes(const Pristine &p, uint64_t page) {
    uint64_t first = page * QEV_BLOCKS_PER_PAGE;
    return p.blocks > first ? std::min<uint64_t>(p.blocks - first, QEV_BLOCKS_PER_PAGE) * 272 : 0;
}
uint64_t counted_logs(const Pristine &p, uint64_t page) {
    uint64_t first = page * QEV_LOGS_PER_PAGE;
    return p.logs > first ? std::min<uint64_t>(p.logs - first, QEV_LOGS_PER_PAGE) : 0;
}

const DamageCase kCases[] = {
    // The manifest.
    {"ManifestNotANumber", [](auto &d, auto &) { manifest(d, "abc"); }, Outcome::kRefused, QEV_ERR_IO, ""},
    {"ManifestOneNumber", [](auto &d, auto &p) { manifest(d, std::to_string(p.blocks)); }, Outcome::kRefused,
     QEV_ERR_IO, ""},
    {"ManifestEmpty", [](auto &d, auto &) { manifest(d, ""); }, Outcome::kRefused, QEV_ERR_IO, ""},
    {"ManifestSecondNotANumber", [](auto &d, auto &p) { manifest(d, std::to_string(p.blocks) + " x"); },
     Outcome::kRefused, QEV_ERR_IO, ""},
    {"ManifestNegativeBlocks", [](auto &d, auto &p) { manifest(d, "-1 " + std::to_string(p.logs)); }, Outcome::kRefused,
     QEV_ERR_IO, ""},
    {"ManifestNegativeLogs", [](auto &d, auto &p) { manifest(d, std::to_string(p.blocks) + " -7"); }, Outcome::kRefused,
     QEV_ERR_IO, ""},
    {"ManifestHugeCounter", [](auto &d, auto &) { manifest(d, "99999999999999999999999 5"); }, Outcome::kRefused,
     QEV_ERR_IO, ""},
    // Counters ahead of the pages: a blocks page, then a data page, that
    // was never written.
    {"ManifestAheadOfBlocksPages", [](auto &d, auto &p) { manifest(d, counters(200001, p.logs)); }, Outcome::kRefused,
     QEV_ERR_IO, "missing page file {dir}/02.b.qev"},
    {"ManifestAheadOfDataPages", [](auto &d, auto &p) { manifest(d, counters(p.blocks, 2000001)); }, Outcome::kRefused,
     QEV_ERR_IO, "missing page file {dir}/02."},
    // Page files missing below the counters.
    {"MissingFirstBlocksPage", [](auto &d, auto &) { ::unlink(qevtest::page_file(d, 0, 'b').c_str()); },
     Outcome::kRefused, QEV_ERR_IO, "missing page file {dir}/00.b.qev"},
    {"MissingNewestBlocksPage", [](auto &d, auto &) { ::unlink(qevtest::page_file(d, 1, 'b').c_str()); },
     Outcome::kRefused, QEV_ERR_IO, "missing page file {dir}/01.b.qev"},
    {"MissingFirstAddressPage", [](auto &d, auto &) { ::unlink(qevtest::page_file(d, 0, 'a').c_str()); },
     Outcome::kUnmappable, QEV_ERR_IO, "page file {dir}/00.a.qev: "},
    {"MissingNewestTopicPage", [](auto &d, auto &) { ::unlink(qevtest::page_file(d, 1, 't').c_str()); },
     Outcome::kRefused, QEV_ERR_IO, "missing page file {dir}/01.t.qev"},
    // Page files cut short inside their counted part: what was cut is gone,
    // and answering from zeros in its place would be wrong.
    {"BlocksPageCutToNothing", [](auto &d, auto &) { cut(qevtest::page_file(d, 0, 'b'), 0); }, Outcome::kRefused,
     QEV_ERR_IO, "{dir}/00.b.qev"},
    {"NewestBlocksPageCutInCountedRecords",
     [](auto &d, auto &p) { cut(qevtest::page_file(d, 1, 'b'), counted_blocks_bytes(p, 1) / 2); }, Outcome::kRefused,
     QEV_ERR_IO, "{dir}/01.b.qev"},
    {"AddressPageCutInCountedLogs", [](auto &d, auto &) { cut(qevtest::page_file(d, 0, 'a'), 4096); },
     Outcome::kUnmappable, QEV_ERR_IO, "{dir}/00.a.qev"},
    {"NewestTopicPageCutInCountedLogs",
     [](auto &d, auto &p) { cut(qevtest::page_file(d, 1, 't'), counted_logs(p, 1) * 32 / 2); }, Outcome::kRefused,
     QEV_ERR_IO, "{dir}/01.t.qev"},
    // Page files cut short only past their counted part (a crash while a
    // page was sized): nothing counted is lost, the store extends them.
    {"NewestBlocksPageCutPastCountedRecords",
     [](auto &d, auto &p) { cut(qevtest::page_file(d, 1, 'b'), counted_blocks_bytes(p, 1)); }, Outcome::kIntact, QEV_OK,
     ""},
    {"NewestTopicPageCutPastCountedLogs",
     [](auto &d, auto &p) { cut(qevtest::page_file(d, 1, 't'), counted_logs(p, 1) * 32 + 100); }, Outcome::kIntact,
     QEV_OK, ""},
    // Leftovers of a crash while the next page was created.
    {"EmptyNextBlocksPage", [](auto &d, auto &) { qevtest::write_file(qevtest::page_file(d, 2, 'b'), ""); },
     Outcome::kIntact, QEV_OK, ""},
    {"EmptyNextTopicPage", [](auto &d, auto &) { qevtest::write_file(qevtest::page_file(d, 2, 't'), ""); },
     Outcome::kIntact, QEV_OK, ""},
    // A manifest that lags what the pages hold (a process killed after
    // publishing an insert, before rewriting the manifest).
    {"ManifestBehindNewestBlockAppend", [](auto &d, auto &p) { manifest(d, counters(p.blocks, p.logs - 1)); },
     Outcome::kLagging, QEV_OK, ""},
    {"ManifestBehindByWholeBlocks",
     [](auto &d, auto &p) {
         uint64_t b = p.chain.blocks_count(105000);
         manifest(d, counters(b, p.index.logs(0, b - 1)));
     },
     Outcome::kLagging, QEV_OK, ""},
};

std::string fill_dir(std::string text, const std::string &dir) {
    size_t at = text.find("{dir}");
    if (at != std::string::npos) text.replace(at, 5, dir);
    return text;
}

void check_case(const Pristine &p, const DamageCase &c) {
    qevtest::TempDir scratch;
    std::string dir = scratch.sub("store");
    qevtest::copy_dir(p.dir(), dir);
    c.damage(dir, p);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir.c_str(), real), nullptr);
    qevtest::DirSnapshot before = qevtest::snapshot(dir);

    qev_t *store = reinterpret_cast<qev_t *>(1);
    qev_status_t rc;
    std::string err;
    {
        qevtest::Capture capture(2);
        rc = qev_open(dir.c_str(), 0, &store);
        err = capture.text();
    }

    if (c.outcome == Outcome::kRefused) {
        EXPECT_EQ(rc, c.status) << err;
        EXPECT_EQ(store, nullptr);
        if (rc == QEV_OK && store != nullptr) qev_free(store);
        EXPECT_NE(err.find("ERR ["), std::string::npos) << "no ERR line";
        if (!c.err.empty()) {
            EXPECT_NE(err.find(fill_dir(c.err, real)), std::string::npos) << err;
        }
        qevtest::DirSnapshot after = qevtest::snapshot(dir);
        EXPECT_EQ(after, before);
        return;
    }

    ASSERT_EQ(rc, QEV_OK) << err;
    if (c.outcome == Outcome::kUnmappable) {
        // The first log's address, over block 0 alone, scanned (page 00's
        // index file would answer it without reading the data page).
        store->vindex.set_enabled(false);
        const qevtest::LogFilter first{"block 0", 0, 0, {static_cast<uint64_t>(p.chain.ids(0, 0).address)}, {}};
        for (int round = 0; round < 2; round++)
            EXPECT_EQ(qevtest::run_query(store, qevtest::texts_of(first)), (qevtest::Count{QEV_ERR_IO, 0})) << round;
        uint64_t problems = 0;
        {
            qevtest::Capture capture(2);
            EXPECT_EQ(qev_verify(store, &problems), QEV_OK);
            err = capture.text();
        }
        EXPECT_GT(problems, 0u);
        store->vindex.set_enabled(true);
        EXPECT_NE(err.find(fill_dir(c.err, real)), std::string::npos) << err;
        qev_free(store);
        return;
    }
    uint64_t mb = 0, ml = 0;
    ASSERT_TRUE(qevtest::manifest_counters(dir, &mb, &ml));
    if (c.outcome == Outcome::kLagging) {
        // The store holds what its manifest says, exactly; the blocks after
        // it go in again as a restarted fetcher would insert them.
        uint64_t newest = mb - 1;
        EXPECT_EQ(qevtest::blocks_of(store), mb);
        EXPECT_EQ(qevtest::logs_of(store), ml);
        EXPECT_EQ(qevtest::store_count(store, qevtest::LogFilter{"all", 0, newest, {}, {}}), static_cast<int64_t>(ml));
        std::vector<qev_log_t> rest;
        uint32_t kept = p.chain.logs_in(newest) - static_cast<uint32_t>(p.index.logs(0, newest) - ml);
        for (uint32_t j = kept; j < p.chain.logs_in(newest); j++) rest.push_back(p.chain.log(newest, j));
        p.chain.append_logs(mb, p.chain.height, rest);
        EXPECT_EQ(qev_insert(store, rest.size(), rest.data()), QEV_OK);
    }
    EXPECT_EQ(qevtest::blocks_of(store), p.blocks);
    EXPECT_EQ(qevtest::logs_of(store), p.logs);
    for (size_t i = 0; i < p.filters.size(); i++)
        EXPECT_EQ(qevtest::store_count(store, p.filters[i]), p.expected[i]) << p.filters[i].name;
    for (uint64_t b : std::vector<uint64_t>{0, 10099, 10100, 99999, 100000, p.blocks - 1})
        EXPECT_EQ(qevtest::store_block_logs(store, b), p.chain.logs_in(b)) << "block " << b;
    qev_free(store);

    if (c.outcome == Outcome::kIntact) {
        // Nothing that was there is lost: every file keeps its bytes, and a
        // short one only grew.
        qevtest::DirSnapshot after = qevtest::snapshot(dir);
        for (auto &[name, st] : before) {
            ASSERT_TRUE(after.count(name)) << name << " vanished";
            // The counters for other processes: every opening publishes.
            if (name == "state.qev") continue;
            EXPECT_GE(after[name].size, st.size) << name;
            EXPECT_EQ(qevtest::hash_file(dir + "/" + name, static_cast<uint64_t>(st.size)), st.hash) << name;
        }
    }
}

// One program run for the whole table: the pristine store is built once.
TEST(DamagedDirectory, RefusedUnchangedOrAnsweredExactly) {
    Pristine &p = Pristine::get();
    ASSERT_TRUE(p.ok) << "the pristine store could not be built";
    for (const DamageCase &c : kCases) {
        SCOPED_TRACE(c.name);
        check_case(p, c);
    }
}

}  // namespace
