// Data pages mapped at their first use: a reopened store maps only its
// newest data page, and every older one on the first read that needs it,
// from whichever thread, query, indexer or writer, comes first.  Counts stay
// exact throughout.
//
// The chain: dense blocks of 100 logs carry it into data page 01 (block b
// holds logs 100 b to 100 b + 99 below block 10100), sparse ones on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "handle.hpp"
#include "line_capture.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace {

qevtest::ShapedChain lazy_chain(uint64_t height) {
    qevtest::ShapedChain c;
    c.seed = 11;
    c.height = height;
    c.dense_until = 10100;
    c.dense_logs = 100;
    c.empty_pct = 40;
    return c;
}

// Inserts blocks [from, to] of the chain in groups of 1000 blocks.
void insert_blocks(qev_t *store, const qevtest::ShapedChain &c, uint64_t from, uint64_t to) {
    std::vector<qev_log_t> batch;
    for (uint64_t b = from; b <= to; b += 1000) {
        batch.clear();
        c.append_logs(b, std::min(to, b + 999), batch);
        ASSERT_EQ(qev_insert(store, batch.size(), batch.data()), QEV_OK) << "blocks from " << b;
    }
}

// The sample filters' counts against the brute force over `c`.
void expect_exact(qev_t *store, const qevtest::ShapedChain &c, const char *when) {
    for (const qevtest::LogFilter &f : qevtest::sample_filters(0, c.height))
        EXPECT_EQ(qevtest::store_count(store, f), qevtest::brute_count(c, f)) << when << ": " << f.name;
    // A block of each data page, alone.
    for (uint64_t b : {0u, 9989u, 9999u, 10000u, 10099u})
        if (b <= c.height) {
            EXPECT_EQ(qevtest::store_block_logs(store, b), c.logs_in(b)) << when << ": block " << b;
        }
}

uint64_t mapped_pages(qev_t *store) {
    uint64_t n = 0;
    for (uint64_t d = 0; d < store->lazy.size(); d++) n += store->addresses_table.get(d) != nullptr;
    return n;
}

// A closed store of the chain's blocks up to `height`, its index complete.
void build(const std::string &dir, const qevtest::ShapedChain &c) {
    qev_t *s = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &s), QEV_OK);
    insert_blocks(s, c, 0, c.height);
    qev_index_state_t st{};
    EXPECT_EQ(qev_index_wait(s, 300000, &st), QEV_OK);
    EXPECT_EQ(st.complete, 1);
    qev_free(s);
}

// The store that two cases copy, built once per test program: blocks page
// 00 sealed, its file made, data page 00 under it mapped by nothing at a
// reopening.
class Sealed {
public:
    static Sealed &get() {
        static Sealed s;
        return s;
    }
    const qevtest::ShapedChain chain = lazy_chain(100500);
    const std::string &dir() const { return dir_; }

private:
    Sealed() { build(dir_, chain); }
    qevtest::TempDir scratch_;
    std::string dir_ = scratch_.sub("store");
};

class LazyPages : public ::testing::Test {
protected:
    // A copy of the sealed store.
    void copy_sealed() {
        chain_ = Sealed::get().chain;
        qevtest::copy_dir(Sealed::get().dir(), dir_);
    }
    qev_t *reopen() {
        qev_t *s = nullptr;
        EXPECT_EQ(qev_open(dir_.c_str(), 0, &s), QEV_OK);
        return s;
    }

    qevtest::TempDir scratch_;
    std::string dir_ = scratch_.sub("store");
    qevtest::ShapedChain chain_;
};

// Eight threads start counting at once on a store just reopened, whose
// sealed page's file spares the opening every older data page: each thread
// may be the first to reach a page, and every count is exact.
TEST_F(LazyPages, FirstTouchFromManyThreadsAtOnce) {
    copy_sealed();
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "reader" : "writer");
        qev_t *s = nullptr;
        ASSERT_EQ(reader ? qev_open_reader(dir_.c_str(), 0, &s) : qev_open(dir_.c_str(), 0, &s), QEV_OK);
        ASSERT_EQ(s->lazy.size(), 1u);
        EXPECT_EQ(mapped_pages(s), 0u);
        const std::vector<qevtest::LogFilter> filters = qevtest::sample_filters(0, chain_.height);
        std::vector<int64_t> want;
        for (const auto &f : filters) want.push_back(qevtest::brute_count(chain_, f));
        s->vindex.set_enabled(false);  // every count scans: every page is read
        std::atomic<int> ready{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 8) std::this_thread::yield();
                for (size_t i = 0; i < filters.size(); i++) {
                    const size_t k = (i + static_cast<size_t>(t)) % filters.size();
                    if (qevtest::store_count(s, filters[k]) != want[k]) wrong.fetch_add(1);
                }
            });
        for (auto &th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(mapped_pages(s), 1u);
        s->vindex.set_enabled(true);
        expect_exact(s, chain_, "after");
        qev_free(s);
    }
}

// A rollback cuts the newest data page away and reaches into an older one,
// mapped at its first use (by the writer, or the indexer's runs before it):
// the writer inserts there again.  Then the store seals a blocks page after
// a reopening: the indexer reads the older pages for the page's file.
TEST_F(LazyPages, WriterAndIndexerMapOlderPagesThemselves) {
    chain_ = lazy_chain(10000);  // 1,000,100 logs: data page 01 holds the newest 100
    build(dir_, chain_);
    {
        qev_t *s = reopen();
        ASSERT_EQ(s->lazy.size(), 1u);
        ASSERT_EQ(qev_rollback(s, 9990), QEV_OK);  // logs from 999,100 on go: into page 00
        chain_ = lazy_chain(9990);
        expect_exact(s, chain_, "cut");
        chain_ = lazy_chain(100500);
        insert_blocks(s, chain_, 9991, 100100);
        qev_free(s);
    }
    {
        qev_t *s = reopen();
        insert_blocks(s, chain_, 100101, 100500);  // seals blocks page 00
        qev_index_state_t st{};
        ASSERT_EQ(qev_index_wait(s, 300000, &st), QEV_OK);
        EXPECT_EQ(st.complete, 1);
        EXPECT_GE(st.pages_with_files, 1u);
        expect_exact(s, chain_, "sealed");
        qev_free(s);
    }
    qev_t *s = reopen();
    expect_exact(s, chain_, "reopened");
    qev_free(s);
}

// qev verify reads every page: on a store just reopened it maps them and
// finds nothing wrong.
TEST_F(LazyPages, VerifyMapsWhatItChecks) {
    copy_sealed();
    qev_t *s = reopen();
    EXPECT_EQ(mapped_pages(s), 0u);
    uint64_t problems = 7;
    {
        qevtest::Capture err(2);
        EXPECT_EQ(qev_verify(s, &problems), QEV_OK);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(problems, 0u);
    EXPECT_EQ(mapped_pages(s), 1u);
    qev_free(s);
}

}  // namespace
