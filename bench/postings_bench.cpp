// Value index segments on mainnet-shaped fingerprint columns:
//
// - postings/build       Segment::build of the whole range (ns per log; the
//                        segment's bytes per log, in total and per column)
// - postings/merge/threads:N  Segment::merge_file of the range from 4Mi-log
//                        parts built into unnamed files, on N threads (wall
//                        ns per log; each column split into value ranges)
// - postings/load        Segment::load of its file (the header and the chunk
//                        table; the parts are checked as lookups read them)
// - postings/valid       Segment::valid of the mapped file: the whole check
//                        qev verify makes of it (every chunk, the structure)
// - postings/rank/<kind> find + two ranks (a count over a random log range)
//                        of one of 4096 values of that kind, round robin
// - postings/each/<kind> each() over all postings of such values (postings/s)
//
// Kinds: rare (2 to 16 logs in the range), mid (1,000 to 20,000 logs) and
// popular (the most frequent address and topic 0, 5% to 50% of the logs).
//
// Flags (before the Google Benchmark ones), or the environment:
//   --qev_blocks=N          QEV_BENCH_BLOCKS          blocks generated (16000)
//   --qev_logs_per_block=N  QEV_BENCH_LOGS_PER_BLOCK  mean logs of a block (260)
//   --qev_seed=N            QEV_BENCH_SEED            workload seed (1)
//   --qev_dir=DIR           QEV_BENCH_DIR             scratch directory (/tmp/qev-bench)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fingerprint_columns.hpp"
#include "postings.hpp"
#include "workload.hpp"

namespace {

using qev::PostingList;
using qev::Segment;
using qevbench::FingerprintColumns;

struct Value {
    uint32_t column;
    uint64_t fp;
};

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "postings_bench: %s\n", what.c_str());
    std::exit(1);
}

// Up to 4096 values of the columns whose count in the segment lies in
// [lo, hi], drawn from random logs.
std::vector<Value> pick(const Segment &s, const FingerprintColumns &cols, uint64_t lo, uint64_t hi) {
    std::vector<Value> out;
    std::mt19937_64 rng(lo);
    for (int tries = 0; tries < 400000 && out.size() < 4096; tries++) {
        const uint32_t c = static_cast<uint32_t>(rng() % qev::kColumns);
        const uint64_t fp = cols.at(c, rng() % cols.logs());
        PostingList l;
        if (s.find(c, fp, &l) && l.size() >= lo && l.size() <= hi) out.push_back({c, fp});
    }
    return out;
}

void bm_build(benchmark::State &st, const FingerprintColumns *cols) {
    std::unique_ptr<Segment> s;
    for (auto _ : st) {
        s.reset();
        s = Segment::build(cols->source(), 0, cols->logs(), 0);
        if (s == nullptr) die("build failed");
    }
    const double logs = static_cast<double>(cols->logs());
    st.counters["logs"] = logs;
    st.counters["per_log"] =
        benchmark::Counter(logs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.counters["bytes_per_log"] = static_cast<double>(s->bytes()) / logs;
    uint64_t distinct = 0;
    for (uint32_t c = 0; c < qev::kColumns; c++) distinct += s->distinct(c);
    st.counters["distinct_per_log"] = static_cast<double>(distinct) / logs;
}

void bm_merge(benchmark::State &st, const FingerprintColumns *cols, const std::string *dir) {
    std::vector<std::unique_ptr<Segment>> segs;
    std::vector<qev::MergePart> parts;
    for (uint64_t lo = 0; lo < cols->logs(); lo += uint64_t{1} << 22) {
        const uint64_t hi = std::min<uint64_t>(cols->logs(), lo + (uint64_t{1} << 22));
        segs.push_back(Segment::build_temp(cols->source(), lo, hi, dir->c_str()));
        if (segs.back() == nullptr) die("part build failed");
        parts.push_back({segs.back().get(), lo, hi});
    }
    const std::string path = *dir + "/postings_bench_merged.p.qev";
    qev::ColumnSource merging = cols->source();
    merging.threads = static_cast<unsigned>(st.range(0));
    for (auto _ : st)
        if (Segment::merge_file(parts.data(), parts.size(), 0, cols->logs(), 0, qev::Binding{}, path.c_str(),
                                dir->c_str(), merging) != 0)
            die("merge failed");
    std::error_code ec;
    std::filesystem::remove(path, ec);
    const double logs = static_cast<double>(cols->logs());
    st.counters["parts"] = static_cast<double>(parts.size());
    st.counters["per_log"] =
        benchmark::Counter(logs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void bm_load(benchmark::State &st, const std::string *path, const Segment *ref) {
    for (auto _ : st) {
        std::string why;
        auto s = Segment::load(path->c_str(), ref->page(), ref->first(), ref->end(), &why);
        if (s == nullptr) die("load failed: " + why);
        benchmark::DoNotOptimize(s.get());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * ref->bytes()));
}

void bm_valid(benchmark::State &st, const Segment *ref) {
    for (auto _ : st) {
        const char *why = "";
        if (!Segment::valid(ref->data(), ref->bytes(), ref->page(), ref->first(), ref->end(), &why))
            die(std::string("whole check failed: ") + why);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * ref->bytes()));
}

void bm_rank(benchmark::State &st, const Segment *s, const std::vector<Value> *vals) {
    std::mt19937_64 rng(7);
    const uint64_t logs = s->end() - s->first();
    std::vector<uint64_t> cuts(8192);
    for (auto &c : cuts) c = rng() % (logs + 1);
    uint64_t i = 0, sum = 0;
    for (auto _ : st) {
        const Value &v = (*vals)[i % vals->size()];
        uint64_t a = cuts[i % cuts.size()], b = cuts[(i + 1) % cuts.size()];
        if (a > b) std::swap(a, b);
        PostingList l;
        if (s->find(v.column, v.fp, &l)) sum += s->rank(l, b) - s->rank(l, a);
        i++;
    }
    benchmark::DoNotOptimize(sum);
}

void bm_each(benchmark::State &st, const Segment *s, const std::vector<Value> *vals) {
    uint64_t i = 0, sum = 0, postings = 0;
    for (auto _ : st) {
        const Value &v = (*vals)[i++ % vals->size()];
        PostingList l;
        if (!s->find(v.column, v.fp, &l)) continue;
        s->each(l, 0, l.size(), [&](uint64_t r) { sum += r; });
        postings += l.size();
    }
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed(static_cast<int64_t>(postings));
}

}  // namespace

int main(int argc, char **argv) {
    qevbench::StoreOptions c{16000};
    qevbench::parse_store_options(&argc, argv, &c);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const qevbench::Workload w(c.seed, static_cast<double>(c.logs_per_block));
    const auto t0 = std::chrono::steady_clock::now();
    const FingerprintColumns cols(w, c.blocks * c.logs_per_block);
    const auto t1 = std::chrono::steady_clock::now();
    const auto seg = Segment::build(cols.source(), 0, cols.logs(), 0);
    if (seg == nullptr) die("build failed");
    const auto t2 = std::chrono::steady_clock::now();
    std::fprintf(stderr,
                 "%" PRIu64 " logs generated in %.2f s; segment of %" PRIu64 " bytes (%.2f per log) built in %.3f s\n",
                 cols.logs(), std::chrono::duration<double>(t1 - t0).count(), seg->bytes(),
                 static_cast<double>(seg->bytes()) / static_cast<double>(cols.logs()),
                 std::chrono::duration<double>(t2 - t1).count());
    for (uint32_t k = 0; k < qev::kColumns; k++)
        std::fprintf(stderr, "  column %u: %" PRIu64 " distinct, %.2f bytes per log\n", k, seg->distinct(k),
                     static_cast<double>(seg->column_bytes(k)) / static_cast<double>(cols.logs()));

    std::error_code ec;
    std::filesystem::create_directories(c.dir, ec);
    const std::string path = c.dir + "/postings_bench.p.qev";
    if (!seg->write(path.c_str(), c.dir.c_str())) die("write " + path);

    static std::vector<Value> rare = pick(*seg, cols, 2, 16), mid = pick(*seg, cols, 1000, 20000);
    static std::vector<Value> popular;
    for (uint32_t k = 0; k < 2; k++) {  // the most frequent address and topic 0
        uint64_t best = 0, best_fp = 0;
        for (uint64_t n = 0; n < cols.logs(); n += 97) {
            PostingList l;
            if (seg->find(k, cols.at(k, n), &l) && l.size() > best) best = l.size(), best_fp = cols.at(k, n);
        }
        popular.push_back({k, best_fp});
    }

    benchmark::RegisterBenchmark("postings/build", bm_build, &cols)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("postings/merge", bm_merge, &cols, &c.dir)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(4)
        ->Arg(14)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("postings/load", bm_load, &path, seg.get())->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("postings/valid", bm_valid, seg.get())->Unit(benchmark::kMillisecond);
    const std::pair<const char *, const std::vector<Value> *> kinds[] = {
        {"rare", &rare}, {"mid", &mid}, {"popular", &popular}};
    for (const auto &[name, vals] : kinds) {
        if (vals->empty()) continue;  // a tiny smoke-run workload may have none
        benchmark::RegisterBenchmark((std::string("postings/rank/") + name).c_str(), bm_rank, seg.get(), vals);
        benchmark::RegisterBenchmark((std::string("postings/each/") + name).c_str(), bm_each, seg.get(), vals);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(path, ec);
    return 0;
}
