// The store at scale: mainnet-shaped stores of several sealed blocks pages
// plus an open one, and what their size costs.
//
// For each size (sealed pages, from --qev_pages) the program builds a new
// store from the workload (workload.hpp) and measures, in this order:
//
// - scale/<P>p/bulk_insert: the store built as fast as qev_insert takes the
//   logs (generated ahead by other threads, 129 blocks a call as the fetcher
//   delivers them).  insert_logs/s: logs over the time spent inside
//   qev_insert; fed_logs/s: logs over the time from the first insert to the
//   last one's return (the generator's pace when it is the slower);
//   indexer_logs/s: logs over the time from the first insert
//   until the indexer is idle with every log indexed; last_file_s: first
//   insert to the last sealed page's NN.v.qev on disk; seal_to_file_s: the
//   median over the sealed pages of the time from the insert that sealed a
//   page to its file on disk; peak_anon_MB: the highest anonymous memory of
//   the process from the first insert until the index is complete;
//   indexed_anon_MB: anonymous memory once it is; page_B/log and
//   index_B/log: disk (allocated blocks) per log of the page files (with
//   the store's toc.txt and hashes.qev) and of the index's files (every
//   other file of the store).
// - scale/<P>p/warm/<filter>: qev_query in this long-lived process, the
//   index complete.
// - scale/<P>p/process/<filter>: `qev count DATADIR --json` with the filter
//   over the whole store as a whole process (started, answering, exiting),
//   the store closed in this process, the page cache warm; the median of
//   --qev_process_runs runs (process_ms), the first of them (first_ms),
//   the longest (max_ms), and the median of the query's own time as the
//   process reports it (query_ms).
// - scale/<P>p/reopen: qev_open of the store again (after qev_free) and the
//   rare-address count at once: open_ms, first_query_ms (from qev_open's
//   return to the end of the first count), index_fast_ms (from qev_open's
//   return to the end of the first count that takes at most --qev_fast_us,
//   counts made 1 ms apart); reopened_anon_MB once the index is complete.
// - scale/<P>p/rebuild: the store reopened without its index's files,
//   until the index is complete, with the default index threads and then
//   with one (qev_set_index_threads at once after qev_open): s/page and
//   one_thread_s/page (wall time over sealed pages), cpu/wall of the first
//   (the cores it kept busy).
// - scale/<P>p/paced_insert: a second new store of the same size filled at
//   --qev_paced_rate logs a second (a sync's pace): peak_anon_MB as above,
//   catch_up_s (last insert to the index complete), seal_to_file_s and
//   seal_to_file_max_s.
//
// - scale/<P>p/compare (with --qev_before_qev and --qev_before_lib): this
//   build against another one (the library before a change), in one run.
//   Each build in turn, with the store's index files built by that build
//   (removed, then rebuilt by scale_probe --wait on it): per filter,
//   --qev_compare_runs runs each, taken alternately, of `qev count` as a
//   whole process and of scale_probe (a fresh process: qev_open, then the
//   filter's count at once), and one scale_probe --warm; the medians of the
//   process's wall time and CPU time (its own and its threads', from
//   wait4), qev_open's time, the first count's time from qev_open's return
//   and its CPU time (the counting thread's clock), and the warm count.  The index files are built by
//   this build again at the end.  Printed as a table of before / after
//   and their ratio.
//
// Anonymous memory is RssAnon of /proc/self/status, read every 5 ms by a
// thread of its own, less what the process held before the store was
// opened (the generator's buffers included, which are made and touched
// beforehand; the heap's free memory is given back to the system with
// malloc_trim before that reading).  Every count the program makes (warm, by the process,
// reopened, rebuilt) is compared with the brute force taken while the logs
// were generated; a difference fails the run (exit status 1).
//
// At the end the program prints the table of every size, and each figure
// at --qev_extrapolate pages from a least-squares line in pages through
// the sizes' figures, never falling (a figure that falls with the size is
// taken as flat): of the figure itself, of a rate's time per log, and of a
// per-log figure's total divided by the logs the same line gives.
//
// Flags (before the Google Benchmark ones), or the environment:
//   --qev_pages=LIST        QEV_BENCH_PAGES         sealed pages of each store (1,4,8)
//   --qev_blocks=N          QEV_BENCH_BLOCKS        blocks of the open page after them (20000)
//   --qev_logs_per_block=N  QEV_BENCH_LOGS_PER_BLOCK  average logs of a block (250)
//   --qev_seed=N            QEV_BENCH_SEED          workload seed (1)
//   --qev_dir=DIR           QEV_BENCH_DIR           where the stores are made (/tmp/qev-bench),
//                                                   removed at the end
//   --qev_paced_rate=N      QEV_BENCH_PACED_RATE    logs/s of the paced insert, 0: none (2000000)
//   --qev_process_runs=N    QEV_BENCH_PROCESS_RUNS  qev count runs per filter (21)
//   --qev_threads=N         QEV_BENCH_GEN_THREADS   generator threads (6)
//   --qev_fast_us=X         QEV_BENCH_FAST_US       an index-fast count at most (100)
//   --qev_extrapolate=N     QEV_BENCH_EXTRAPOLATE   pages of the extrapolation (140)
//   --qev_qev=PATH          QEV_BENCH_QEV           the qev program (the one built beside)
//   --qev_before_qev=PATH   QEV_BENCH_BEFORE_QEV    another build's qev program, and
//   --qev_before_lib=DIR    QEV_BENCH_BEFORE_LIB    the directory of its liblogsvandrel.so.1: with
//                                                   both, scale/<P>p/compare (below) runs
//   --qev_compare_runs=N    QEV_BENCH_COMPARE_RUNS  runs of each process in the comparison (15)
//   --qev_probe=PATH        QEV_BENCH_PROBE         the scale_probe program (the one built beside)
//   --qev_keep=1            QEV_BENCH_KEEP          keep the stores at the end, and use a kept store
//                                                   of the right size instead of building it (its
//                                                   brute force from the logs generated again; the
//                                                   insert figures are then not measured)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logsvandrel.h"
#include "store_indexes.hpp"
#include "workload.hpp"

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qevbench::Log;
using qevbench::QueryCase;
using qevbench::Workload;

namespace {

// ---------------------------------------------------------------------------
// Configuration

struct Config {
    std::vector<uint64_t> pages = {1, 4, 8};
    uint64_t open_blocks = 20000;
    double logs_per_block = 250;
    uint64_t seed = 1;
    std::string dir = "/tmp/qev-bench";
    uint64_t paced_rate = 2000000;
    uint64_t process_runs = 21;
    unsigned threads = 6;
    double fast_us = 100;
    double extrapolate = 140;
#ifdef QEV_BINARY
    std::string qev = QEV_BINARY;
#else
    std::string qev;
#endif
    bool keep = false;
    std::string before_qev, before_lib;  // the comparison's other build
    uint64_t compare_runs = 15;
#ifdef QEV_PROBE
    std::string probe = QEV_PROBE;
#else
    std::string probe;
#endif
};
Config g_config;
bool g_failed = false;  // a count differed from the brute force, or a step failed

std::vector<uint64_t> parse_list(const char *text) {
    std::vector<uint64_t> out;
    for (const char *p = text; *p != '\0';) {
        char *end = nullptr;
        out.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
    }
    return out;
}

void parse_config(int *argc, char **argv) {
    using qevbench::to_u64;
    Config &c = g_config;
    qevbench::parse_options(
        argc, argv,
        {{"pages", "QEV_BENCH_PAGES", [&](const char *v) { c.pages = parse_list(v); }},
         {"blocks", "QEV_BENCH_BLOCKS", [&](const char *v) { c.open_blocks = to_u64(v); }},
         {"logs_per_block", "QEV_BENCH_LOGS_PER_BLOCK", [&](const char *v) { c.logs_per_block = std::atof(v); }},
         {"seed", "QEV_BENCH_SEED", [&](const char *v) { c.seed = to_u64(v); }},
         {"dir", "QEV_BENCH_DIR", [&](const char *v) { c.dir = v; }},
         {"paced_rate", "QEV_BENCH_PACED_RATE", [&](const char *v) { c.paced_rate = to_u64(v); }},
         {"process_runs", "QEV_BENCH_PROCESS_RUNS", [&](const char *v) { c.process_runs = to_u64(v); }},
         {"threads", "QEV_BENCH_GEN_THREADS", [&](const char *v) { c.threads = static_cast<unsigned>(to_u64(v)); }},
         {"fast_us", "QEV_BENCH_FAST_US", [&](const char *v) { c.fast_us = std::atof(v); }},
         {"extrapolate", "QEV_BENCH_EXTRAPOLATE", [&](const char *v) { c.extrapolate = std::atof(v); }},
         {"qev", "QEV_BENCH_QEV", [&](const char *v) { c.qev = v; }},
         {"keep", "QEV_BENCH_KEEP", [&](const char *v) { c.keep = to_u64(v) != 0; }},
         {"before_qev", "QEV_BENCH_BEFORE_QEV", [&](const char *v) { c.before_qev = v; }},
         {"before_lib", "QEV_BENCH_BEFORE_LIB", [&](const char *v) { c.before_lib = v; }},
         {"compare_runs", "QEV_BENCH_COMPARE_RUNS", [&](const char *v) { c.compare_runs = to_u64(v); }},
         {"probe", "QEV_BENCH_PROBE", [&](const char *v) { c.probe = v; }}});
    if (c.threads == 0) c.threads = 1;
    if (c.process_runs == 0) c.process_runs = 1;
    if (!(c.logs_per_block > 0)) c.logs_per_block = 250;
}

// The filters of the table, in its order.
const char *const kFilterNames[] = {"rare_address", "popular_address", "transfer_events", "transfer_to_rare",
                                    "100_addresses"};
constexpr size_t kFilters = sizeof kFilterNames / sizeof kFilterNames[0];
constexpr size_t kRare = 0;             // the filter of the reopening's counts
constexpr uint64_t kBatchBlocks = 129;  // blocks per qev_insert call, as the fetcher delivers them

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// RssAnon of this process in bytes (0 when unreadable).  base_anon_bytes()
// first gives the heap's free memory back to the system, so that what an
// earlier store freed is not counted as held.
uint64_t anon_bytes() {
    char buf[8192];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char *p = std::strstr(buf, "RssAnon:");
    return p == nullptr ? 0 : std::strtoull(p + 8, nullptr, 10) * 1024;
}

uint64_t base_anon_bytes() {
    malloc_trim(0);
    return anon_bytes();
}

void fail(const std::string &what) {
    std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
    g_failed = true;
}

// ---------------------------------------------------------------------------
// The workload's logs, generated ahead of the inserting thread by several
// threads into a ring of batches, with the brute-force counts of each batch.

struct Batch {
    std::vector<qev_log_t> logs;
    uint64_t end_block = 0;  // blocks of the store once the batch is in
    int64_t matches[kFilters] = {};
};

class Feed {
public:
    Feed(const Workload &w, uint64_t blocks, unsigned threads)
        : w_(w), blocks_(blocks), batches_((blocks + kBatchBlocks - 1) / kBatchBlocks), slots_(threads + 2) {
        for (size_t f = 0; f < kFilters; f++) matchers_.emplace_back(qevbench::query_named(kFilterNames[f]));
        // Room for three average batches, touched now so that the process's
        // memory before the store opens holds it.
        const size_t room = static_cast<size_t>(3 * kBatchBlocks * g_config.logs_per_block) + 8192;
        for (size_t i = 0; i < slots_.size(); i++) {
            slots_[i].seq = i;
            slots_[i].batch.logs.resize(room);
            std::memset(static_cast<void *>(slots_[i].batch.logs.data()), 0, room * sizeof(qev_log_t));
            slots_[i].batch.logs.clear();
        }
        for (unsigned t = 0; t < threads; t++) threads_.emplace_back([this] { produce(); });
    }
    ~Feed() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto &t : threads_) t.join();
    }

    // The next batch in order, null after the last; give it back with done().
    Batch *next() {
        if (taken_ >= batches_) return nullptr;
        std::unique_lock<std::mutex> lk(mu_);
        Slot &s = slots_[taken_ % slots_.size()];
        cv_.wait(lk, [&] { return s.seq == taken_ && s.ready; });
        return &s.batch;
    }
    void done() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            Slot &s = slots_[taken_ % slots_.size()];
            s.ready = false;
            s.seq += slots_.size();
            taken_++;
        }
        cv_.notify_all();
    }

private:
    struct Slot {
        uint64_t seq = 0;  // the batch it holds or is to hold
        bool ready = false;
        Batch batch;
    };

    void produce() {
        std::vector<Log> logs;
        for (;;) {
            uint64_t i;
            Slot *s;
            {
                std::unique_lock<std::mutex> lk(mu_);
                if (made_ >= batches_ || stop_) return;
                i = made_++;
                s = &slots_[i % slots_.size()];
                cv_.wait(lk, [&] { return stop_ || (s->seq == i && !s->ready); });
                if (stop_) return;
            }
            Batch &b = s->batch;
            b.logs.clear();
            std::fill(std::begin(b.matches), std::end(b.matches), 0);
            const uint64_t first = i * kBatchBlocks;
            b.end_block = std::min(first + kBatchBlocks, blocks_);
            for (uint64_t n = first; n < b.end_block; n++) {
                w_.block_logs(n, &logs);
                for (const Log &l : logs) {
                    qev_log_t q;
                    w_.to_qev(n, l, &q);
                    b.logs.push_back(q);
                    for (size_t f = 0; f < kFilters; f++) b.matches[f] += matchers_[f](l);
                }
            }
            {
                std::lock_guard<std::mutex> lk(mu_);
                s->ready = true;
            }
            cv_.notify_all();
        }
    }

    const Workload &w_;
    const uint64_t blocks_, batches_;
    std::vector<qevbench::QueryMatcher> matchers_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t made_ = 0;   // batches handed to producers
    uint64_t taken_ = 0;  // batches the consumer has taken (its own)
    bool stop_ = false;
};

// ---------------------------------------------------------------------------
// A thread that watches the process's anonymous memory and the index files
// of the pages as they are sealed.

class Watcher {
public:
    Watcher(const std::string &dir, uint64_t pages) : dir_(dir), file_at_(pages, -1), start_(Clock::now()) {
        thread_ = std::thread([this] { run(); });
    }
    ~Watcher() {
        stop_.store(true);
        thread_.join();
    }
    // Page p is sealed now (called in page order by the inserting thread).
    void sealed(uint64_t p) {
        if (p < file_at_.size()) sealed_.store(p + 1);
    }
    void reset_peak() { peak_.store(anon_bytes()); }
    uint64_t peak() const { return std::max(peak_.load(), anon_bytes()); }
    // Seconds from the watcher's start to page p's file on disk, -1 before.
    double file_at(uint64_t p) const {
        std::lock_guard<std::mutex> lk(mu_);
        return file_at_[p];
    }
    bool all_files() const {
        std::lock_guard<std::mutex> lk(mu_);
        for (double t : file_at_)
            if (t < 0) return false;
        return true;
    }
    Clock::time_point start() const { return start_; }

private:
    void run() {
        while (!stop_.load()) {
            const uint64_t a = anon_bytes();
            if (a > peak_.load()) peak_.store(a);
            const uint64_t n = sealed_.load();
            for (uint64_t p = 0; p < n; p++) {
                {
                    std::lock_guard<std::mutex> lk(mu_);
                    if (file_at_[p] >= 0) continue;
                }
                char name[32];
                std::snprintf(name, sizeof name, "/%02" PRIx64 ".v.qev", p);
                struct stat st;
                if (stat((dir_ + name).c_str(), &st) == 0) {
                    std::lock_guard<std::mutex> lk(mu_);
                    file_at_[p] = seconds(Clock::now() - start_);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const std::string dir_;
    mutable std::mutex mu_;
    std::vector<double> file_at_;
    const Clock::time_point start_;
    std::atomic<uint64_t> sealed_{0}, peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Building a store

struct Built {
    uint64_t blocks = 0, logs = 0;
    int64_t expected[kFilters] = {};
    double insert_s = 0;     // inside qev_insert
    double last_insert = 0;  // first insert to the last insert's return
    double idle = 0;         // first insert to the index complete
    double last_file = 0;    // first insert to the last sealed page's file
    std::vector<double> seal_to_file;
    double peak_anon = 0;     // bytes over what the process held before
    double indexed_anon = 0;  // bytes over it once the index is complete
};

// Builds a new store in `dir` of `pages` sealed pages and the open blocks,
// at `rate` logs a second (0: as fast as it goes); leaves it open in *out.
bool build(const Workload &w, const std::string &dir, uint64_t pages, uint64_t rate, qev_t **out, Built *b) {
    *out = nullptr;
    *b = Built{};
    b->blocks = pages * QEV_BLOCKS_PER_PAGE + g_config.open_blocks;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    Feed feed(w, b->blocks, g_config.threads);
    const uint64_t base = base_anon_bytes();
    qev_t *store = nullptr;
    if (qev_open(dir.c_str(), 0, &store) != QEV_OK) {
        fail("qev_open of a new store in " + dir + " failed");
        return false;
    }
    *out = store;
    const uint64_t sealed = qevbench::sealed_pages(b->blocks);
    Watcher watch(dir, sealed);
    watch.reset_peak();
    std::vector<double> sealed_at(sealed, 0);
    uint64_t next_seal = 0;
    const Clock::time_point t0 = watch.start();
    while (Batch *batch = feed.next()) {
        if (rate > 0) {
            const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(b->logs) / rate));
            std::this_thread::sleep_until(due);
        }
        const Clock::time_point s = Clock::now();
        const qev_status_t rc = qev_insert(store, batch->logs.size(), batch->logs.data());
        const Clock::time_point e = Clock::now();
        if (rc != QEV_OK) {
            fail(std::string("qev_insert: ") + qev_strerror(rc));
            return false;
        }
        b->insert_s += seconds(e - s);
        b->logs += batch->logs.size();
        for (size_t f = 0; f < kFilters; f++) b->expected[f] += batch->matches[f];
        while (next_seal < sealed && qevbench::sealed_pages(batch->end_block) > next_seal) {
            sealed_at[next_seal] = seconds(e - t0);
            watch.sealed(next_seal++);
        }
        feed.done();
    }
    b->last_insert = seconds(Clock::now() - t0);
    qevbench::wait_indexed(store);
    b->idle = seconds(Clock::now() - t0);
    // The files are on disk before the indexer is idle; the watcher may
    // still have to see the last ones.
    while (!watch.all_files() && seconds(Clock::now() - t0) < b->idle + 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (uint64_t p = 0; p < sealed; p++) {
        const double t = watch.file_at(p);
        if (t < 0) {
            fail("page " + std::to_string(p) + " has no index file once the indexer is idle");
            continue;
        }
        b->last_file = std::max(b->last_file, t);
        b->seal_to_file.push_back(t - sealed_at[p]);
    }
    b->peak_anon = static_cast<double>(watch.peak()) - static_cast<double>(base);
    b->indexed_anon = static_cast<double>(anon_bytes()) - static_cast<double>(base);
    uint64_t blocks = 0, logs = 0;
    qev_blocks_count(store, &blocks);
    qev_logs_count(store, &logs);
    if (blocks != b->blocks || logs != b->logs) {
        fail("the store holds " + std::to_string(blocks) + " blocks and " + std::to_string(logs) + " logs, not " +
             std::to_string(b->blocks) + " and " + std::to_string(b->logs));
        return false;
    }
    return true;
}

// Opens a store kept from an earlier run when it holds the blocks a store
// of `pages` would, and takes the brute force of its logs by generating
// them again; false (nothing open) otherwise.
bool reuse(const Workload &w, const std::string &dir, uint64_t pages, qev_t **out, Built *b) {
    *out = nullptr;
    *b = Built{};
    b->blocks = pages * QEV_BLOCKS_PER_PAGE + g_config.open_blocks;
    if (!fs::exists(dir + "/toc.txt")) return false;
    qev_t *store = nullptr;
    if (qev_open(dir.c_str(), 0, &store) != QEV_OK) return false;
    uint64_t blocks = 0, logs = 0;
    qev_blocks_count(store, &blocks);
    qev_logs_count(store, &logs);
    if (blocks != b->blocks) {
        qev_free(store);
        return false;
    }
    Feed feed(w, b->blocks, g_config.threads);
    while (Batch *batch = feed.next()) {
        b->logs += batch->logs.size();
        for (size_t f = 0; f < kFilters; f++) b->expected[f] += batch->matches[f];
        feed.done();
    }
    if (logs != b->logs) {
        qev_free(store);
        return false;
    }
    qevbench::wait_indexed(store);
    *out = store;
    std::fprintf(stderr, "scale_bench: using the store kept in %s\n", dir.c_str());
    return true;
}

// Whether a file of a store is one of the index's: every file but the page
// files (NN.b.qev, NN.a.qev, NN.t.qev) and the store's own small ones.
bool index_file(const std::string &name) {
    if (name == "toc.txt" || name == "hashes.qev") return false;
    const size_t dot = name.find('.');
    return !(dot != std::string::npos && name.size() == dot + 6 && std::strchr("bat", name[dot + 1]) != nullptr &&
             name.compare(dot + 2, 4, ".qev") == 0);
}

// Disk of a store's files (allocated blocks): the index's and the rest.
// The index's files are also listed on stderr by kind (what follows the
// name's first dot), with their number and bytes.
void disk_use(const std::string &dir, uint64_t *page_bytes, uint64_t *index_bytes) {
    *page_bytes = *index_bytes = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> kinds;  // files, bytes
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        struct stat st;
        if (stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
        const std::string name = e.path().filename().string();
        if (!index_file(name)) {
            *page_bytes += bytes;
            continue;
        }
        *index_bytes += bytes;
        auto &k = kinds[name.find('.') == std::string::npos ? name : name.substr(name.find('.') + 1)];
        k.first++;
        k.second += bytes;
    }
    for (const auto &[kind, k] : kinds)
        std::fprintf(stderr, "%s: index files *.%s: %" PRIu64 " of %" PRIu64 " bytes\n", dir.c_str(), kind.c_str(),
                     k.first, k.second);
}

// Removes the index's files of a closed store.
void remove_index_files(const std::string &dir) {
    std::error_code ec;
    std::vector<fs::path> gone;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (index_file(e.path().filename().string())) gone.push_back(e.path());
    for (const auto &p : gone) fs::remove(p, ec);
}

// ---------------------------------------------------------------------------
// One size of store and its figures

struct Figures {
    double process_ms[kFilters] = {}, process_query_ms[kFilters] = {}, process_first_ms[kFilters] = {};
    double warm_us[kFilters] = {};
    double open_ms = NAN, first_query_ms = NAN, index_fast_ms = NAN, reopened_anon = NAN;
    double rebuild_s_per_page = NAN, rebuild_cpu_ratio = NAN, rebuild_one_thread_s_per_page = NAN;
    double paced_peak_anon = NAN, paced_catch_up_s = NAN, paced_seal_to_file = NAN, paced_seal_to_file_max = NAN;
    double page_b_per_log = NAN, index_b_per_log = NAN;
};

struct Size {
    uint64_t pages;
    std::string dir;
    std::unique_ptr<Workload> w;
    qev_t *store = nullptr;
    bool built = false, broken = false;
    Built bulk;
    int64_t expected[kFilters] = {};  // the brute force of the store's logs
    Figures fig;
    std::vector<std::unique_ptr<qevbench::QueryRecord>> queries;

    ~Size() { close(); }
    void close() {
        if (store != nullptr) qev_free(store);
        store = nullptr;
    }
    uint64_t sealed() const { return qevbench::sealed_pages(bulk.blocks); }
};
std::vector<std::unique_ptr<Size>> g_sizes;

std::vector<std::string> filter_args(const Size &s, size_t f);

// The filters as `qev count` takes them, with their counts, on stderr: to
// measure or profile one by hand against the same store.
void print_filters(const Size &s) {
    for (size_t f = 0; f < kFilters; f++) {
        std::string line = std::string(kFilterNames[f]) + " count=" + std::to_string(s.expected[f]) + ":";
        for (const std::string &a : filter_args(s, f)) line += " " + a;
        std::fprintf(stderr, "%s: filter %s\n", s.dir.c_str(), line.c_str());
    }
}

bool ensure_built(Size &s) {
    if (s.broken) return false;
    if (s.built) return true;
    s.queries.clear();
    for (const char *name : kFilterNames)
        s.queries.push_back(std::make_unique<qevbench::QueryRecord>(*s.w, qevbench::query_named(name)));
    for (auto &q : s.queries)
        if (q->get() == nullptr) {
            fail("qev_query_alloc failed");
            return !(s.broken = true);
        }
    s.close();
    if (g_config.keep && reuse(*s.w, s.dir, s.pages, &s.store, &s.bulk)) {
        s.built = true;
        std::copy(std::begin(s.bulk.expected), std::end(s.bulk.expected), s.expected);
        print_filters(s);
        return true;
    }
    if (!build(*s.w, s.dir, s.pages, 0, &s.store, &s.bulk)) return !(s.broken = true);
    s.built = true;
    std::copy(std::begin(s.bulk.expected), std::end(s.bulk.expected), s.expected);
    print_filters(s);
    uint64_t page = 0, index = 0;
    disk_use(s.dir, &page, &index);
    s.fig.page_b_per_log = static_cast<double>(page) / static_cast<double>(s.bulk.logs);
    s.fig.index_b_per_log = static_cast<double>(index) / static_cast<double>(s.bulk.logs);
    return true;
}

bool ensure_open(Size &s) {
    if (!ensure_built(s)) return false;
    if (s.store != nullptr) return true;
    if (qev_open(s.dir.c_str(), 0, &s.store) != QEV_OK) {
        s.store = nullptr;
        fail("qev_open of " + s.dir + " failed");
        return !(s.broken = true);
    }
    qevbench::wait_indexed(s.store);
    return true;
}

// Counts filter f over the whole store; false after a message when the
// count fails or differs from the brute force.
bool count(Size &s, size_t f, int64_t *total = nullptr) {
    qev_query_t *q = s.queries[f]->get();
    q->from_block = 0;
    q->to_block = UINT64_MAX;
    int64_t n = -1;
    const qev_status_t rc = qev_query(s.store, q, &n);
    if (total != nullptr) *total = n;
    if (rc != QEV_OK) {
        fail(std::string(kFilterNames[f]) + ": qev_query: " + qev_strerror(rc));
        return false;
    }
    if (n != s.expected[f]) {
        fail(std::string(kFilterNames[f]) + ": the store counted " + std::to_string(n) + ", the logs hold " +
             std::to_string(s.expected[f]));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The benchmarks

void BM_BulkInsert(benchmark::State &state, Size *s) {
    // The disk holds one store at a time: those of the sizes before go
    // (unless kept).
    for (auto &o : g_sizes) {
        if (o.get() == s || g_config.keep) break;
        o->close();
        o->built = false;
        std::error_code ec;
        fs::remove_all(o->dir, ec);
    }
    for (auto _ : state) {
        if (!g_config.keep) s->built = false;
        if (!ensure_built(*s)) {
            state.SkipWithError("building the store failed");
            return;
        }
    }
    const Built &b = s->bulk;
    state.counters["logs"] = static_cast<double>(b.logs);
    state.counters["insert_logs/s"] = static_cast<double>(b.logs) / b.insert_s;
    state.counters["fed_logs/s"] = static_cast<double>(b.logs) / b.last_insert;
    state.counters["indexer_logs/s"] = static_cast<double>(b.logs) / b.idle;
    state.counters["last_file_s"] = b.last_file;
    state.counters["seal_to_file_s"] = median(b.seal_to_file);
    state.counters["peak_anon_MB"] = b.peak_anon / 1e6;
    state.counters["indexed_anon_MB"] = b.indexed_anon / 1e6;
    state.counters["page_B/log"] = s->fig.page_b_per_log;
    state.counters["index_B/log"] = s->fig.index_b_per_log;
}

void BM_Warm(benchmark::State &state, Size *s, size_t f) {
    if (!ensure_open(*s)) {
        state.SkipWithError("no store");
        return;
    }
    qev_query_t *q = s->queries[f]->get();
    q->from_block = 0;
    q->to_block = UINT64_MAX;
    int64_t total = 0;
    for (auto _ : state) {
        qev_query(s->store, q, &total);
        benchmark::DoNotOptimize(total);
    }
    if (!count(*s, f)) {
        state.SkipWithError("wrong count");
        return;
    }
    state.counters["matches"] = static_cast<double>(total);
}

// `qev count DATADIR --json FILTER` once: its wall time, the query time it
// reports, its count; false after a message.
bool count_process(Size &s, size_t f, double *wall_ms, double *query_ms, int64_t *total) {
    std::vector<std::string> args = {"qev", "count", s.dir, "--json"};
    const qevbench::QueryRecord &q = *s.queries[f];
    for (const std::string &a : q.address_texts()) args.insert(args.end(), {"--address", a});
    for (int k = 0; k < 4; k++)
        for (const std::string &t : q.topic_texts(k)) args.insert(args.end(), {"--topic" + std::to_string(k), t});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) {
        fail("pipe failed");
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = 0;
    const Clock::time_point t0 = Clock::now();
    const int rc = posix_spawn(&pid, g_config.qev.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fail("cannot start " + g_config.qev + ": " + std::strerror(rc));
        return false;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *wall_ms = 1e3 * seconds(Clock::now() - t0);
    const size_t c = text.find("\"count\":"), e = text.find("\"elapsed_ms\":");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || c == std::string::npos || e == std::string::npos) {
        fail(std::string("qev count ") + kFilterNames[f] + " failed: " + text);
        return false;
    }
    *total = std::strtoll(text.c_str() + c + 8, nullptr, 10);
    *query_ms = std::strtod(text.c_str() + e + 13, nullptr);
    if (*total != s.expected[f]) {
        fail(std::string("qev count ") + kFilterNames[f] + " counted " + std::to_string(*total) + ", the logs hold " +
             std::to_string(s.expected[f]));
        return false;
    }
    return true;
}

void BM_Process(benchmark::State &state, Size *s, size_t f) {
    if (g_config.qev.empty()) {
        state.SkipWithError("no qev program (--qev_qev)");
        return;
    }
    if (!ensure_built(*s)) {
        state.SkipWithError("no store");
        return;
    }
    if (s->store != nullptr) qevbench::wait_indexed(s->store);
    s->close();  // no other process holds the store
    std::vector<double> wall, query;
    int64_t total = 0;
    for (auto _ : state) {
        for (uint64_t r = 0; r < g_config.process_runs; r++) {
            double w = 0, q = 0;
            if (!count_process(*s, f, &w, &q, &total)) {
                state.SkipWithError("qev count failed or counted wrong");
                return;
            }
            wall.push_back(w);
            query.push_back(q);
        }
    }
    s->fig.process_ms[f] = median(wall);
    s->fig.process_query_ms[f] = median(query);
    s->fig.process_first_ms[f] = wall.empty() ? NAN : wall.front();
    state.counters["process_ms"] = s->fig.process_ms[f];
    state.counters["query_ms"] = s->fig.process_query_ms[f];
    state.counters["first_ms"] = s->fig.process_first_ms[f];
    state.counters["max_ms"] = *std::max_element(wall.begin(), wall.end());
    state.counters["matches"] = static_cast<double>(total);
}

std::string num(double v, int digits);

// Runs `path` with args (argv[0] included) and, when lib is not empty,
// LD_LIBRARY_PATH=lib; its standard output in *out and its wall time.
// False when it cannot start or does not exit with status 0.
bool run_program(const std::string &path, std::vector<std::string> args, const std::string &lib, std::string *out,
                 double *wall_ms, double *cpu_ms = nullptr) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; e++)
        if (lib.empty() || std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env_text.emplace_back(*e);
    if (!lib.empty()) env_text.push_back("LD_LIBRARY_PATH=" + lib);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    const Clock::time_point t0 = Clock::now();
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    out->clear();
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    *wall_ms = 1e3 * seconds(Clock::now() - t0);
    if (cpu_ms != nullptr)
        *cpu_ms = 1e3 * static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  1e-3 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The filter's options as qev count and scale_probe take them.
std::vector<std::string> filter_args(const Size &s, size_t f) {
    std::vector<std::string> args;
    const qevbench::QueryRecord &q = *s.queries[f];
    for (const std::string &a : q.address_texts()) args.insert(args.end(), {"--address", a});
    for (int k = 0; k < 4; k++)
        for (const std::string &t : q.topic_texts(k)) args.insert(args.end(), {"--topic" + std::to_string(k), t});
    return args;
}

// A number after "name=" in a probe's line; NAN when absent.
double field(const std::string &text, const char *name) {
    const std::string key = std::string(name) + "=";
    const size_t at = text.find(key);
    return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// One build's figures in the comparison, per filter.
struct Side {
    double process_ms[kFilters], process_cpu_ms[kFilters], open_ms[kFilters], first_ms[kFilters],
        first_cpu_ms[kFilters], warm_us[kFilters];
};

// The figures of one build (qev program, library directory; "" for this
// build's own), its index files built by it first.
bool measure_side(Size &s, const std::string &qev, const std::string &lib, Side *side) {
    std::string out;
    double wall = 0;
    remove_index_files(s.dir);
    if (!run_program(g_config.probe, {"scale_probe", s.dir, "--wait"}, lib, &out, &wall) ||
        field(out, "complete") != 1) {
        fail("scale_probe --wait on " + s.dir + " failed: " + out);
        return false;
    }
    for (size_t f = 0; f < kFilters; f++) {
        std::vector<double> proc, proc_cpu, open, first, first_cpu;
        std::vector<std::string> count_args = {"qev", "count", s.dir, "--json"};
        std::vector<std::string> probe_args = {"scale_probe", s.dir};
        for (const std::string &a : filter_args(s, f)) count_args.push_back(a), probe_args.push_back(a);
        for (uint64_t r = 0; r < g_config.compare_runs; r++) {
            double cpu = 0;
            if (!run_program(qev, count_args, lib, &out, &wall, &cpu) ||
                std::strtoll(out.c_str() + out.find("\"count\":") + 8, nullptr, 10) != s.expected[f]) {
                fail(std::string("qev count ") + kFilterNames[f] + " (" + qev + ") failed or counted wrong: " + out);
                return false;
            }
            proc.push_back(wall);
            proc_cpu.push_back(cpu);
            if (!run_program(g_config.probe, probe_args, lib, &out, &wall) ||
                field(out, "count") != static_cast<double>(s.expected[f])) {
                fail(std::string("scale_probe ") + kFilterNames[f] + " failed or counted wrong: " + out);
                return false;
            }
            open.push_back(field(out, "open_ms"));
            first.push_back(field(out, "first_ms"));
            first_cpu.push_back(field(out, "first_cpu_ms"));
        }
        std::vector<std::string> warm_args = probe_args;
        warm_args.insert(warm_args.begin() + 2, {"--warm", "31"});
        if (!run_program(g_config.probe, warm_args, lib, &out, &wall) ||
            field(out, "warm_count") != static_cast<double>(s.expected[f])) {
            fail(std::string("scale_probe --warm ") + kFilterNames[f] + " failed or counted wrong: " + out);
            return false;
        }
        side->process_ms[f] = median(proc);
        side->process_cpu_ms[f] = median(proc_cpu);
        side->first_cpu_ms[f] = median(first_cpu);
        side->open_ms[f] = median(open);
        side->first_ms[f] = median(first);
        side->warm_us[f] = field(out, "warm_us");
    }
    return true;
}

void BM_Compare(benchmark::State &state, Size *s) {
    if (g_config.probe.empty() || g_config.qev.empty()) {
        state.SkipWithError("no scale_probe or qev program");
        return;
    }
    if (!ensure_built(*s)) {
        state.SkipWithError("no store");
        return;
    }
    if (s->store != nullptr) qevbench::wait_indexed(s->store);
    s->close();
    Side after{}, before{};
    for (auto _ : state) {
        if (!measure_side(*s, g_config.qev, "", &after) ||
            !measure_side(*s, g_config.before_qev, g_config.before_lib, &before)) {
            state.SkipWithError("a comparison run failed");
            return;
        }
        // The index files of this build again, for what follows.
        std::string out;
        double wall = 0;
        remove_index_files(s->dir);
        if (!run_program(g_config.probe, {"scale_probe", s->dir, "--wait"}, "", &out, &wall)) {
            state.SkipWithError("rebuilding the index files failed");
            return;
        }
    }
    std::printf(
        "\ncomparison at %" PRIu64 " sealed pages (before: %s; medians of %" PRIu64
        " runs): before / after (before/after)\n\n"
        "| filter | `qev count` process (ms) | its CPU time (ms) | qev_open (ms) | first count after qev_open (ms) "
        "| its CPU time (ms) | warm count (µs) |\n|---|---|---|---|---|---|---|\n",
        s->pages, g_config.before_qev.c_str(), g_config.compare_runs);
    auto cell = [](double b, double a, int digits) {
        return num(b, digits) + " / " + num(a, digits) + " (" + num(b / a, 1) + "x)";
    };
    for (size_t f = 0; f < kFilters; f++) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", kFilterNames[f],
                    cell(before.process_ms[f], after.process_ms[f], 1).c_str(),
                    cell(before.process_cpu_ms[f], after.process_cpu_ms[f], 1).c_str(),
                    cell(before.open_ms[f], after.open_ms[f], 2).c_str(),
                    cell(before.first_ms[f], after.first_ms[f], 2).c_str(),
                    cell(before.first_cpu_ms[f], after.first_cpu_ms[f], 2).c_str(),
                    cell(before.warm_us[f], after.warm_us[f], 2).c_str());
        state.counters[std::string(kFilterNames[f]) + "_process_ratio"] = before.process_ms[f] / after.process_ms[f];
    }
    std::printf("\n");
    std::fflush(stdout);
}

void BM_Reopen(benchmark::State &state, Size *s) {
    if (!ensure_built(*s)) {
        state.SkipWithError("no store");
        return;
    }
    for (auto _ : state) {
        s->close();
        const uint64_t base = base_anon_bytes();
        const Clock::time_point t0 = Clock::now();
        if (qev_open(s->dir.c_str(), 0, &s->store) != QEV_OK) {
            s->store = nullptr;
            state.SkipWithError("qev_open failed");
            return;
        }
        const Clock::time_point t1 = Clock::now();
        if (!count(*s, kRare)) {
            state.SkipWithError("wrong count");
            return;
        }
        s->fig.open_ms = 1e3 * seconds(t1 - t0);
        s->fig.first_query_ms = 1e3 * seconds(Clock::now() - t1);
        for (;;) {
            const Clock::time_point q0 = Clock::now();
            if (!count(*s, kRare)) {
                state.SkipWithError("wrong count");
                return;
            }
            const Clock::time_point q1 = Clock::now();
            if (1e6 * seconds(q1 - q0) <= g_config.fast_us) {
                s->fig.index_fast_ms = 1e3 * seconds(q1 - t1);
                break;
            }
            if (seconds(q1 - t1) > 600) {
                state.SkipWithError("no index-fast count within 600 s");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        qevbench::wait_indexed(s->store);
        s->fig.reopened_anon = static_cast<double>(anon_bytes()) - static_cast<double>(base);
    }
    for (size_t f = 0; f < kFilters; f++)
        if (!count(*s, f)) state.SkipWithError("wrong count");
    state.counters["open_ms"] = s->fig.open_ms;
    state.counters["first_query_ms"] = s->fig.first_query_ms;
    state.counters["index_fast_ms"] = s->fig.index_fast_ms;
    state.counters["reopened_anon_MB"] = s->fig.reopened_anon / 1e6;
}

// Reopens the store without its index's files and waits until the index is
// complete again: wall seconds per sealed page and CPU time over wall time.
// threads: the index threads set at once after qev_open (0: the default).
bool rebuild(Size &s, uint64_t threads, double *s_per_page, double *cpu_ratio) {
    s.close();
    remove_index_files(s.dir);
    const double c0 = cpu_seconds();
    const Clock::time_point t0 = Clock::now();
    if (qev_open(s.dir.c_str(), 0, &s.store) != QEV_OK) {
        s.store = nullptr;
        fail("qev_open of " + s.dir + " failed");
        return false;
    }
    if (threads > 0) qev_set_index_threads(s.store, threads);
    qevbench::wait_indexed(s.store);
    const double wall = seconds(Clock::now() - t0);
    *s_per_page = wall / static_cast<double>(std::max<uint64_t>(1, s.sealed()));
    *cpu_ratio = (cpu_seconds() - c0) / wall;
    for (size_t f = 0; f < kFilters; f++)
        if (!count(s, f)) return false;
    return true;
}

void BM_Rebuild(benchmark::State &state, Size *s) {
    if (!ensure_built(*s)) {
        state.SkipWithError("no store");
        return;
    }
    for (auto _ : state) {
        double cpu1 = 0;
        if (!rebuild(*s, 0, &s->fig.rebuild_s_per_page, &s->fig.rebuild_cpu_ratio) ||
            !rebuild(*s, 1, &s->fig.rebuild_one_thread_s_per_page, &cpu1)) {
            state.SkipWithError("the rebuild failed or a count after it was wrong");
            return;
        }
    }
    state.counters["s/page"] = s->fig.rebuild_s_per_page;
    state.counters["cpu/wall"] = s->fig.rebuild_cpu_ratio;
    state.counters["one_thread_s/page"] = s->fig.rebuild_one_thread_s_per_page;
}

void BM_Paced(benchmark::State &state, Size *s) {
    // The bulk store goes first: the disk holds one store of this size at a
    // time.
    s->close();
    std::error_code ec;
    fs::remove_all(s->dir, ec);
    s->built = false;
    const std::string dir = s->dir + "-paced";
    for (auto _ : state) {
        qev_t *store = nullptr;
        Built b;
        const bool ok = build(*s->w, dir, s->pages, g_config.paced_rate, &store, &b);
        if (ok) {
            std::copy(std::begin(b.expected), std::end(b.expected), s->expected);
            s->store = store;
            for (size_t f = 0; f < kFilters; f++)
                if (!count(*s, f)) state.SkipWithError("wrong count");
            s->store = nullptr;
        }
        if (store != nullptr) qev_free(store);
        fs::remove_all(dir, ec);
        if (!ok) {
            state.SkipWithError("building the store failed");
            return;
        }
        s->fig.paced_peak_anon = b.peak_anon;
        s->fig.paced_catch_up_s = b.idle - b.last_insert;
        s->fig.paced_seal_to_file = median(b.seal_to_file);
        s->fig.paced_seal_to_file_max =
            b.seal_to_file.empty() ? NAN : *std::max_element(b.seal_to_file.begin(), b.seal_to_file.end());
        state.counters["logs/s"] = static_cast<double>(b.logs) / b.last_insert;
    }
    state.counters["peak_anon_MB"] = s->fig.paced_peak_anon / 1e6;
    state.counters["catch_up_s"] = s->fig.paced_catch_up_s;
    state.counters["seal_to_file_s"] = s->fig.paced_seal_to_file;
    state.counters["seal_to_file_max_s"] = s->fig.paced_seal_to_file_max;
}

// ---------------------------------------------------------------------------
// The summary: every size's figures and the extrapolation

// Collects the warm counts' times from the run's report.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // With repetitions, the median of them; otherwise the one run.
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.function_name;
            for (auto &s : g_sizes)
                for (size_t f = 0; f < kFilters; f++)
                    if (name == prefix(*s) + "warm/" + kFilterNames[f])
                        s->fig.warm_us[f] = r.GetAdjustedRealTime();  // in the rows' unit, µs
        }
        ConsoleReporter::ReportRuns(runs);
    }
    static std::string prefix(const Size &s) { return "scale/" + std::to_string(s.pages) + "p/"; }
};

// y = a + b x through the points, least squares, at x; NAN with fewer than
// two sizes.  A figure that falls with the size (b < 0: noise, or a cost
// that does not grow) is taken as flat: its mean.
double fit(const std::vector<double> &x, const std::vector<double> &y, double at) {
    std::vector<double> xs, ys;
    for (size_t i = 0; i < x.size(); i++)
        if (std::isfinite(y[i])) {
            xs.push_back(x[i]);
            ys.push_back(y[i]);
        }
    const size_t n = xs.size();
    if (n < 2) return NAN;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; i++) mx += xs[i] / n, my += ys[i] / n;
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; i++) sxy += (xs[i] - mx) * (ys[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
    if (sxx == 0) return NAN;
    return my + std::max(0.0, sxy / sxx) * (at - mx);
}

std::string num(double v, int digits) {
    if (!std::isfinite(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void print_summary() {
    std::vector<Size *> done;
    for (auto &s : g_sizes)
        if (s->bulk.logs > 0) done.push_back(s.get());
    if (done.empty()) return;
    std::vector<double> x;
    for (Size *s : done) x.push_back(static_cast<double>(s->pages));
    const double at = g_config.extrapolate;
    std::printf("\nscale table (sealed pages + an open page of %" PRIu64
                " blocks; extrapolation: least squares in "
                "pages, rates as time per log)\n\n| |",
                g_config.open_blocks);
    for (Size *s : done) std::printf(" %" PRIu64 " pages |", s->pages);
    std::printf(" %s pages (extrapolated) |\n|---|", num(at, 0).c_str());
    for (size_t i = 0; i <= done.size(); i++) std::printf("---|");
    std::printf("\n");
    // How a row is extrapolated: the figure itself, a rate through its time
    // per log, a figure per log through its total; a ratio is not.
    enum Kind { kPlain, kRate, kPerLog, kRatio };
    std::vector<double> logs;
    for (Size *s : done) logs.push_back(static_cast<double>(s->bulk.logs));
    const double logs_at = fit(x, logs, at);
    auto row = [&](const std::string &label, auto get, int digits, Kind kind = kPlain) {
        std::vector<double> y;
        for (Size *s : done) y.push_back(get(*s));
        std::printf("| %s |", label.c_str());
        for (double v : y) std::printf(" %s |", num(v, digits).c_str());
        std::vector<double> t;
        for (size_t i = 0; i < y.size(); i++)
            t.push_back(kind == kRate ? (y[i] > 0 ? 1 / y[i] : NAN) : kind == kPerLog ? y[i] * logs[i] : y[i]);
        double e = fit(x, t, at);
        e = kind == kRate ? 1 / e : kind == kPerLog ? e / logs_at : kind == kRatio ? NAN : e;
        std::printf(" %s |\n", num(e, digits).c_str());
    };
    auto rows5 = [&](const std::string &label, auto get, int digits) {
        std::vector<std::vector<double>> y(done.size());
        for (size_t i = 0; i < done.size(); i++)
            for (size_t f = 0; f < kFilters; f++) y[i].push_back(get(*done[i], f));
        std::printf("| %s |", label.c_str());
        for (auto &v : y) {
            std::string cell;
            for (size_t f = 0; f < kFilters; f++) cell += (f ? " / " : "") + num(v[f], digits);
            std::printf(" %s |", cell.c_str());
        }
        std::string cell;
        for (size_t f = 0; f < kFilters; f++) {
            std::vector<double> yf;
            for (auto &v : y) yf.push_back(v[f]);
            cell += (f ? " / " : "") + num(fit(x, yf, at), digits);
        }
        std::printf(" %s |\n", cell.c_str());
    };
    row(
        "logs (M)", [](const Size &s) { return s.bulk.logs / 1e6; }, 1);
    rows5(
        "`qev count --json` as a whole process, whole range: rare address / top address / Transfer / Transfer + "
        "rare account / 100 addresses (ms)",
        [](const Size &s, size_t f) { return s.fig.process_ms[f]; }, 1);
    rows5(
        "the first of those processes (ms)", [](const Size &s, size_t f) { return s.fig.process_first_ms[f]; }, 1);
    rows5(
        "the query inside that process (its elapsed_ms)",
        [](const Size &s, size_t f) { return s.fig.process_query_ms[f]; }, 2);
    rows5(
        "the same counts warm in a long-lived process (µs)", [](const Size &s, size_t f) { return s.fig.warm_us[f]; },
        2);
    row(
        "qev_open (ms)", [](const Size &s) { return s.fig.open_ms; }, 1);
    row(
        "first rare count, from qev_open's return to its end (ms)", [](const Size &s) { return s.fig.first_query_ms; },
        2);
    row(
        "after qev_open, time until a rare count is index-fast (ms)", [](const Size &s) { return s.fig.index_fast_ms; },
        1);
    row(
        "insert rate inside qev_insert (M logs/s)", [](const Size &s) { return s.bulk.logs / s.bulk.insert_s / 1e6; },
        1, kRate);
    row(
        "bulk insert, first insert to the last one's return (M logs/s; the generator's pace when slower than the "
        "insert)",
        [](const Size &s) { return s.bulk.logs / s.bulk.last_insert / 1e6; }, 1, kRate);
    row(
        "indexer, first insert to everything indexed (M logs/s)",
        [](const Size &s) { return s.bulk.logs / s.bulk.idle / 1e6; }, 2, kRate);
    row(
        "first insert to the last page's file (s)", [](const Size &s) { return s.bulk.last_file; }, 1);
    row(
        "page sealed -> its NN.v.qev file, median (s)", [](const Size &s) { return median(s.bulk.seal_to_file); }, 1);
    row(
        "rebuilding the index files of an existing store (s/page)",
        [](const Size &s) { return s.fig.rebuild_s_per_page; }, 2);
    row(
        "rebuilding with one index thread (s/page)", [](const Size &s) { return s.fig.rebuild_one_thread_s_per_page; },
        2);
    row(
        "rebuilding: one thread's time / the default's",
        [](const Size &s) { return s.fig.rebuild_one_thread_s_per_page / s.fig.rebuild_s_per_page; }, 1, kRatio);
    row(
        "rebuilding: CPU time / wall time", [](const Size &s) { return s.fig.rebuild_cpu_ratio; }, 1, kRatio);
    row(
        "peak anonymous memory during an unthrottled bulk insert (MB)",
        [](const Size &s) { return s.bulk.peak_anon / 1e6; }, 0);
    row(
        "peak anonymous memory during a paced insert (MB)", [](const Size &s) { return s.fig.paced_peak_anon / 1e6; },
        0);
    row(
        "paced insert: last insert to everything indexed (s)", [](const Size &s) { return s.fig.paced_catch_up_s; }, 2);
    row(
        "paced insert: page sealed -> its file, median (s)", [](const Size &s) { return s.fig.paced_seal_to_file; }, 1);
    row(
        "paced insert: page sealed -> its file, max (s)", [](const Size &s) { return s.fig.paced_seal_to_file_max; },
        1);
    row(
        "anonymous memory once everything is indexed, building process (MB)",
        [](const Size &s) { return s.bulk.indexed_anon / 1e6; }, 0);
    row(
        "anonymous memory once everything is indexed, reopened store (MB)",
        [](const Size &s) { return s.fig.reopened_anon / 1e6; }, 0);
    row(
        "disk per log: page files (B)", [](const Size &s) { return s.fig.page_b_per_log; }, 1, kPerLog);
    row(
        "disk per log: index files (B)", [](const Size &s) { return s.fig.index_b_per_log; }, 1, kPerLog);
    std::printf("\npaced rate %" PRIu64 " logs/s; index-fast: a count of at most %.0f us; %" PRIu64
                " qev count runs per filter (median)\n",
                g_config.paced_rate, g_config.fast_us, g_config.process_runs);
}

}  // namespace

int main(int argc, char **argv) {
    parse_config(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    for (uint64_t p : g_config.pages) {
        auto s = std::make_unique<Size>();
        s->pages = p;
        s->dir = g_config.dir + "/scale-" + std::to_string(p);
        s->w = std::make_unique<Workload>(g_config.seed, g_config.logs_per_block);
        Size *sp = s.get();
        const std::string pre = Summary::prefix(*sp);
        benchmark::RegisterBenchmark((pre + "bulk_insert").c_str(), BM_BulkInsert, sp)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
        for (size_t f = 0; f < kFilters; f++)
            benchmark::RegisterBenchmark((pre + "warm/" + kFilterNames[f]).c_str(), BM_Warm, sp, f)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        for (size_t f = 0; f < kFilters; f++)
            benchmark::RegisterBenchmark((pre + "process/" + kFilterNames[f]).c_str(), BM_Process, sp, f)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        if (!g_config.before_qev.empty() && !g_config.before_lib.empty())
            benchmark::RegisterBenchmark((pre + "compare").c_str(), BM_Compare, sp)
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark((pre + "reopen").c_str(), BM_Reopen, sp)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((pre + "rebuild").c_str(), BM_Rebuild, sp)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
        if (g_config.paced_rate > 0)
            benchmark::RegisterBenchmark((pre + "paced_insert").c_str(), BM_Paced, sp)
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
        g_sizes.push_back(std::move(s));
    }
    benchmark::AddCustomContext("scale_pages", std::to_string(g_config.pages.size()));
    benchmark::AddCustomContext("scale_open_blocks", std::to_string(g_config.open_blocks));
    benchmark::AddCustomContext("scale_logs_per_block", num(g_config.logs_per_block, 1));
    benchmark::AddCustomContext("scale_seed", std::to_string(g_config.seed));
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    print_summary();
    std::error_code ec;
    for (auto &s : g_sizes) {
        s->close();
        if (g_config.keep) continue;
        fs::remove_all(s->dir, ec);
        fs::remove_all(s->dir + "-paced", ec);
    }
    if (g_failed) std::fprintf(stderr, "scale_bench: FAILED: a count or a step went wrong (see above)\n");
    return g_failed ? 1 : 0;
}
