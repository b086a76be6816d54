#!/usr/bin/env bash
# Checks that the shared library exports exactly the public interface.
#
# usage: exports_check.sh LIBRARY HEADER LIST
#   LIBRARY  the built liblogsvandrel.so
#   HEADER   include/logsvandrel.h
#   LIST     tests/exports.txt, the expected names
#
# Two comparisons, each against LIST: the names that `nm -D --defined-only`
# finds defined in LIBRARY (anything of ours made visible by accident, or a
# function left hidden), and the functions that HEADER marks QEV_API (a
# declaration added or dropped without the list following).  Prints the
# differences and exits 1 when either set differs.
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 LIBRARY HEADER LIST" >&2
    exit 2
fi
lib=$1 header=$2 list=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -v -e '^#' -e '^[[:space:]]*$' "$list" | sort -u >"$tmp/expected"
[ -s "$tmp/expected" ] || { echo "no names in $list" >&2; exit 2; }

# Dynamic symbols defined in the library; versioned names lose their suffix.
nm -D --defined-only "$lib" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | sort -u >"$tmp/exported"

# Function names the header declares with QEV_API: the identifier right
# before the first parenthesis of each declaration line.
grep -v '^[[:space:]]*#' "$header" |
    grep -o 'QEV_API[^(]*(' |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' |
    sort -u >"$tmp/declared"

status=0
report() {  # report WHAT FILE
    if ! diff -q "$tmp/expected" "$2" >/dev/null; then
        status=1
        echo "$1 differs from $list:"
        comm -13 "$tmp/expected" "$2" | sed 's/^/  unexpected: /'
        comm -23 "$tmp/expected" "$2" | sed 's/^/  missing:    /'
    fi
}
report "exported by $lib" "$tmp/exported"
report "declared QEV_API in $header" "$tmp/declared"

if [ $status -eq 0 ]; then
    echo "exports match: $(wc -l <"$tmp/expected") names"
fi
exit $status
