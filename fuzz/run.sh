#!/usr/bin/env bash
# Runs a fuzz target for a bounded time.
#   fuzz/run.sh FUZZ_BINARY [SECONDS [CORPUS_DIR]]
# The seed corpus (fuzz/corpus unless named) is copied into a scratch
# directory, so that what the run finds does not land in the tree.  Exits non-zero when the run
# finds a crash, a leak, undefined behaviour or a timeout; the reproducer is
# left in the scratch directory named in the output.
set -euo pipefail
bin=${1:?usage: run.sh FUZZ_BINARY [SECONDS [CORPUS_DIR]]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${3:-$here/corpus}
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-fuzz.XXXXXX")
mkdir -p "$work/corpus" "$work/artifacts"
cp "$corpus"/* "$work/corpus/"
echo "fuzzing $bin for ${seconds}s in $work"
# -close_fd_mask=2: the parser's ERR lines would slow the run down; libFuzzer
# and the sanitizers keep their own reports.
if "$bin" "$work/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -close_fd_mask=2 -artifact_prefix="$work/artifacts/" -print_final_stats=1; then
  rm -rf "$work"
  echo "fuzz run clean"
else
  status=$?
  echo "fuzz run failed (status $status); artifacts in $work/artifacts" >&2
  exit "$status"
fi
