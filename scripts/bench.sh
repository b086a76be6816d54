#!/usr/bin/env bash
# Runs the side-by-side comparison and writes BENCHMARKS.md and its plot.
#
#   scripts/bench.sh            full run: a small store, one of 20,000 blocks
#                               (about 5 million logs, all in its unsealed
#                               page) and one of 200,000 blocks (about 52
#                               million logs), generated once into
#                               $QEV_BENCH_DIR (default /tmp/qev-bench, about
#                               10 GB with the SQLite copies) and reused
#   QEV_BENCH_QUICK=1 scripts/bench.sh
#                               the same report from small sizes (a minute)
#
# Environment: QEV_BENCH_DIR (cache of stores), QEV_BENCH_BUILD (build
# directory, default build-bench), QEV_ANVIL (anvil binary for the sync
# figures; without it they are skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QEV_BENCH_BUILD:-$root/build-bench}
cache=${QEV_BENCH_DIR:-/tmp/qev-bench}
export QEV_BENCH_DIR=$cache
out=$cache/results
mkdir -p "$out"

# Tools: SQLite's development files for the comparison, matplotlib for the
# plot (Debian's own packages; the system interpreter, which sees them).
need=()
dpkg -s libsqlite3-dev >/dev/null 2>&1 || need+=(libsqlite3-dev)
dpkg -s libbenchmark-dev >/dev/null 2>&1 || need+=(libbenchmark-dev)
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || need+=(python3-matplotlib)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DLOGSVANDREL_BUILD_TESTS=OFF -DLOGSVANDREL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j4 --target compare_bench sync_bench

if [ "${QEV_BENCH_QUICK:-0}" = 1 ]; then
    stores=small:500,unsealed:2000:250,large:5000
    insert_logs=500000
    sync_blocks=1000
    anvil_blocks=50
    reps=1
else
    stores=small:2000,unsealed:20000:250,large:200000
    insert_logs=2000000
    sync_blocks=20000
    anvil_blocks=1000
    reps=3
fi

# One program run for every query, baseline and read loop: the ratios come
# from measurements taken side by side.
compare=(bench/compare_bench --qev_stores=$stores --qev_insert_logs=$insert_logs --qev_sync_ranges=8
    --benchmark_repetitions=$reps --benchmark_min_time=0.3)
sync=(bench/sync_bench --qev_sync_blocks=$sync_blocks --qev_anvil_blocks=$anvil_blocks --qev_anvil_logs=300)
"$build/${compare[0]}" "${compare[@]:1}" --benchmark_out="$out/compare.json" --benchmark_out_format=json
"$build/${sync[0]}" "${sync[@]:1}" --benchmark_out="$out/sync.json" --benchmark_out_format=json | grep -v '^INFO'
# The commands as the report quotes them, with the cache directory they used.
{
    echo "compare: QEV_BENCH_DIR=$cache ${compare[*]}"
    echo "sync: QEV_BENCH_DIR=$cache ${sync[*]}"
} >"$out/commands.txt"

{
    echo "cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores reported"
    echo "memory: $(free -g | awk '/^Mem:/ {print $2}') GiB"
    echo "kernel: $(uname -sr)"
    echo "compiler: $(c++ --version | head -1)"
    echo "sqlite: $(/usr/bin/python3 -c 'import sqlite3; print(sqlite3.sqlite_version)')"
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "code: commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} >"$out/machine.txt"

/usr/bin/python3 "$root/bench/report.py" "$out" "$root/BENCHMARKS.md" "$root/bench/query_vs_range.png" \
    "$root/bench/benchmarks_notes.md"
echo "wrote $root/BENCHMARKS.md and $root/bench/query_vs_range.png"
