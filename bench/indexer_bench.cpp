// The indexer under load: a bulk insert's rate and anonymous memory, and the
// rebuild of an existing store's index files by thread count.
//
// - indexer/bulk_insert   inserts the store (129 blocks a call, as the fetcher
//                         delivers them; generating the logs is not timed),
//                         unthrottled or paced (--qev_rate), then waits until
//                         the index is complete.  Counters: insert rate inside
//                         qev_insert per blocks page (Mlogs_s_page_N) and
//                         overall, the peak of the process's anonymous memory
//                         during the insert and until the index is complete,
//                         and what is left once it is (MB), and the time from
//                         the insert's end to the index's completion.
// - indexer/rebuild/threads:N   removes the index files, opens the store with
//                         N index threads and waits for every sealed page's
//                         file: seconds per sealed page.
//
// Anonymous memory is the process's RssAnon (/proc/self/status), sampled
// every 2 ms; before_MB is the program's own before the store is opened;
// peak_dirty_MB the machine's most dirty page cache (/proc/meminfo) then.
//
// Flags (before the Google Benchmark ones), or the environment:
//   --qev_blocks=N          QEV_BENCH_BLOCKS          blocks inserted (2000)
//   --qev_logs_per_block=N  QEV_BENCH_LOGS_PER_BLOCK  mean logs of a block (260)
//   --qev_seed=N            QEV_BENCH_SEED            workload seed (1)
//   --qev_dir=DIR           QEV_BENCH_DIR             scratch directory (/tmp/qev-bench)
//   --qev_rate=N            QEV_BENCH_RATE            logs per second of a paced insert (0: unthrottled)
//   --qev_threads=A,B,...   QEV_BENCH_INDEX_THREADS   thread counts of the rebuilds (1,2,4,8)
//   --qev_insert_threads=N  QEV_BENCH_INSERT_THREADS  index threads during the bulk insert (0: default)
// The store's directory is removed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logsvandrel.h"
#include "workload.hpp"

namespace {

using Clock = std::chrono::steady_clock;

qevbench::StoreOptions g_store{2000};
uint64_t g_rate = 0;
uint64_t g_insert_threads = 0;  // index threads during the bulk insert (0: the default)
std::vector<unsigned> g_threads = {1, 2, 4, 8};

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "indexer_bench: %s\n", what.c_str());
    std::exit(1);
}

// A "Name:  N kB" figure of a /proc file, in bytes.
uint64_t proc_kb(const char *path, const char *name) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t kb = 0;
    const size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, name, n) == 0) kb = std::strtoull(line + n, nullptr, 10);
    std::fclose(f);
    return kb * 1024;
}
uint64_t anon_bytes() { return proc_kb("/proc/self/status", "RssAnon:"); }

void raise_to(std::atomic<uint64_t> &peak, uint64_t v) {
    uint64_t p = peak.load();
    while (v > p && !peak.compare_exchange_weak(p, v)) {}
}

// The peak of anonymous memory since the last reset, sampled on a thread,
// and the machine's most dirty page cache (inserts slow down when the
// kernel holds writers back for writeback).
class AnonPeak {
public:
    AnonPeak()
        : t_([this] {
              while (!stop_.load()) {
                  raise_to(peak_, anon_bytes());
                  raise_to(dirty_, proc_kb("/proc/meminfo", "Dirty:"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~AnonPeak() {
        stop_.store(true);
        t_.join();
    }
    uint64_t take() { return peak_.exchange(anon_bytes()); }
    uint64_t dirty() const { return dirty_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> peak_{0}, dirty_{0};
    std::thread t_;
};

constexpr double kMB = 1e6;

// Waits until every sealed page has its file and every published log is in
// runs: the public wait, with no time limit.
void wait_index(qev_t *store) {
    if (qev_index_wait(store, -1, nullptr) != QEV_OK) die("qev_index_wait failed");
}

void bm_bulk_insert(benchmark::State &st) {
    const qevbench::Workload w(g_store.seed, static_cast<double>(g_store.logs_per_block));
    for (auto _ : st) {
        const uint64_t base = anon_bytes();
        AnonPeak peak;
        qev_t *store = qevbench::open_new_store(g_store.dir);
        if (store == nullptr) die("cannot open a store in " + g_store.dir);
        if (g_insert_threads > 0) qev_set_index_threads(store, g_insert_threads);
        std::vector<qevbench::Log> block;
        std::vector<qev_log_t> batch;
        std::vector<double> page_secs, page_logs;
        double inside = 0;
        uint64_t logs = 0;
        peak.take();
        const auto t0 = Clock::now();
        for (uint64_t b = 0; b < g_store.blocks; b += 129) {
            batch.clear();
            for (uint64_t k = b; k < std::min(g_store.blocks, b + 129); k++) {
                w.block_logs(k, &block);
                for (const qevbench::Log &l : block) w.to_qev(k, l, &batch.emplace_back());
            }
            const uint64_t page = b / QEV_BLOCKS_PER_PAGE;
            if (page_secs.size() <= page) page_secs.resize(page + 1), page_logs.resize(page + 1);
            const auto a = Clock::now();
            if (qev_insert(store, batch.size(), batch.data()) != QEV_OK) die("insert failed");
            const double s = std::chrono::duration<double>(Clock::now() - a).count();
            inside += s;
            page_secs[page] += s;
            page_logs[page] += static_cast<double>(batch.size());
            logs += batch.size();
            if (g_rate > 0) {
                const auto due = t0 + std::chrono::duration<double>(static_cast<double>(logs) / g_rate);
                std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
            }
        }
        const auto t1 = Clock::now();
        const uint64_t insert_peak = peak.take();
        wait_index(store);
        const auto t2 = Clock::now();
        const uint64_t index_peak = std::max(insert_peak, peak.take());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // one grace period and a pass
        const uint64_t after = anon_bytes();
        st.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        st.counters["logs"] = static_cast<double>(logs);
        st.counters["Mlogs_s"] = static_cast<double>(logs) / inside / 1e6;
        for (size_t p = 0; p < page_secs.size(); p++)
            if (page_secs[p] > 0) st.counters["Mlogs_s_page_" + std::to_string(p)] = page_logs[p] / page_secs[p] / 1e6;
        st.counters["peak_insert_MB"] = static_cast<double>(insert_peak) / kMB;
        st.counters["peak_index_MB"] = static_cast<double>(index_peak) / kMB;
        st.counters["after_MB"] = static_cast<double>(after) / kMB;
        st.counters["before_MB"] = static_cast<double>(base) / kMB;
        st.counters["peak_dirty_MB"] = static_cast<double>(peak.dirty()) / kMB;
        st.counters["index_after_insert_s"] = std::chrono::duration<double>(t2 - t1).count();
        qev_free(store);
    }
}

void bm_rebuild(benchmark::State &st, unsigned threads) {
    for (auto _ : st) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(g_store.dir, ec))
            if (e.path().string().ends_with(".v.qev")) std::filesystem::remove(e.path(), ec);
        const auto t0 = Clock::now();
        qev_t *store = nullptr;
        if (qev_open(g_store.dir.c_str(), 0, &store) != QEV_OK) die("cannot reopen the store");
        if (qev_set_index_threads(store, threads) != QEV_OK) die("qev_set_index_threads failed");
        wait_index(store);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        qev_index_state_t is{};
        qev_index_state(store, &is);
        qev_free(store);
        st.SetIterationTime(s);
        st.counters["pages"] = static_cast<double>(is.pages_with_files);
        st.counters["s_per_page"] = is.pages_with_files > 0 ? s / static_cast<double>(is.pages_with_files) : 0;
    }
}

}  // namespace

int main(int argc, char **argv) {
    qevbench::parse_store_options(&argc, argv, &g_store);
    qevbench::parse_options(
        &argc, argv,
        {{"rate", "QEV_BENCH_RATE", [](const char *v) { g_rate = qevbench::to_u64(v); }},
         {"insert_threads", "QEV_BENCH_INSERT_THREADS", [](const char *v) { g_insert_threads = qevbench::to_u64(v); }},
         {"threads", "QEV_BENCH_INDEX_THREADS", [](const char *v) {
              g_threads.clear();
              for (const char *p = v; *p != 0;) {
                  g_threads.push_back(static_cast<unsigned>(std::strtoul(p, nullptr, 10)));
                  p = std::strchr(p, ',');
                  if (p == nullptr) break;
                  p++;
              }
          }}});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qev_set_log(nullptr, nullptr, QEV_LOG_ERR);  // the lag lines are INFO
    benchmark::RegisterBenchmark("indexer/bulk_insert", bm_bulk_insert)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    for (unsigned t : g_threads)
        benchmark::RegisterBenchmark(("indexer/rebuild/threads:" + std::to_string(t)).c_str(), bm_rebuild, t)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_store.dir, ec);
    return 0;
}
