// The planner's choice for filters on two positions: enumerating the logs of
// the less popular one and checking the other against its column, against
// scanning both columns, as the popularity of the enumerated value falls
// (Transfer events of addresses of falling rank).  The store's threshold
// (kEnumerateCost in src/store.hpp) sits where the two cost the same.
//
//   enumerate/rank:R   every span enumerated
//   scan/rank:R        every span scanned
// Counters: share = logs of the store per log of the address.
//
// Flags (or the environment): --qev_blocks (QEV_BENCH_BLOCKS, 200000),
// --qev_logs_per_block (QEV_BENCH_LOGS_PER_BLOCK, 260), --qev_dir
// (QEV_BENCH_DIR, /tmp/qev-bench), --qev_seed (QEV_BENCH_SEED, 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "handle.hpp"
#include "logsvandrel.h"
#include "workload.hpp"

namespace {

// A query record of the filter "address of rank r, topic 0 Transfer".
struct TwoPositions {
    qev_query_t *q = nullptr;
    char address[67], topic[67];
    TwoPositions(const qevbench::Workload &w, uint32_t rank) {
        const uint64_t tl[4] = {1, 0, 0, 0};
        qev_query_alloc(&q, 1, tl);
        uint8_t v[32];
        w.address_bytes(qevbench::contract_id(rank), v);
        qevbench::to_hex(v, 20, address);
        w.topic_bytes(qevbench::kTransfer, v);
        qevbench::to_hex(v, 32, topic);
        q->addresses[0].encoded = address;
        q->topics[0][0].encoded = topic;
        q->from_block = 0;
        q->to_block = ~0ull;
        q->limit = 0;
    }
    ~TwoPositions() { qev_query_free(q); }
};

}  // namespace

int main(int argc, char **argv) {
    qevbench::StoreOptions c{200000};
    qevbench::parse_store_options(&argc, argv, &c);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const qevbench::Workload w(c.seed, static_cast<double>(c.logs_per_block));
    qev_t *store = qevbench::open_new_store(c.dir + "/enumerate");
    if (store == nullptr) return 1;
    std::vector<qevbench::Log> block;
    std::vector<qev_log_t> logs;
    for (uint64_t b = 0; b < c.blocks; b++) {
        w.block_logs(b, &block);
        for (const qevbench::Log &l : block) w.to_qev(b, l, &logs.emplace_back());
        if (logs.size() >= 1000000 || b + 1 == c.blocks) {
            if (qev_insert(store, logs.size(), logs.data()) != QEV_OK) return 1;
            logs.clear();
        }
    }
    store->vindex.wait_idle();
    uint64_t nlogs = 0;
    qev_logs_count(store, &nlogs);
    std::fprintf(stderr, "store: %llu blocks, %llu logs\n", static_cast<unsigned long long>(c.blocks),
                 static_cast<unsigned long long>(nlogs));

    for (uint32_t rank : {1u, 2u, 5u, 10u, 30u, 100u, 1000u}) {
        for (const bool enumerate : {true, false}) {
            const std::string name = std::string(enumerate ? "enumerate" : "scan") + "/rank:" + std::to_string(rank);
            benchmark::RegisterBenchmark(name.c_str(), [=, &w](benchmark::State &st) {
                TwoPositions f(w, rank);
                qev::query_set_enumerate_cost(enumerate ? 1 : UINT64_MAX / 2);
                int64_t total = 0;
                for (auto _ : st) {
                    qev_query(store, f.q, &total);
                    benchmark::DoNotOptimize(total);
                }
                qev::query_set_enumerate_cost(qev::kEnumerateCost);
                // The address's own logs, for the share.
                const uint64_t none[4] = {0, 0, 0, 0};
                qev_query_t *a = nullptr;
                qev_query_alloc(&a, 1, none);
                a->addresses[0].encoded = f.address;
                a->from_block = 0;
                a->to_block = ~0ull;
                a->limit = 0;
                int64_t own = 0;
                qev_query(store, a, &own);
                qev_query_free(a);
                st.counters["count"] = static_cast<double>(total);
                st.counters["share"] = own > 0 ? static_cast<double>(nlogs) / static_cast<double>(own) : 0;
            })->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qev_free(store);
    return 0;
}
