// From qev_open to the first count: what a new process pays before its
// counts come from the value index.
//
// The program builds one store from the workload (workload.hpp): --qev_blocks
// blocks (default 110,256: one sealed blocks page, about 26 million logs, and
// 10,000 blocks of the open page after it, whose runs are in run files), and
// waits until the index has every file.  Then, the store closed and the page
// cache warm:
//
// - open/first_count/<filter>: qev_open, the filter's count over the whole
//   store at once, qev_free; the time of the open and the count (manual
//   time), open_ms (qev_open alone) and count_ms (the count alone, from
//   qev_open's return);
// - open/first_scan/<filter>: the same with the index off for the count,
//   which is what a count made at once cost while the index files were
//   loaded in the background;
// - open/first_count_reader/<filter>: open/first_count with qev_open_reader
//   in place of qev_open (what `qev count` does), for the ratio of the two
//   in one run.
//
// Before them it prints the anonymous memory (RssAnon) the store holds once
// a second opening has loaded everything, and what the index files add to
// qev_open: the median of
// 9 openings (qev_open alone) with the files in place and with them moved
// aside (the index then has nothing to load; each opening is freed at once,
// which stops the builds it begins); and a reader's own runs: the run files
// moved aside, a reader opened, one count, and its index waited for, with
// the peak and final anonymous memory of the reader meanwhile (sampled
// every 5 ms) and the logs its runs cover.
//
// Every count is compared with the brute force taken while the logs were
// generated; a difference fails the run (exit status 1).
//
// Flags (before the Google Benchmark ones), or the environment:
//   --qev_blocks=N, --qev_logs_per_block=N, --qev_seed=N, --qev_dir=DIR (as
//   the other programs; the store is made in DIR/open and removed at the end)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "store_indexes.hpp"
#include "workload.hpp"

namespace {

using Clock = std::chrono::steady_clock;

qevbench::StoreOptions g_opts{110256};
std::string g_dir;
const qevbench::Workload *g_work = nullptr;
std::vector<std::pair<qevbench::QueryCase, int64_t>> g_cases;  // with the brute-force count
bool g_wrong = false;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// RssAnon of /proc/self/status in MB (0 when unreadable).
double anon_mb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "RssAnon:", 8) == 0) kb = std::strtoull(line + 8, nullptr, 10);
    std::fclose(f);
    return static_cast<double>(kb) / 1024.0;
}

// Builds the store and the brute-force counts.
bool build() {
    qev_t *store = qevbench::open_new_store(g_dir);
    if (store == nullptr) return false;
    for (const char *name : {"rare_address", "popular_address", "transfer_to_rare", "transfer_events"})
        g_cases.emplace_back(qevbench::query_named(name), 0);
    std::vector<qevbench::QueryMatcher> match;
    for (const auto &c : g_cases) match.emplace_back(c.first);
    std::vector<qevbench::Log> logs;
    std::vector<qev_log_t> batch;
    for (uint64_t b = 0; b < g_opts.blocks; b++) {
        g_work->block_logs(b, &logs);
        for (const qevbench::Log &l : logs) {
            batch.emplace_back();
            g_work->to_qev(b, l, &batch.back());
            for (size_t i = 0; i < match.size(); i++) g_cases[i].second += match[i](l);
        }
        if ((b + 1) % 129 == 0 || b + 1 == g_opts.blocks) {
            if (qev_insert(store, batch.size(), batch.data()) != QEV_OK) return false;
            batch.clear();
        }
    }
    qevbench::wait_indexed(store);
    qev_free(store);
    // A second opening finds every file in place and builds nothing more.
    malloc_trim(0);
    const double anon_before = anon_mb();
    if (qev_open(g_dir.c_str(), 0, &store) != QEV_OK) return false;
    qevbench::wait_indexed(store);
    std::fprintf(stderr, "anonymous memory of the second opening once indexed: %.1f MB\n", anon_mb() - anon_before);
    const qevbench::IndexFigures f = qevbench::index_figures(store);
    uint64_t logs_count = 0;
    qev_logs_count(store, &logs_count);
    std::fprintf(stderr, "store: %llu blocks, %llu logs; %llu page files, %llu runs over %llu logs\n",
                 static_cast<unsigned long long>(g_opts.blocks), static_cast<unsigned long long>(logs_count),
                 static_cast<unsigned long long>(f.files), static_cast<unsigned long long>(f.runs),
                 static_cast<unsigned long long>(f.run_logs));
    qev_free(store);
    return true;
}

// Moves the index files whose names end in one of `tails` to DIR/open-aside
// and back.
struct Aside {
    std::vector<std::string> moved;
    std::string aside = g_opts.dir + "/open-aside";
    explicit Aside(std::initializer_list<const char *> tails) {
        std::error_code ec;
        std::filesystem::create_directories(aside, ec);
        for (const auto &e : std::filesystem::directory_iterator(g_dir)) {
            const std::string n = e.path().filename().string();
            for (const char *t : tails)
                if (n.size() > 6 && n.compare(n.size() - 6, 6, t) == 0) moved.push_back(n);
        }
        for (const std::string &n : moved) std::filesystem::rename(g_dir + "/" + n, aside + "/" + n, ec);
    }
    ~Aside() {
        std::error_code ec;
        for (const std::string &n : moved) std::filesystem::rename(aside + "/" + n, g_dir + "/" + n, ec);
        std::filesystem::remove_all(aside, ec);
    }
};

// The median time of qev_open over 9 openings.
double open_median_ms() {
    std::vector<double> t;
    for (int i = 0; i < 9; i++) {
        const Clock::time_point t0 = Clock::now();
        qev_t *store = nullptr;
        if (qev_open(g_dir.c_str(), 0, &store) != QEV_OK) return -1;
        t.push_back(ms(Clock::now() - t0));
        qev_free(store);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// qev_open with the index files in place and moved aside.
bool open_cost() {
    const double with = open_median_ms();
    double without = 0;
    size_t moved = 0;
    {
        const Aside files({".v.qev", ".r.qev"});
        moved = files.moved.size();
        without = open_median_ms();
    }
    std::fprintf(stderr, "qev_open, median of 9: %.3f ms with the %zu index files, %.3f ms without them\n", with, moved,
                 without);
    return with >= 0 && without >= 0;
}

// A reader's own runs over the logs no run file covers.
bool reader_runs() {
    const Aside runs({".r.qev"});
    malloc_trim(0);
    const double before = anon_mb();
    qev_t *store = nullptr;
    if (qev_open_reader(g_dir.c_str(), 0, &store) != QEV_OK) return false;
    const qevbench::QueryRecord rec(*g_work, g_cases[0].first);
    int64_t total = 0;
    rec.get()->from_block = 0;
    rec.get()->to_block = UINT64_MAX;
    rec.get()->limit = 0;
    qev_query(store, rec.get(), &total);
    double peak = 0;
    qev_index_state_t st{};
    const Clock::time_point t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(120)) {
        qev_index_wait(store, 5, &st);
        peak = std::max(peak, anon_mb() - before);
        if (st.complete || st.run_logs >= (uint64_t{1} << 20)) break;
    }
    const double built = anon_mb() - before;
    std::fprintf(stderr,
                 "a reader's own runs (%zu run files aside): %llu logs in runs, %llu not indexed, %.1f s; anonymous "
                 "memory %.1f MB at the peak, %.1f MB once built\n",
                 runs.moved.size(), static_cast<unsigned long long>(st.run_logs),
                 static_cast<unsigned long long>(st.unindexed_logs),
                 std::chrono::duration<double>(Clock::now() - t0).count(), peak, built);
    qev_free(store);
    return true;
}

void bm_first(benchmark::State &st, size_t k, bool index, bool reader) {
    const qevbench::QueryRecord rec(*g_work, g_cases[k].first);
    if (rec.get() == nullptr) {
        st.SkipWithError("qev_query_alloc failed");
        return;
    }
    rec.get()->from_block = 0;
    rec.get()->to_block = UINT64_MAX;
    rec.get()->limit = 0;
    double open_ms = 0, count_ms = 0;
    for (auto _ : st) {
        const Clock::time_point t0 = Clock::now();
        qev_t *store = nullptr;
        if ((reader ? qev_open_reader(g_dir.c_str(), 0, &store) : qev_open(g_dir.c_str(), 0, &store)) != QEV_OK) {
            st.SkipWithError("opening failed");
            return;
        }
        const Clock::time_point t1 = Clock::now();
        if (!index) qevbench::set_indexes(store, false);
        int64_t total = -1;
        const qev_status_t rc = qev_query(store, rec.get(), &total);
        const Clock::time_point t2 = Clock::now();
        qev_free(store);
        if (rc != QEV_OK || total != g_cases[k].second) {
            std::fprintf(stderr, "%s: %lld, the brute force %lld\n", g_cases[k].first.name.c_str(),
                         static_cast<long long>(total), static_cast<long long>(g_cases[k].second));
            g_wrong = true;
        }
        open_ms += ms(t1 - t0);
        count_ms += ms(t2 - t1);
        st.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["open_ms"] = open_ms / n;
    st.counters["count_ms"] = count_ms / n;
}

}  // namespace

int main(int argc, char **argv) {
    qevbench::parse_store_options(&argc, argv, &g_opts);
    g_dir = g_opts.dir + "/open";
    const qevbench::Workload work(g_opts.seed, static_cast<double>(g_opts.logs_per_block));
    g_work = &work;
    if (!build() || !open_cost() || !reader_runs()) {
        std::fprintf(stderr, "open_bench: cannot build or open the store in %s\n", g_dir.c_str());
        return 1;
    }
    for (size_t k = 0; k < g_cases.size(); k++) {
        benchmark::RegisterBenchmark(("open/first_count/" + g_cases[k].first.name).c_str(), bm_first, k, true, false)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("open/first_count_reader/" + g_cases[k].first.name).c_str(), bm_first, k, true,
                                     true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("open/first_scan/" + g_cases[k].first.name).c_str(), bm_first, k, false, false)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return g_wrong ? 1 : 0;
}
