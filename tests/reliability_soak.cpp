// A long soak of one store: the fetcher syncs a synthetic chain from a node
// that fails now and then, the chain's height rises over time like a live
// chain's, query threads count all the while and check every answer they
// can against the chain, and the store is closed and reopened periodically.
// Live heap, RSS and descriptor counts are sampled throughout; at the end
// the store must hold the chain exactly, and the live heap after each
// reopening and the descriptor count must be flat.  Not part of the test
// suites: scripts/soak.sh runs it.
//
//   reliability_soak [--seconds N] [--threads N] [--restart-every S]
//                    [--height H] [--fault-rate P] [--dir D]
//
// Exit status 0 when everything held, 1 otherwise.
#include <dirent.h>
#include <malloc.h>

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

#include "fetcher.hpp"
#include "http_node.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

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

// Bytes the allocator has handed out and not had back (arena chunks and
// large blocks): live memory, whatever the allocator keeps cached.  (Freed
// large blocks can stay resident after their free, so RSS alone would
// count them.)
long heap_kib() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) >> 10);
}

long status_kib(const char *key) {
    std::string t = qevtest::read_file("/proc/self/status");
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

int other_fds(qev_t *store) { return file_fds() - page_fds(qevtest::blocks_of(store), qevtest::logs_of(store)); }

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
    qevtest::TempDir scratch;
    if (o.dir.empty()) o.dir = scratch.sub("store");

    qevtest::ShapedChain chain;
    chain.seed = 77;
    chain.height = o.height;
    chain.empty_pct = 60;
    chain.max_logs = 6;
    const qevtest::ChainIndex index(chain);
    qevtest::HttpNode node([&chain](const qevtest::RpcRequest &r) { return chain.reply(r); });
    if (!node.ok()) return 1;
    node.keep_requests(false);  // a long run sends very many
    std::vector<qevtest::HttpNode::Fault> kinds;
    for (int k = 0; k < static_cast<int>(qevtest::HttpNode::Fault::kCount); k++)
        if (static_cast<qevtest::HttpNode::Fault>(k) != qevtest::HttpNode::Fault::kStall &&
            static_cast<qevtest::HttpNode::Fault>(k) != qevtest::HttpNode::Fault::kStallMidBody)
            kinds.push_back(static_cast<qevtest::HttpNode::Fault>(k));  // stalls would hold a cycle for 30 s each
    node.set_faults(o.fault_rate, kinds, 7);
    // Bodies are bounded at 1 MiB here (normal answers are far smaller), so
    // that an oversize answer costs 2 MiB rather than the library's default
    // bound of 512 MiB.
    qev::upstream_set_limits({15, 30, 1u << 20});
    node.set_oversize(2u << 20);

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
                uint64_t b = qevtest::blocks_of(store);
                if (b < 2) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // A range below the loaded blocks_count is final: its answer
                // is checked against the chain.
                uint64_t from = rng() % b, span = 1 + rng() % 3000;
                uint64_t to = std::min(b - 1, from + span);
                std::vector<qevtest::LogFilter> fs = qevtest::sample_filters(from, to);
                const qevtest::LogFilter &f = fs[rng() % fs.size()];
                int64_t got = qevtest::store_count(store, f);
                lock.unlock();
                int64_t want = qevtest::brute_count(chain, f);
                if (got != want) {
                    mismatches.fetch_add(1);
                    std::fprintf(stderr, "MISMATCH %s: store %lld, chain %lld\n", f.name.c_str(),
                                 static_cast<long long>(got), static_cast<long long>(want));
                }
                queries.fetch_add(1);
            }
        });
    }

    std::vector<long> reopened;  // live heap right after each reopening
    int first_fds = -1, last_fds = -1;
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
            last_fds = other_fds(store);
            if (first_fds < 0) first_fds = last_fds;
            std::printf(
                "t=%lds blocks=%llu logs=%llu queries=%llu mismatches=%llu heap_kib=%ld rss_anon_kib=%ld "
                "rss_file_kib=%ld fds=%d restarts=%ld faults=%llu\n",
                t, static_cast<unsigned long long>(qevtest::blocks_of(store)),
                static_cast<unsigned long long>(qevtest::logs_of(store)),
                static_cast<unsigned long long>(queries.load()), static_cast<unsigned long long>(mismatches.load()),
                heap_kib(), status_kib("RssAnon:"), status_kib("RssFile:"), last_fds, restarts,
                static_cast<unsigned long long>(node.injected_total()));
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
            // A fresh store holds no response buffers yet: what is live now
            // must be the same at every reopening.
            reopened.push_back(heap_kib());
            restarts++;
            std::printf("reopened %ld: heap_kib=%ld fds=%d\n", restarts, reopened.back(), other_fds(store));
            qev_update_height(store, visible_height());
            qev_set_upstream(store, node.url().c_str());
            next_restart = t + o.restart_every;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The end: no more faults, let the sync finish, then check everything.
    node.stop_faults();
    if (store != nullptr) {
        std::shared_lock<std::shared_mutex> lock(mu);
        qev_update_height(store, chain.height);
        if (!qevtest::wait_until([&] { return qevtest::blocks_of(store) == chain.blocks_count(); },
                                 std::chrono::minutes(30))) {
            std::fprintf(stderr, "sync did not complete: %llu of %llu blocks\n",
                         static_cast<unsigned long long>(qevtest::blocks_of(store)),
                         static_cast<unsigned long long>(chain.blocks_count()));
            ok = false;
        }
    }
    stop.store(true);
    for (auto &w : workers) w.join();
    if (store == nullptr) return 1;
    uint64_t wrong = 0;
    for (uint64_t b = 0; b <= chain.height; b++)
        if (qevtest::store_block_logs(store, b) != static_cast<int64_t>(chain.logs_in(b))) wrong++;
    int64_t filtered_wrong = 0;
    for (const qevtest::LogFilter &f : qevtest::sample_filters(0, chain.height))
        filtered_wrong += qevtest::store_count(store, f) != qevtest::brute_count(chain, f);
    std::printf(
        "final: blocks=%llu logs=%llu (chain %llu, %llu); blocks with wrong counts=%llu; filters wrong=%lld; "
        "queries=%llu mismatches=%llu; restarts=%ld; faults injected=%llu (%s)\n",
        static_cast<unsigned long long>(qevtest::blocks_of(store)),
        static_cast<unsigned long long>(qevtest::logs_of(store)), static_cast<unsigned long long>(chain.blocks_count()),
        static_cast<unsigned long long>(index.total()), static_cast<unsigned long long>(wrong),
        static_cast<long long>(filtered_wrong), static_cast<unsigned long long>(queries.load()),
        static_cast<unsigned long long>(mismatches.load()), restarts,
        static_cast<unsigned long long>(node.injected_total()), node.fault_summary().c_str());
    qev_free(store);
    uint64_t mb = 0, ml = 0;
    ok = ok && wrong == 0 && filtered_wrong == 0 && mismatches.load() == 0 &&
         qevtest::manifest_counters(o.dir, &mb, &ml) && mb == chain.blocks_count() && ml == index.total();

    // Flatness.  The live heap right after each reopening may not grow from
    // the second reopening on (the first follows warm-up); descriptors other
    // than sockets and page files may not change.  Within a store's life its
    // response buffers only grow (up to 32 times the body bound), so the
    // periodic samples are reported, not judged.
    if (reopened.size() >= 3) {
        long first = reopened[1], last = reopened.back();
        std::printf("flatness: live heap after reopening %ld -> %ld KiB (%+ld) over %zu reopenings\n", first, last,
                    last - first, reopened.size() - 1);
        if (last - first > 4096 + first / 10) {
            std::printf("NOT FLAT: heap\n");
            ok = false;
        }
    }
    std::printf("flatness: descriptors besides sockets and pages %d -> %d\n", first_fds, last_fds);
    if (first_fds != last_fds) {
        std::printf("NOT FLAT: descriptors\n");
        ok = false;
    }
    std::printf(ok ? "soak ok\n" : "soak FAILED\n");
    return ok ? 0 : 1;
}
