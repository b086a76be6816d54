// Value index suite, against a store of plain arrays laid out like the real
// one (100,000-block pages of records, 1,000,000-log data pages) and
// published with its ordering.  cover() partitions every range, and counts
// from its pieces (ranks over indexed pieces, a scan of the others) equal a
// scan, while a writer appends, seals pages and the indexer merges runs;
// page files are built when missing, refused with one ERR line and built
// again when truncated, corrupted, stale or foreign; a page with a missing
// data page gets none; a process killed at any moment of a build leaves a
// directory from which the next index answers exactly, without an ERR line.
// One test reports the runs' memory and count as the newest page grows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diag_lines.hpp"
#include "line_capture.hpp"
#include "logsvandrel.h"
#include "page_files.hpp"
#include "temp_files.hpp"
#include "value_index.hpp"

namespace {

using qev::Segment;
using qev::ValueIndex;
using qevtest::TempDir;

constexpr uint64_t kBlocksPerPage = QEV_BLOCKS_PER_PAGE;
constexpr uint64_t kLogsPerPage = QEV_LOGS_PER_PAGE;

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Zeroed anonymous memory, only touched where written.
template <class T>
class Mapped {
public:
    explicit Mapped(uint64_t n) : n_(n) {
        void *p =
            ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        p_ = p == MAP_FAILED ? nullptr : static_cast<T *>(p);
    }
    ~Mapped() {
        if (p_ != nullptr) ::munmap(p_, n_ * sizeof(T));
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    T *get() const { return p_; }

private:
    T *p_;
    uint64_t n_;
};

// How values are spread over the logs.
enum class Mix {
    kTest,   // per column a dominant value, a few popular ones, a tail, singletons
    kChain,  // closer to a chain: log-uniform over many contracts, topics, holders
};

// Logs per block: 0 to 4 (two on average), and a dense stretch in the
// second page that makes it cross from data page 0 into data page 1.
// `extra` adds one log to block 150,000 (a store the files no longer fit).
std::vector<uint32_t> test_shape(bool extra = false) {
    std::vector<uint32_t> per(230000);
    for (uint64_t b = 0; b < per.size(); b++) per[b] = static_cast<uint32_t>(mix(b) % 5);
    for (uint64_t b = 150000; b < 150150; b++) per[b] = 6000;
    if (extra) per[150000]++;
    return per;
}

// A store of arrays.  The writer publishes blocks as the store does:
// fingerprints and the record's offset, then the count (release), then the
// log and block counters (seq_cst).
class FakeStore {
public:
    FakeStore(std::vector<uint32_t> per_block, uint64_t seed, Mix mix = Mix::kTest)
        : per_block_(std::move(per_block)), seed_(seed), mix_(mix) {
        uint64_t logs = 0;
        for (uint32_t c : per_block_) logs += c;
        total_logs_ = logs;
        const uint64_t bpages = per_block_.size() / kBlocksPerPage + 1;
        for (uint64_t p = 0; p < bpages; p++) records_.emplace_back(new Mapped<qev_block_t>(kBlocksPerPage));
        const uint64_t dpages = logs / kLogsPerPage + 1;
        for (uint64_t d = 0; d < dpages; d++) {
            addresses_.emplace_back(new Mapped<uint64_t>(kLogsPerPage));
            topics_.emplace_back(new Mapped<uint64_t>(4 * kLogsPerPage));
        }
        missing.assign(dpages, false);
    }

    uint64_t total_blocks() const { return per_block_.size(); }
    uint64_t total_logs() const { return total_logs_; }
    uint64_t blocks() const { return blocks_.load(std::memory_order_acquire); }
    uint64_t logs() const { return logs_.load(std::memory_order_acquire); }

    // The fingerprint the writer gives column c of log n.
    uint64_t value(uint32_t c, uint64_t n) const {
        const uint64_t h = mix(seed_ * 0x100000001b3ull + n * 8 + c);
        const uint64_t u = h % 1000, r = h / 1000;
        uint64_t id = 0;
        if (mix_ == Mix::kTest) {
            switch (c) {
            case 0: id = u < 300 ? 1 : u < 700 ? 2 + r % 16 : u < 995 ? 100 + r % 4000 : (uint64_t{1} << 40) + n; break;
            case 1: id = u < 500 ? 1 : u < 900 ? 2 + r % 8 : 100 + r % 500; break;
            case 2:
            case 3: id = u < 100 ? 1 : 100 + r % 100000; break;
            default: id = u < 900 ? 0 : 1 + r % 50; break;
            }
        } else {
            const double x = static_cast<double>(r >> 11) * 0x1p-43;  // uniform in [0, 1)
            auto log_uniform = [x](double k) { return static_cast<uint64_t>(std::exp(x * std::log(k))); };
            switch (c) {
            case 0: id = log_uniform(300000); break;
            case 1: id = u < 350 ? 1 : u < 450 ? 2 : 3 + log_uniform(20000); break;
            case 2:
            case 3: id = log_uniform(5e6); break;
            default: id = u < 750 ? 0 : 1 + log_uniform(2e6); break;
            }
        }
        return mix(id * 8 + c + 0xabcdef);
    }

    // Publishes the blocks below `upto`.
    // at_once: the counters move once, at the end (one insert of it all).
    void publish(uint64_t upto, bool at_once = false) {
        uint64_t b = blocks_.load(std::memory_order_relaxed);
        uint64_t n = logs_.load(std::memory_order_relaxed);
        for (; b < upto; b++) {
            qev_block_t *rec = record_at(b);
            rec->offset = n;  // not yet visible: b >= blocks_count
            const uint64_t c = per_block_[b];
            for (uint64_t i = n; i < n + c; i++) {
                addresses_[i / kLogsPerPage]->get()[i % kLogsPerPage] = value(0, i);
                for (uint32_t k = 0; k < 4; k++)
                    topics_[i / kLogsPerPage]->get()[4 * (i % kLogsPerPage) + k] = value(1 + k, i);
            }
            std::atomic_ref<uint64_t>(rec->count).store(c, std::memory_order_release);
            n += c;
            if (at_once) continue;
            logs_.fetch_add(c);
            blocks_.store(b + 1);
        }
        if (at_once) {
            logs_.store(n);
            blocks_.store(b);
        }
        // The record of the next block exists once a block is published
        // (the store makes it with its offset when that block is first
        // written; the index reads it only below blocks_count).
    }

    uint64_t fp(uint32_t c, uint64_t n) const {
        return c == 0 ? addresses_[n / kLogsPerPage]->get()[n % kLogsPerPage]
                      : topics_[n / kLogsPerPage]->get()[4 * (n % kLogsPerPage) + c - 1];
    }
    uint64_t scan(uint32_t c, uint64_t v, uint64_t lo, uint64_t hi) const {
        uint64_t k = 0;
        for (uint64_t n = lo; n < hi; n++) k += fp(c, n) == v;
        return k;
    }
    uint64_t page_first(uint64_t p) const { return record_at(p * kBlocksPerPage)->offset; }

    qev::IndexSource source(const std::string &dir) {
        dir_ = dir;
        qev::IndexSource s;
        s.ctx = this;
        s.logs = [](const void *ctx) { return static_cast<const FakeStore *>(ctx)->logs(); };
        s.blocks = [](const void *ctx) { return static_cast<const FakeStore *>(ctx)->blocks(); };
        s.record = [](const void *ctx, uint64_t b) -> const qev_block_t * {
            const FakeStore *f = static_cast<const FakeStore *>(ctx);
            return b / kBlocksPerPage < f->records_.size() ? f->record_at(b) : nullptr;
        };
        s.columns.ctx = this;
        s.columns.addresses = [](const void *ctx, uint64_t d) -> const uint64_t * {
            const FakeStore *f = static_cast<const FakeStore *>(ctx);
            return d < f->addresses_.size() && !f->missing[d] ? f->addresses_[d]->get() : nullptr;
        };
        s.columns.topics = [](const void *ctx, uint64_t d) -> const uint64_t * {
            const FakeStore *f = static_cast<const FakeStore *>(ctx);
            return d < f->topics_.size() && !f->missing[d] ? f->topics_[d]->get() : nullptr;
        };
        s.datadir = dir_.c_str();
        return s;
    }

    std::vector<bool> missing;  // data pages the columns report missing

private:
    qev_block_t *record_at(uint64_t b) const { return records_[b / kBlocksPerPage]->get() + b % kBlocksPerPage; }

    std::vector<uint32_t> per_block_;
    uint64_t seed_;
    Mix mix_;
    uint64_t total_logs_ = 0;
    std::vector<std::unique_ptr<Mapped<qev_block_t>>> records_;
    std::vector<std::unique_ptr<Mapped<uint64_t>>> addresses_, topics_;
    std::atomic<uint64_t> blocks_{0}, logs_{0};
    std::string dir_;
};

// A count through cover(): ranks over the indexed pieces, a scan of the
// others.  Any fault in the pieces (not a partition of [lo, hi), a segment
// that does not cover its piece, a posting without the value) goes to *err.
// *unindexed gets the logs of null pieces.
uint64_t indexed_count(const ValueIndex::Reader &r, const FakeStore &fs, uint32_t c, uint64_t v, uint64_t lo,
                       uint64_t hi, std::string *err, uint64_t *unindexed = nullptr) {
    uint64_t total = 0, at = lo;
    r.cover(lo, hi, [&](const Segment *s, uint64_t a, uint64_t b) {
        if (a != at || b <= a || b > hi) *err += "pieces do not partition the range; ";
        at = b;
        if (s == nullptr) {
            total += fs.scan(c, v, a, b);
            if (unindexed != nullptr) *unindexed += b - a;
            return;
        }
        if (s->first() > a || s->end() < b) *err += "a segment does not cover its piece; ";
        qev::PostingList l;
        if (!s->find(c, v, &l)) return;
        const uint64_t r0 = s->rank(l, a - s->first()), r1 = s->rank(l, b - s->first());
        total += r1 - r0;
        if (r1 - r0 <= 16)
            s->each(l, r0, r1, [&](uint64_t rel) {
                if (fs.fp(c, s->first() + rel) != v) *err += "a posting without its value; ";
            });
    });
    if (at != hi && lo < hi) *err += "pieces end early; ";
    return total;
}

// A value to count: mostly one the logs hold (popular or rare, as drawn),
// sometimes one no log holds.
void pick_value(std::mt19937_64 &rng, const FakeStore &fs, uint64_t logs, uint32_t *c, uint64_t *v) {
    *c = static_cast<uint32_t>(rng() % 5);
    *v = logs == 0 || rng() % 10 == 0 ? mix(rng()) : fs.value(*c, rng() % logs);
}

// Counts of `queries` random (value, range) pairs, and of the whole store,
// agree with the scan.
void expect_exact(const ValueIndex &ix, const FakeStore &fs, uint64_t seed, int queries) {
    std::mt19937_64 rng(seed);
    const uint64_t logs = fs.logs();
    for (int q = 0; q < queries; q++) {
        uint32_t c;
        uint64_t v;
        pick_value(rng, fs, logs, &c, &v);
        uint64_t lo = rng() % (logs + 1), hi = rng() % (logs + 1);
        if (q % 8 == 0) lo = 0, hi = logs;
        if (lo > hi) std::swap(lo, hi);
        std::string err;
        ValueIndex::Reader r(ix);
        const uint64_t got = indexed_count(r, fs, c, v, lo, hi, &err);
        ASSERT_EQ(got, fs.scan(c, v, lo, hi)) << "column " << c << " [" << lo << ", " << hi << ")";
        ASSERT_EQ(err, "");
    }
}

uint64_t unindexed_logs(const ValueIndex &ix, const FakeStore &fs, uint64_t lo, uint64_t hi) {
    std::string err;
    uint64_t none = 0;
    ValueIndex::Reader r(ix);
    indexed_count(r, fs, 0, 0, lo, hi, &err, &none);
    EXPECT_EQ(err, "");
    return none;
}

int err_lines(qevtest::Capture &cap, std::string *text) {
    int n = 0;
    for (const std::string &l : cap.lines()) {
        *text += l;
        n += l.rfind("ERR", 0) == 0;
    }
    return n;
}

std::string vfile(const TempDir &dir, uint64_t page) { return dir.file(qevtest::page_name(page, 'v')); }

// ---------------------------------------------------------------------------

// Readers count random values over random ranges of what they loaded while
// the writer appends in inserts of up to 1,000 blocks, seals two pages and
// crosses a data page; the indexer meanwhile builds runs, merges them,
// writes the sealed pages' files and retires the runs they cover.
TEST(ValueIndexCover, CountsEqualTheScanWhileTheStoreGrows) {
    TempDir dir;
    FakeStore fs(test_shape(), 11);
    ValueIndex ix;
    ASSERT_TRUE(ix.start(fs.source(dir.path())));

    std::atomic<bool> writing{true};
    std::atomic<uint64_t> faults{0}, done{0};
    std::mutex mu;
    std::string first_fault;
    std::thread writer([&] {
        std::mt19937_64 rng(5);
        uint64_t b = 0;
        while (b < fs.total_blocks()) {
            b = std::min<uint64_t>(fs.total_blocks(), b + 1 + rng() % 1000);
            fs.publish(b);
            ix.notify();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        writing.store(false);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            for (int q = 0; writing.load() || q < 50; q++) {
                const uint64_t logs = fs.logs();
                uint32_t c;
                uint64_t v;
                pick_value(rng, fs, logs, &c, &v);
                uint64_t lo = rng() % (logs + 1), hi = rng() % (logs + 1);
                if (lo > hi) std::swap(lo, hi);
                std::string err;
                uint64_t got, again;
                {
                    // Twice in one section: what it reached stays alive and
                    // the same while the indexer replaces runs.
                    ValueIndex::Reader r(ix);
                    got = indexed_count(r, fs, c, v, lo, hi, &err);
                    again = indexed_count(r, fs, c, v, lo, hi, &err);
                }
                const uint64_t want = fs.scan(c, v, lo, hi);
                done.fetch_add(1);
                if (got != want || again != want || !err.empty()) {
                    faults.fetch_add(1);
                    std::lock_guard<std::mutex> lk(mu);
                    if (first_fault.empty())
                        first_fault = "column " + std::to_string(c) + " [" + std::to_string(lo) + ", " +
                                      std::to_string(hi) + "): " + std::to_string(got) + " for " +
                                      std::to_string(want) + " " + err;
                }
            }
        });
    writer.join();
    for (auto &t : readers) t.join();
    EXPECT_EQ(faults.load(), 0u) << first_fault << " (of " << done.load() << " counts)";

    ix.wait_idle();
    const uint64_t logs = fs.logs();
    EXPECT_EQ(unindexed_logs(ix, fs, 0, logs), 0u) << "everything published is indexed once idle";
    const qev::ValueIndexStats st = ix.stats();
    EXPECT_EQ(st.files, 2u);
    EXPECT_TRUE(qevtest::exists(vfile(dir, 0)) && qevtest::exists(vfile(dir, 1)));
    EXPECT_FALSE(qevtest::exists(vfile(dir, 2)));
    EXPECT_EQ(st.run_logs, logs - fs.page_first(2)) << "runs serve the unsealed page only";
    EXPECT_GE(st.runs, 1u);
    unsigned classes = 1;  // of runs up to this many logs; at most 3 runs each, and a clipped oldest one
    for (uint64_t s = 4096; s <= st.run_logs; s *= 4) classes++;
    EXPECT_LE(st.runs, 3u * classes + 1);
    expect_exact(ix, fs, 3, 60);
    ix.stop();
}

// Two pages sealed by one publication, with builds one at a time: past the
// lag bound (one sealed page waiting for its file) the runs cover only the
// newest sealed page and the unsealed one, the older sealed page is scanned
// until its file is made, with one line when the index falls behind and one
// when it has caught up; the counts stay exact meanwhile and after, and
// the coverage then says complete.
TEST(ValueIndexLag, PastTheBoundTheOlderSealedPageIsScannedUntilItsFile) {
    TempDir dir;
    FakeStore fs(test_shape(), 23);
    qevtest::LogLines log(QEV_LOG_INFO);
    ValueIndex ix;
    ix.set_threads(1);
    ASSERT_TRUE(ix.start(fs.source(dir.path())));
    ix.wait_idle();                       // the indexer has started on the empty store
    fs.publish(fs.total_blocks(), true);  // pages 0 and 1 sealed at once
    ix.notify();
    expect_exact(ix, fs, 7, 40);
    ix.wait_idle();
    const uint64_t logs = fs.logs();
    EXPECT_EQ(unindexed_logs(ix, fs, 0, logs), 0u);
    const qev::ValueIndexCoverage c = ix.coverage();
    EXPECT_TRUE(c.complete);
    EXPECT_FALSE(c.lagging);
    EXPECT_EQ(c.threads, 1u);
    EXPECT_EQ(c.sealed_pages, 2u);
    EXPECT_EQ(c.pages_with_files, 2u);
    EXPECT_EQ(c.files_logs, fs.page_first(2));
    EXPECT_EQ(c.run_logs, logs - fs.page_first(2));
    expect_exact(ix, fs, 8, 40);
    ix.stop();
    const std::vector<std::string> info = log.texts(QEV_LOG_INFO);
    const auto with = [&](const char *text) {
        return std::count_if(info.begin(), info.end(),
                             [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(with("value index behind: 2 sealed pages wait for their files, more than 1"), 1) << info.size();
    EXPECT_EQ(with("value index caught up"), 1);
}

// Files of the two sealed pages are made by a first index and copied into a
// directory per case; a damage is applied; the next index writes one ERR
// line per file it refuses (naming it), builds it again and answers exactly;
// a third index loads every file without a word and builds only the run of
// the unsealed page.
TEST(ValueIndexFiles, RefusedFilesAreReportedOnceAndBuiltAgain) {
    struct Case {
        const char *name;
        void (*damage)(const TempDir &);
        bool stale_store;   // the second and third indexes see a store whose page 01 has one log more
        bool stop_first;    // an index stopped at once comes between the first and the second
        const char *named;  // the one file the ERR line names, or null for none
    };
    const Case cases[] = {
        {"missing", [](const TempDir &d) { std::remove(vfile(d, 0).c_str()), std::remove(vfile(d, 1).c_str()); }, false,
         false, nullptr},
        {"truncated",
         [](const TempDir &d) { (void)::truncate(vfile(d, 0).c_str(), qevtest::file_size(vfile(d, 0)) / 2); }, false,
         false, "00.v.qev"},
        {"corrupted",
         [](const TempDir &d) {
             const std::string p = vfile(d, 1);
             std::vector<uint8_t> b = qevtest::read_bytes(p, static_cast<uint64_t>(qevtest::file_size(p) / 2), 1);
             b[0] ^= 0x40;
             const int fd = ::open(p.c_str(), O_WRONLY);
             (void)::pwrite(fd, b.data(), 1, qevtest::file_size(p) / 2);
             ::close(fd);
         },
         false, false, "01.v.qev"},
        {"foreign", [](const TempDir &d) { qevtest::write_file(vfile(d, 1), qevtest::read_file(vfile(d, 0))); }, false,
         false, "01.v.qev"},
        {"stale", [](const TempDir &) {}, true, false, "01.v.qev"},
        {"stopped at once", [](const TempDir &d) { std::remove(vfile(d, 1).c_str()); }, false, true, nullptr},
    };
    FakeStore fs(test_shape(), 21);
    fs.publish(fs.total_blocks());
    FakeStore stale(test_shape(true), 21);
    stale.publish(stale.total_blocks());
    TempDir made;
    {
        ValueIndex ix;
        qevtest::Capture cap(2);
        ix.start(fs.source(made.path()));
        ix.wait_idle();
        ix.stop();
        std::string text;
        ASSERT_EQ(err_lines(cap, &text), 0) << text;
        ASSERT_EQ(ix.stats().files, 2u);
    }
    const std::string file0 = qevtest::read_file(vfile(made, 0)), file1 = qevtest::read_file(vfile(made, 1));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        qevtest::write_file(vfile(dir, 0), file0);
        qevtest::write_file(vfile(dir, 1), file1);
        const int64_t size0 = qevtest::file_size(vfile(dir, 0)), size1 = qevtest::file_size(vfile(dir, 1));
        k.damage(dir);
        FakeStore &now = k.stale_store ? stale : fs;
        if (k.stop_first) {
            ValueIndex ix;
            ix.start(now.source(dir.path()));
            ix.stop();
        }
        for (int round = 0; round < 2; round++) {
            ValueIndex ix;
            qevtest::Capture cap(2);
            ix.start(now.source(dir.path()));
            ix.wait_idle();
            expect_exact(ix, now, 7 + round, 40);
            const qev::ValueIndexStats st = ix.stats();
            ix.stop();
            std::string text;
            const int errs = err_lines(cap, &text);
            EXPECT_EQ(st.files, 2u);
            EXPECT_EQ(unindexed_logs(ix, now, 0, now.logs()), 0u);
            if (round == 1 || k.named == nullptr) {
                EXPECT_EQ(errs, 0) << text;
            } else {
                EXPECT_EQ(errs, 1) << text;
                EXPECT_NE(text.find(k.named), std::string::npos) << text;
            }
            if (round == 1) {  // everything sealed loaded, not built
                EXPECT_EQ(st.built_logs, now.logs() - now.page_first(2));
                if (!k.stale_store) {
                    EXPECT_EQ(qevtest::file_size(vfile(dir, 0)), size0);
                    EXPECT_EQ(qevtest::file_size(vfile(dir, 1)), size1);
                }
            }
        }
        EXPECT_FALSE(qevtest::exists(vfile(dir, 0) + ".tmp"));
    }
}

// Data page 00 is missing: neither sealed page (both have logs in it) gets a
// file, each costs one ERR line naming it, and queries scan them; the
// unsealed page, all in data page 01, is indexed.
TEST(ValueIndexFiles, APageWithAMissingDataPageIsScanned) {
    TempDir dir;
    FakeStore fs(test_shape(), 31);
    fs.publish(fs.total_blocks());
    fs.missing[0] = true;
    ValueIndex ix;
    qevtest::Capture cap(2);
    ix.start(fs.source(dir.path()));
    ix.wait_idle();
    const uint64_t first2 = fs.page_first(2);
    EXPECT_EQ(unindexed_logs(ix, fs, 0, fs.logs()), first2);
    EXPECT_EQ(ix.stats().files, 0u);
    expect_exact(ix, fs, 9, 30);
    ix.stop();
    std::string text;
    EXPECT_EQ(err_lines(cap, &text), 2) << text;
    EXPECT_NE(text.find("page 00"), std::string::npos) << text;
    EXPECT_NE(text.find("page 01"), std::string::npos) << text;
    EXPECT_FALSE(qevtest::exists(vfile(dir, 0)) || qevtest::exists(vfile(dir, 1)));
}

// A child process that indexes the store (its own copy, inherited by fork)
// is killed at moments spread over its building: as a page's temporary file
// appears, and after a range of delays.  Whatever it left, the next index
// writes no ERR line, ends with both files, and answers exactly.
TEST(ValueIndexFiles, AKillDuringABuildLeavesFilesThatLoadOrAreBuilt) {
    FakeStore fs(test_shape(), 41);
    fs.publish(fs.total_blocks());
    struct Moment {
        int tmp_of_page;  // kill as this page's .tmp appears; -1: after delay_us
        int delay_us;
    };
    const Moment moments[] = {{0, 0}, {1, 0}, {-1, 0}, {-1, 3000}, {-1, 20000}, {-1, 60000}, {-1, 150000}};
    int killed = 0;
    for (const Moment &m : moments) {
        SCOPED_TRACE(m.tmp_of_page >= 0 ? "at the temporary file of page " + std::to_string(m.tmp_of_page)
                                        : "after " + std::to_string(m.delay_us) + " us");
        TempDir dir;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ValueIndex ix;
            ix.start(fs.source(dir.path()));
            ix.wait_idle();
            ix.stop();
            ::_exit(0);
        }
        if (m.tmp_of_page >= 0) {
            const std::string tmp = vfile(dir, static_cast<uint64_t>(m.tmp_of_page)) + ".tmp";
            for (int i = 0; i < 600000 && !qevtest::exists(tmp); i++) {
                int st;
                if (::waitpid(pid, &st, WNOHANG) == pid) break;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(m.delay_us));
        }
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        killed += WIFSIGNALED(st);

        ValueIndex ix;
        qevtest::Capture cap(2);
        ix.start(fs.source(dir.path()));
        ix.wait_idle();
        expect_exact(ix, fs, 13, 30);
        EXPECT_EQ(ix.stats().files, 2u);
        ix.stop();
        std::string text;
        EXPECT_EQ(err_lines(cap, &text), 0) << text;
    }
    EXPECT_GT(killed, 0) << "no child was killed before it finished";
}

// Pages of more logs than one build from the columns takes are merged from
// the runs over them and from parts built for the logs no run covers: a
// store sealed before the index started (parts only), one that grows while
// indexed (runs, parts where a run straddles or lags), on one thread or
// several.  Each page's file holds the bytes of a build of the page from the
// columns; counts are exact; once idle no run file reaches far below the
// first unsealed page (a sealed page's logs are on disk once), and nothing
// else is left in the directory.
TEST(ValueIndexFiles, LargePagesAreMergedFromRunsAndParts) {
    std::vector<uint32_t> shape(230000);
    for (uint64_t b = 0; b < shape.size(); b++) shape[b] = static_cast<uint32_t>(2 + mix(b) % 5);
    struct Case {
        const char *name;
        bool growing;
        unsigned threads;
    };
    const Case cases[] = {{"sealed before the index", false, 1},
                          {"sealed before the index, 16 threads: two pages of parts built two at once", false, 16},
                          {"sealed while indexed", true, 1},
                          {"sealed while indexed, three threads", true, 3}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        FakeStore fs(shape, 61, Mix::kChain);
        if (!k.growing) fs.publish(fs.total_blocks());
        qevtest::Capture cap(2);
        ValueIndex ix;
        ix.set_threads(k.threads);
        ix.set_build_logs(90000);
        ASSERT_TRUE(ix.start(fs.source(dir.path())));
        for (uint64_t b = fs.blocks(); b < fs.total_blocks();) {
            b = std::min<uint64_t>(fs.total_blocks(), b + 3000);
            fs.publish(b);
            ix.notify();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        ix.wait_idle();
        const uint64_t logs = fs.logs();
        EXPECT_EQ(unindexed_logs(ix, fs, 0, logs), 0u);
        expect_exact(ix, fs, 19, 40);
        EXPECT_EQ(ix.stats().files, 2u);
        ix.stop();
        qev::IndexSource src = fs.source(dir.path());
        for (uint64_t p = 0; p < 2; p++) {
            SCOPED_TRACE(p);
            const uint64_t first = fs.page_first(p), end = fs.page_first(p + 1);
            std::string why;
            const auto file = Segment::load(vfile(dir, p).c_str(), p, first, end, &why);
            ASSERT_NE(file, nullptr) << why;
            const auto ref = Segment::build(src.columns, first, end, p);
            ASSERT_NE(ref, nullptr);
            ref->bind(file->binding());
            ASSERT_EQ(file->bytes(), ref->bytes());
            EXPECT_EQ(std::memcmp(file->data(), ref->data(), ref->bytes()), 0);
        }
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name == qevtest::page_name(0, 'v') || name == qevtest::page_name(1, 'v')) continue;
            ASSERT_EQ(name.size(), 39u) << name;
            ASSERT_EQ(name.substr(33), ".r.qev") << name;
            // A run file may reach fewer logs below than make a run file.
            EXPECT_GT(std::strtoull(name.substr(0, 16).c_str(), nullptr, 16) + 65536, fs.page_first(2)) << name;
        }
        std::string text;
        EXPECT_EQ(err_lines(cap, &text), 0) << text;
    }
}

// The newest page grows by inserts of 129 blocks (as the fetcher delivers
// them) to QEV_VI_RUN_LOGS logs (default 2,000,000) with values spread as on
// a chain; once idle the runs are few (a bound that holds for any
// interleaving: fewer than kFanIn per size class, classes non-increasing)
// and the figures are printed: runs, resident bytes per log, and logs built
// per log published (merges included).  With QEV_VI_PACED=1 every insert
// waits until it is indexed, as when the chain is followed at its own pace
// (one run per insert, every merge made).
TEST(ValueIndexRuns, StayFewAsTheNewestPageGrows) {
    const char *env = std::getenv("QEV_VI_RUN_LOGS");
    const uint64_t want = env != nullptr ? std::strtoull(env, nullptr, 10) : 2000000;
    const char *pace = std::getenv("QEV_VI_PACED");
    const bool paced = pace != nullptr && std::strcmp(pace, "1") == 0;
    const uint64_t blocks = kBlocksPerPage - 1;  // never sealed
    std::vector<uint32_t> per(blocks, static_cast<uint32_t>(want / blocks));
    for (uint64_t b = 0; b < want % blocks; b++) per[b]++;
    TempDir dir;
    FakeStore fs(per, 51, Mix::kChain);
    ValueIndex ix;
    ASSERT_TRUE(ix.start(fs.source(dir.path())));
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t b = 0; b < blocks;) {
        b = std::min<uint64_t>(blocks, b + 129);
        fs.publish(b);
        if (paced)
            ix.wait_idle();
        else
            ix.notify();
    }
    const auto t1 = std::chrono::steady_clock::now();
    ix.wait_idle();
    const auto t2 = std::chrono::steady_clock::now();
    const qev::ValueIndexStats st = ix.stats();
    const uint64_t logs = fs.logs();
    EXPECT_EQ(st.run_logs, logs);
    EXPECT_EQ(unindexed_logs(ix, fs, 0, logs), 0u);
    // Classes 0..c of the largest run, at most kFanIn - 1 = 3 runs each.
    unsigned classes = 1;
    for (uint64_t s = 4096; s <= logs; s *= 4) classes++;
    EXPECT_LE(st.runs, 3u * classes + 1);
    expect_exact(ix, fs, 17, 20);
    ix.stop();
    std::printf("[ runs ] %" PRIu64 " logs: %" PRIu64
                " runs, %.2f resident bytes per log, %.2f logs built per log; "
                "published in %.2f s, idle %.2f s later\n",
                logs, st.runs, static_cast<double>(st.run_bytes) / static_cast<double>(logs),
                static_cast<double>(st.built_logs) / static_cast<double>(logs),
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
}

}  // namespace
