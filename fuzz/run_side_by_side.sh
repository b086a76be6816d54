#!/usr/bin/env bash
# Runs fuzz targets side by side, each through run.sh for the same time, so
# that a machine with a core per target fuzzes each as long as one after
# the other would, in the time of one.  Each run's output is shown whole
# once it ends.  Exits non-zero when any run fails.
#   fuzz/run_side_by_side.sh SECONDS BINARY[:CORPUS_DIR]...
set -uo pipefail
seconds=${1:?usage: run_side_by_side.sh SECONDS BINARY[:CORPUS_DIR]...}
shift
here=$(cd "$(dirname "$0")" && pwd)
logs=$(mktemp -d "${TMPDIR:-/tmp}/qev-fuzz-logs.XXXXXX")
pids=()
for target in "$@"; do
    bin=${target%%:*}
    corpus=
    [ "$bin" != "$target" ] && corpus=${target#*:}
    bash "$here/run.sh" "$bin" "$seconds" $corpus >"$logs/${#pids[@]}.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$logs/$i.log"
done
rm -rf "$logs"
exit $status
