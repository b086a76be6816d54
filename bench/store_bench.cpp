// Insertion and count-query rates of a store of realistic shape.
//
// The store is built once per run in a fresh directory: by default 200,000
// blocks with about 200 logs each on average (about 40 million logs), a fifth
// of the blocks empty and the others holding 1 to 499 logs.  The data follow
// a fixed seed: addresses from a pool of 2,000 with one contract emitting a
// quarter of all logs and the rest log-uniformly skewed; topic 0 from a pool
// of 300 event kinds, one of them (the "transfer") on more than half of the
// logs; topics 1 and 2 mostly present, spread over a million values; topic 3
// rare.
//
// Store.Insert builds the store through the public interface, 129 blocks a
// call as the fetcher delivers them; generating the logs is not timed.  The
// Query benchmarks count over the whole block range with each kind of
// filter, on the hot values and on rare ones.  Every query result is
// compared with the count taken while generating, and a disagreement fails
// the benchmark.
//
// Counters: logs/s and blocks/s of insertion; for queries blocks/s (block
// records walked), logs_examined/s (logs of the blocks whose bloom filter
// passes, which the query compares one by one; 0 without filters) and
// logs_covered/s (all logs of the range).
//
// Options, besides Google Benchmark's own (the environment variable in
// brackets is used when the option is absent):
//   --store_blocks=N          blocks in the store [QEV_BENCH_BLOCKS], 200000
//   --store_logs_per_block=N  average logs of a block [QEV_BENCH_LOGS_PER_BLOCK], 200
//   --store_seed=N            seed of the generated data, 1
//   --store_dir=PATH          where the store's directory is made, $TMPDIR or /tmp
//   --store_ram_limit=BYTES   qev_open's budget for locking blocks pages, 2 pages
// The store's directory is removed at the end of the run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logsvandrel.h"

namespace {

struct Options {
    uint64_t blocks = 200000;
    uint64_t logs_per_block = 200;
    uint64_t seed = 1;
    std::string dir;
    uint64_t ram_limit = 2ull * QEV_BLOCKS_PER_PAGE * sizeof(qev_block_t);
};
Options g_options;

// splitmix64: the generator of every value, and the mixer that turns a pool
// index into the bytes of an address or a topic.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() { return mix(state_++); }
    uint64_t below(uint64_t n) { return next() % n; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // An index in [1, n) drawn log-uniformly: small indices are common.
    uint64_t skewed(uint64_t n) {
        uint64_t i = static_cast<uint64_t>(std::exp(unit() * std::log(static_cast<double>(n))));
        return i < 1 ? 1 : i >= n ? n - 1 : i;
    }

private:
    uint64_t state_;
};

constexpr uint64_t kAddresses = 2000;
constexpr uint64_t kKinds = 300;
constexpr uint64_t kAccounts = 1000000;
constexpr uint64_t kBatchBlocks = 129;  // blocks per qev_insert call, as the fetcher delivers them

void fill_bytes(uint8_t *out, size_t n, uint64_t tag, uint64_t index) {
    for (size_t k = 0; k < n; k += 8) {
        uint64_t w = mix(tag * 0x100000001b3ULL + index * 16 + k);
        std::memcpy(out + k, &w, n - k < 8 ? n - k : 8);
    }
}
void address_bytes(uint8_t out[20], uint64_t id) { fill_bytes(out, 20, 1, id); }
void kind_bytes(uint8_t out[32], uint64_t id) { fill_bytes(out, 32, 2, id); }
void account_topic(uint8_t out[32], uint64_t id) {  // an address argument: 12 zero bytes, then 20
    std::memset(out, 0, 12);
    fill_bytes(out + 12, 20, 3, id);
}

std::string hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (size_t k = 0; k < n; k++) {
        s += digits[bytes[k] >> 4];
        s += digits[bytes[k] & 15];
    }
    return s;
}

// One log as pool indices, so that filters can be evaluated while generating.
struct LogIds {
    uint64_t address, kind;
};

// The queries; each is measured on its own benchmark.
struct Filter {
    const char *name;
    std::vector<uint64_t> addresses;  // address pool indices, alternatives
    std::vector<uint64_t> kinds;      // topic 0 pool indices, alternatives
};
const Filter kFilters[] = {
    {"none", {}, {}},
    {"address/hot", {0}, {}},
    {"address/rare", {500}, {}},
    {"address_topic0/hot", {0}, {0}},
    {"address_topic0/rare", {500}, {1}},
    {"topic0x3/hot", {}, {0, 1, 2}},
    {"topic0x3/rare", {}, {100, 200, 299}},
};
constexpr size_t kFilterCount = sizeof kFilters / sizeof kFilters[0];

bool filter_matches(const Filter &f, const LogIds &log) {
    bool a = f.addresses.empty(), k = f.kinds.empty();
    for (uint64_t x : f.addresses) a = a || x == log.address;
    for (uint64_t x : f.kinds) k = k || x == log.kind;
    return a && k;
}

// The store under measurement, with what the generator learnt about it.
struct Bench {
    std::string dir;
    qev_t *store = nullptr;
    uint64_t blocks = 0, logs = 0;
    std::vector<uint32_t> counts;                  // logs of each block
    std::vector<std::array<uint8_t, 256>> blooms;  // the filter each block's logs make
    int64_t expected[kFilterCount] = {};           // matches of each filter

    ~Bench() {
        if (store != nullptr) qev_free(store);
        if (dir.empty()) return;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlink((dir + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
};
std::unique_ptr<Bench> g_bench;

// Logs of one block: pool indices and records.
void generate_block(Rng &rng, uint64_t b, uint64_t count, std::vector<qev_log_t> &out, Bench &bench) {
    std::array<uint8_t, 256> &bloom = bench.blooms[b];
    for (uint64_t j = 0; j < count; j++) {
        LogIds ids;
        ids.address = rng.unit() < 0.25 ? 0 : rng.skewed(kAddresses);
        double u = rng.unit();
        ids.kind = u < 0.55 ? 0 : u < 0.70 ? 1 : u < 0.75 ? 2 : 2 + rng.skewed(kKinds - 2);
        qev_log_t log;
        std::memset(&log, 0, sizeof log);
        log.block_number = b;
        address_bytes(log.address, ids.address);
        kind_bytes(log.topics[0], ids.kind);
        if (rng.unit() < 0.9) account_topic(log.topics[1], rng.below(kAccounts));
        if (rng.unit() < 0.8) account_topic(log.topics[2], rng.below(kAccounts));
        if (rng.unit() < 0.1) fill_bytes(log.topics[3], 32, 4, rng.below(kAccounts));
        bloom_add(bloom.data(), log.address);
        for (auto &t : log.topics) bloom_add(bloom.data(), t);
        for (size_t f = 0; f < kFilterCount; f++) bench.expected[f] += filter_matches(kFilters[f], ids);
        out.push_back(log);
    }
}

// Builds the store.  With `state`, the qev_insert calls are timed and
// generation is not; without, nothing is timed.
bool build(benchmark::State *state) {
    g_bench.reset();
    auto bench = std::make_unique<Bench>();
    std::string base = g_options.dir;
    if (base.empty()) base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    std::string tmpl = base + "/logsvandrel-bench-XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        return false;
    }
    bench->dir = path.data();
    qev_status_t rc = qev_open(bench->dir.c_str(), g_options.ram_limit, &bench->store);
    if (rc != QEV_OK) {
        bench->store = nullptr;
        std::fprintf(stderr, "qev_open: %s\n", qev_strerror(rc));
        return false;
    }
    bench->blocks = g_options.blocks;
    bench->counts.assign(bench->blocks, 0);
    bench->blooms.assign(bench->blocks, {});

    Rng rng(g_options.seed);
    const uint64_t busy_max = 2 * (g_options.logs_per_block * 5 / 4) - 1;  // non-empty blocks: 1..busy_max
    std::vector<qev_log_t> batch;
    for (uint64_t b0 = 0; b0 < bench->blocks; b0 += kBatchBlocks) {
        if (state != nullptr) state->PauseTiming();
        batch.clear();
        for (uint64_t b = b0; b < b0 + kBatchBlocks && b < bench->blocks; b++) {
            // The last block always holds logs, so that the store spans all of them.
            uint64_t count = rng.unit() < 0.2 && b + 1 < bench->blocks ? 0 : 1 + rng.below(busy_max);
            bench->counts[b] = static_cast<uint32_t>(count);
            generate_block(rng, b, count, batch, *bench);
        }
        if (state != nullptr) state->ResumeTiming();
        rc = qev_insert(bench->store, batch.size(), batch.data());
        if (rc != QEV_OK) {
            std::fprintf(stderr, "qev_insert: %s\n", qev_strerror(rc));
            return false;
        }
        bench->logs += batch.size();
    }
    uint64_t blocks = 0, logs = 0;
    qev_blocks_count(bench->store, &blocks);
    qev_logs_count(bench->store, &logs);
    if (blocks != bench->blocks || logs != bench->logs) {
        std::fprintf(stderr,
                     "store holds %" PRIu64 " blocks and %" PRIu64 " logs, expected %" PRIu64 " and %" PRIu64 "\n",
                     blocks, logs, bench->blocks, bench->logs);
        return false;
    }
    g_bench = std::move(bench);
    return true;
}

void BM_Insert(benchmark::State &state) {
    for (auto _ : state) {
        if (!build(&state)) {
            state.SkipWithError("building the store failed");
            return;
        }
    }
    state.counters["logs"] = static_cast<double>(g_bench->logs);
    state.counters["blocks"] = static_cast<double>(g_bench->blocks);
    state.counters["logs/s"] = benchmark::Counter(static_cast<double>(g_bench->logs), benchmark::Counter::kIsRate);
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(g_bench->blocks), benchmark::Counter::kIsRate);
}

void BM_Query(benchmark::State &state, size_t which) {
    if (g_bench == nullptr && !build(nullptr)) {
        state.SkipWithError("building the store failed");
        return;
    }
    const Filter &f = kFilters[which];
    Bench &bench = *g_bench;

    // Filter texts and the record; the texts must outlive the queries.
    std::vector<std::string> address_text, kind_text;
    std::vector<std::array<uint8_t, 32>> values;  // decoded entries, for the bloom pre-count
    for (uint64_t id : f.addresses) {
        std::array<uint8_t, 32> v{};
        address_bytes(v.data(), id);
        values.push_back(v);
        address_text.push_back(hex(v.data(), 20));
    }
    for (uint64_t id : f.kinds) {
        std::array<uint8_t, 32> v{};
        kind_bytes(v.data(), id);
        values.push_back(v);
        kind_text.push_back(hex(v.data(), 32));
    }
    const uint64_t topics_len[4] = {f.kinds.size(), 0, 0, 0};
    qev_query_t *query = nullptr;
    if (qev_query_alloc(&query, f.addresses.size(), topics_len) != QEV_OK) {
        state.SkipWithError("qev_query_alloc failed");
        return;
    }
    for (size_t i = 0; i < f.addresses.size(); i++) query->addresses[i].encoded = address_text[i].c_str();
    for (size_t i = 0; i < f.kinds.size(); i++) query->topics[0][i].encoded = kind_text[i].c_str();
    query->from_block = 0;
    query->to_block = UINT64_MAX;
    query->limit = 0;

    // The logs a query compares one by one: those of non-empty blocks whose
    // filter passes every list (any entry of a list may pass).
    uint64_t examined = 0;
    if (!f.addresses.empty() || !f.kinds.empty()) {
        for (uint64_t b = 0; b < bench.blocks; b++) {
            if (bench.counts[b] == 0) continue;
            bool a = f.addresses.empty(), k = f.kinds.empty();
            for (size_t i = 0; i < f.addresses.size(); i++)
                a = a || bloom_check(bench.blooms[b].data(), values[i].data());
            for (size_t i = 0; i < f.kinds.size(); i++)
                k = k || bloom_check(bench.blooms[b].data(), values[f.addresses.size() + i].data());
            if (a && k) examined += bench.counts[b];
        }
    }

    int64_t total = 0;
    for (auto _ : state) {
        qev_status_t rc = qev_query(bench.store, query, &total);
        if (rc != QEV_OK) {
            state.SkipWithError(qev_strerror(rc));
            break;
        }
        benchmark::DoNotOptimize(total);
    }
    qev_query_free(query);
    // Fingerprint collisions could add a match in theory; with 64-bit
    // fingerprints and these pool sizes the counts agree exactly.
    if (total != bench.expected[which]) {
        std::fprintf(stderr, "%s: the store counted %" PRId64 ", the generated logs hold %" PRId64 "\n", f.name, total,
                     bench.expected[which]);
        state.SkipWithError("count differs from the generated logs");
        return;
    }
    using benchmark::Counter;
    state.counters["matches"] = static_cast<double>(total);
    state.counters["blocks/s"] = Counter(static_cast<double>(bench.blocks), Counter::kIsIterationInvariantRate);
    state.counters["logs_examined/s"] = Counter(static_cast<double>(examined), Counter::kIsIterationInvariantRate);
    state.counters["logs_covered/s"] = Counter(static_cast<double>(bench.logs), Counter::kIsIterationInvariantRate);
}

bool parse_u64(const char *text, uint64_t *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    *out = v;
    return true;
}

// Reads this program's options; false after a message for a bad one.
bool parse_options(int argc, char **argv) {
    struct {
        const char *flag, *env;
        uint64_t *value;
    } numbers[] = {
        {"--store_blocks=", "QEV_BENCH_BLOCKS", &g_options.blocks},
        {"--store_logs_per_block=", "QEV_BENCH_LOGS_PER_BLOCK", &g_options.logs_per_block},
        {"--store_seed=", nullptr, &g_options.seed},
        {"--store_ram_limit=", nullptr, &g_options.ram_limit},
    };
    for (auto &n : numbers) {
        const char *env = n.env != nullptr ? std::getenv(n.env) : nullptr;
        if (env != nullptr && !parse_u64(env, n.value)) {
            std::fprintf(stderr, "%s: not a number: %s\n", n.env, env);
            return false;
        }
    }
    for (int i = 1; i < argc; i++) {
        bool known = false;
        for (auto &n : numbers) {
            size_t len = std::strlen(n.flag);
            if (std::strncmp(argv[i], n.flag, len) == 0) {
                known = true;
                if (!parse_u64(argv[i] + len, n.value)) {
                    std::fprintf(stderr, "%s: not a number\n", argv[i]);
                    return false;
                }
            }
        }
        if (std::strncmp(argv[i], "--store_dir=", 12) == 0) {
            known = true;
            g_options.dir = argv[i] + 12;
        }
        if (!known) {
            std::fprintf(stderr, "unknown option: %s\n", argv[i]);
            return false;
        }
    }
    if (g_options.blocks == 0 || g_options.logs_per_block == 0) {
        std::fprintf(stderr, "the store needs at least one block and one log per block\n");
        return false;
    }
    return true;
}

}  // namespace

BENCHMARK(BM_Insert)->Name("Store.Insert")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!parse_options(argc, argv)) return 2;
    for (size_t i = 0; i < kFilterCount; i++) {
        benchmark::RegisterBenchmark((std::string("Store.Query/") + kFilters[i].name).c_str(), BM_Query, i)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::AddCustomContext("store_blocks", std::to_string(g_options.blocks));
    benchmark::AddCustomContext("store_logs_per_block", std::to_string(g_options.logs_per_block));
    benchmark::AddCustomContext("store_seed", std::to_string(g_options.seed));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_bench.reset();
    return 0;
}
