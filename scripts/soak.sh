#!/usr/bin/env bash
# Soak run of liblogsvandrel (hours; not part of CI).
#
#   scripts/soak.sh [HOURS]            (default 2; fractions allowed: 0.25)
#
# Builds the release configuration and runs tests/reliability_soak: the
# fetcher syncs a synthetic chain of HEIGHT blocks from a local node that
# fails at FAULT_RATE of its answers, the chain's height rises over the
# first half of the run, THREADS query threads check every answer they can
# against the chain, and the store is closed and reopened every
# RESTART_EVERY seconds.  At the end the store must hold the chain exactly,
# and anonymous memory and descriptor counts must have stayed flat.
#
# Environment: BUILD_DIR (default build/soak), JOBS (default 4), THREADS
# (default 8), RESTART_EVERY (seconds, default 300), HEIGHT (default
# 3000000), FAULT_RATE (default 0.003), LOG_DIR (default BUILD_DIR).
# The library's INFO lines are dropped; its ERR lines go to soak-*.err.
# Exit status: that of the soak program (0: everything held).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
hours=${1:-2}
build=${BUILD_DIR:-build/soak}
seconds=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
log_dir=${LOG_DIR:-$build}
stamp=$(date +%Y%m%d-%H%M%S)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOGSVANDREL_BUILD_BENCH=OFF \
    -DLOGSVANDREL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target reliability_soak
mkdir -p "$log_dir"
out=$log_dir/soak-$stamp.log
err=$log_dir/soak-$stamp.err
echo "soak: ${seconds}s, samples in $out, ERR lines in $err"

set +e
"$build/tests/reliability_soak" --seconds "$seconds" --threads "${THREADS:-8}" \
    --restart-every "${RESTART_EVERY:-300}" --height "${HEIGHT:-3000000}" \
    --fault-rate "${FAULT_RATE:-0.003}" 2>"$err" | grep --line-buffered -v '^INFO' | tee "$out"
status=${PIPESTATUS[0]}
set -e
echo "soak: exit $status; $(grep -c '^ERR' "$err" || true) ERR lines"
exit "$status"
