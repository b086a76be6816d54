#!/usr/bin/env bash
# Checks the include graph of src/: every module (a .cpp and its .hpp)
# includes only modules of its own layer or of lower ones, and no chain of
# includes comes back to where it started.
#
# usage: scripts/include_layers.sh
#
# Prints each module's layer and the modules it includes, then exits 0, or
# exits 1 after naming each upward include, each module of no layer and any
# circle (as tsort finds it).  The layers, lowest first, are those of
# docs/design.md's map.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../src"

declare -A layer=(
    [curl_loader]=0
    [err]=0 [read_section]=0 [vector]=0 [file]=0 [common]=0 [cores]=0 [hex]=0 [quote]=0 [records]=0
    [page_table]=1 [lazy_pages]=1 [shared_state]=1 [reader]=1 [reader_index]=1 [store]=1 [insert]=1 [rollback]=1 [query]=1 [query_record]=1 [match]=1
    [postings]=1 [index_source]=1 [binding]=1 [value_index]=1 [verify]=1 [timestamps]=1 [time_series]=1
    [transfer]=2 [log_object]=2 [answer]=2 [answer_pool]=2 [inserter]=2 [node_call]=2 [chain]=2 [time_fill]=2 [fetcher]=2
    [handle]=3
)
names=(foundations storage+index network handle)

status=0
edges=()
declare -A includes=()
for path in *.cpp *.hpp; do
    module=${path%.*}
    if [ -z "${layer[$module]+set}" ]; then
        echo "include layers: src/$path belongs to no layer" >&2
        status=1
        continue
    fi
    while read -r target; do
        [ "$target" = "$module" ] && continue
        if [ -z "${layer[$target]+set}" ]; then
            echo "include layers: src/$path includes $target.hpp, of no layer" >&2
            status=1
            continue
        fi
        if [ "${layer[$target]}" -gt "${layer[$module]}" ]; then
            echo "include layers: src/$path (${names[${layer[$module]}]}) includes $target.hpp" \
                "(${names[${layer[$target]}]})" >&2
            status=1
        fi
        edges+=("$module $target")
        includes[$module]+=" $target"
    done < <(sed -n 's/^#include "\([a-z_]*\)\.hpp".*/\1/p' "$path")
done

for module in $(printf '%s\n' "${!layer[@]}" | sort); do
    [ -e "$module.cpp" ] || [ -e "$module.hpp" ] || continue
    deps=$(printf '%s\n' ${includes[$module]:-} | sort -u | tr '\n' ' ')
    printf '%d %-12s -> %s\n' "${layer[$module]}" "$module" "$deps"
done | sort -n

if ! printf '%s\n' "${edges[@]}" | tsort >/dev/null 2>/tmp/include_layers.$$; then
    echo "include layers: a circle of includes:" >&2
    cat /tmp/include_layers.$$ >&2
    status=1
fi
rm -f /tmp/include_layers.$$
[ "$status" -eq 0 ] && echo "include layers: no circle, no upward include"
exit "$status"
