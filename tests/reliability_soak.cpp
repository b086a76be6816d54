// A long soak of one store: the fetcher syncs a synthetic chain from a node
// that fails now and then, the chain's height rises over time like a live
// chain's, query threads count all the while and check every answer they
// can against the chain, and the store is closed and reopened periodically.
// Memory (anonymous RSS) and descriptor counts are sampled throughout; at
// the end the store must hold the chain exactly and the samples must be
// flat.  Not part of the test suites: scripts/soak.sh runs it.
//
//   reliability_soak [--seconds N] [--threads N] [--restart-every S]
//                    [--height H] [--fault-rate P] [--dir D]
//
// Exit status 0 when everything held, 1 otherwise.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability_node.hpp"
#include "reliability_util.hpp"
#include "upstream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long seconds = 3600;
    int threads = 8;
    long restart_every = 120;
    uint64_t height = 3000000;
    double fault_rate = 0.003;
    std::string dir;
};

long status_kib(const char *key) {
    std::string t = rel::read_text("/proc/self/status");
    size_t at = t.find(key);
    return at == std::string::npos ? -1 : std::strtol(t.c_str() + at + std::strlen(key), nullptr, 10);
}

// Open descriptors other than sockets (the node's and the fetcher's
// connections come and go with the faults).
int file_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
                continue;
            n++;
        }
        closedir(d);
    }
    return n - 1;  // the directory being read
}

// Descriptors the store holds for its pages: one per blocks page, two per
// data page.
int page_fds(uint64_t blocks, uint64_t logs) {
    uint64_t nb = std::max<uint64_t>(1, (blocks + QEV_BLOCKS_PER_PAGE - 1) / QEV_BLOCKS_PER_PAGE);
    uint64_t nd = std::max<uint64_t>(1, (logs + QEV_LOGS_PER_PAGE - 1) / QEV_LOGS_PER_PAGE);
    return static_cast<int>(nb + 2 * nd);
}

struct Sample {
    long t;
    uint64_t blocks, logs, queries;
    long rss_anon, rss_file;
    int fds;  // descriptors that are neither sockets nor page files
};

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--seconds")
            o.seconds = std::atol(v.c_str());
        else if (k == "--threads")
            o.threads = std::atoi(v.c_str());
        else if (k == "--restart-every")
            o.restart_every = std::atol(v.c_str());
        else if (k == "--height")
            o.height = std::strtoull(v.c_str(), nullptr, 10);
        else if (k == "--fault-rate")
            o.fault_rate = std::atof(v.c_str());
        else if (k == "--dir")
            o.dir = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    rel::ScratchDir scratch("qevsoak");
    if (o.dir.empty()) o.dir = scratch.sub("store");

    rel::Chain chain;
    chain.seed = 77;
    chain.height = o.height;
    chain.empty_pct = 60;
    chain.max_logs = 6;
    const rel::ChainIndex index(chain);
    rel::FaultNode node(chain, 7);
    if (!node.ok()) return 1;
    std::vector<rel::Fault> kinds;
    for (int k = 0; k < static_cast<int>(rel::Fault::kCount); k++)
        if (static_cast<rel::Fault>(k) != rel::Fault::kStall && static_cast<rel::Fault>(k) != rel::Fault::kStallMidBody)
            kinds.push_back(static_cast<rel::Fault>(k));  // stalls would hold a cycle for 30 s each
    node.set_faults(o.fault_rate, kinds);
    // Bodies are bounded at 16 MiB here, so that an oversize answer costs
    // 20 MiB rather than the library's default bound of 512 MiB.
    qev::upstream_set_limits({15, 30, 16u << 20});
    node.set_oversize(20u << 20);

    // The host's view: the store handle, swapped on restarts under a lock
    // that queries hold shared.
    std::shared_mutex mu;
    qev_t *store = nullptr;
    if (qev_open(o.dir.c_str(), 0, &store) != QEV_OK) return 1;
    const auto start = Clock::now();
    auto visible_height = [&] {
        // The chain grows: a quarter of it at once, the rest spread over the
        // first half of the run, then it stays put so the sync can finish.
        double f = std::min(1.0, 0.25 + 0.75 * std::chrono::duration<double>(Clock::now() - start).count() /
                                            std::max(1.0, o.seconds / 2.0));
        return static_cast<uint64_t>(f * static_cast<double>(chain.height));
    };
    qev_update_height(store, visible_height());
    qev_set_upstream(store, node.url().c_str());

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> queries{0}, mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < o.threads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937_64 rng(1000 + t);
            while (!stop.load()) {
                std::shared_lock<std::shared_mutex> lock(mu);
                uint64_t b = rel::blocks_of(store);
                if (b < 2) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // A range below the loaded blocks_count is final: its answer
                // is checked against the chain.
                uint64_t from = rng() % b, span = 1 + rng() % 3000;
                uint64_t to = std::min(b - 1, from + span);
                std::vector<rel::Filter> fs = rel::sample_filters(from, to);
                const rel::Filter &f = fs[rng() % fs.size()];
                int64_t got = rel::store_count(store, f);
                lock.unlock();
                if (got != rel::brute_count(chain, f)) {
                    mismatches.fetch_add(1);
                    std::fprintf(stderr, "MISMATCH %s: store %lld, chain %lld\n", f.name().c_str(),
                                 static_cast<long long>(got), static_cast<long long>(rel::brute_count(chain, f)));
                }
                queries.fetch_add(1);
            }
        });
    }

    std::vector<Sample> samples;
    long next_sample = 0, next_restart = o.restart_every, restarts = 0;
    bool ok = true;
    while (true) {
        long t = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        {
            std::shared_lock<std::shared_mutex> lock(mu);
            qev_update_height(store, visible_height());
        }
        if (t >= next_sample) {
            std::shared_lock<std::shared_mutex> lock(mu);
            uint64_t b = rel::blocks_of(store), l = rel::logs_of(store);
            Sample s{
                t, b, l, queries.load(), status_kib("RssAnon:"), status_kib("RssFile:"), file_fds() - page_fds(b, l)};
            samples.push_back(s);
            std::printf(
                "t=%lds blocks=%llu logs=%llu queries=%llu mismatches=%llu rss_anon_kib=%ld rss_file_kib=%ld "
                "fds=%d restarts=%ld faults=%llu\n",
                t, static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.logs),
                static_cast<unsigned long long>(s.queries), static_cast<unsigned long long>(mismatches.load()),
                s.rss_anon, s.rss_file, s.fds, restarts, static_cast<unsigned long long>(node.injected_total()));
            std::fflush(stdout);
            next_sample = t + std::max<long>(10, o.seconds / 60);
        }
        if (t >= o.seconds) break;
        if (o.restart_every > 0 && t >= next_restart) {
            std::unique_lock<std::shared_mutex> lock(mu);
            qev_free(store);
            store = nullptr;
            if (qev_open(o.dir.c_str(), 0, &store) != QEV_OK) {
                std::fprintf(stderr, "reopen failed\n");
                ok = false;
                break;
            }
            qev_update_height(store, visible_height());
            qev_set_upstream(store, node.url().c_str());
            restarts++;
            next_restart = t + o.restart_every;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The end: no more faults, let the sync finish, then check everything.
    node.stop_faults();
    {
        std::shared_lock<std::shared_mutex> lock(mu);
        if (store != nullptr) {
            qev_update_height(store, chain.height);
            if (!rel::wait_for([&] { return rel::blocks_of(store) == chain.blocks_count(); },
                               std::chrono::minutes(30))) {
                std::fprintf(stderr, "sync did not complete: %llu of %llu blocks\n",
                             static_cast<unsigned long long>(rel::blocks_of(store)),
                             static_cast<unsigned long long>(chain.blocks_count()));
                ok = false;
            }
        }
    }
    stop.store(true);
    for (auto &w : workers) w.join();
    if (store == nullptr) return 1;
    uint64_t wrong = 0;
    for (uint64_t b = 0; b <= chain.height; b++)
        if (rel::store_block_logs(store, b) != static_cast<int64_t>(chain.logs_in(b))) wrong++;
    int64_t filtered_wrong = 0;
    for (const rel::Filter &f : rel::sample_filters(0, chain.height))
        filtered_wrong += rel::store_count(store, f) != rel::brute_count(chain, f);
    std::printf(
        "final: blocks=%llu logs=%llu (chain %llu, %llu); blocks with wrong counts=%llu; filters wrong=%lld; "
        "queries=%llu mismatches=%llu; restarts=%ld; faults injected=%llu (%s)\n",
        static_cast<unsigned long long>(rel::blocks_of(store)), static_cast<unsigned long long>(rel::logs_of(store)),
        static_cast<unsigned long long>(chain.blocks_count()), static_cast<unsigned long long>(index.total()),
        static_cast<unsigned long long>(wrong), static_cast<long long>(filtered_wrong),
        static_cast<unsigned long long>(queries.load()), static_cast<unsigned long long>(mismatches.load()), restarts,
        static_cast<unsigned long long>(node.injected_total()), node.fault_summary().c_str());
    qev_free(store);
    uint64_t mb = 0, ml = 0;
    ok = ok && wrong == 0 && filtered_wrong == 0 && mismatches.load() == 0 && rel::manifest_counters(o.dir, &mb, &ml) &&
         mb == chain.blocks_count() && ml == index.total();

    // Flatness: after the first tenth of the run (warm-up: caches, arrays
    // reaching their size), anonymous memory may not keep growing and the
    // descriptors other than sockets and page files may not change.
    if (samples.size() >= 4) {
        const Sample &a = samples[samples.size() / 10 + 1], &z = samples.back();
        long grow = z.rss_anon - a.rss_anon;
        std::printf("flatness: rss_anon %ld -> %ld KiB (%+ld), fds %d -> %d\n", a.rss_anon, z.rss_anon, grow, a.fds,
                    z.fds);
        if (grow > 16384 + a.rss_anon / 5 || z.fds != a.fds) {
            std::printf("NOT FLAT\n");
            ok = false;
        }
    }
    std::printf(ok ? "soak ok\n" : "soak FAILED\n");
    return ok ? 0 : 1;
}
