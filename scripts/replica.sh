#!/usr/bin/env bash
# Keeps a replica of a store with rsync while its writer (qev sync, qev
# serve, any host) keeps writing it:
#
#   bash scripts/replica.sh [--every SECONDS] [--keep N] SOURCE REPLICA
#
# SOURCE is the store's directory, local or anything rsync reads (host:dir
# over ssh, rsync://...).  REPLICA is a local directory; the replica is
# REPLICA/current, to be read with `qev serve --read-only REPLICA/current`,
# `qev count`, qev_open_reader.  Each pass makes a complete copy,
# REPLICA/gen.<time>, and then points REPLICA/current at it by a rename:
# a copy is never changed once current points at it, so a reader opened on
# it counts one state of the writer whatever the next passes do, and
# `qev serve --read-only REPLICA/current` moves to the newest copy within a
# fraction of a second.  Files the writer no longer changes (the sealed
# pages, those that have their index file, and the index files) are hard
# links to the previous copy, so a pass copies only the open pages.
#
# One pass, in order:
#   1. toc.txt, then state.qev: the writer's counters, read before any page,
#      so that the pages copied after them hold everything they count;
#   2. the sealed pages and every index file (hard links where unchanged);
#   3. everything else, copied whole: the pages that may still change, the
#      run files and the chain files; the writer changes pages through a
#      mapping, which does not always move their mtime, so rsync's
#      size-and-time check cannot be trusted for them;
#   4. state.qev read again: a rollback published since step 1 may have
#      rewritten records the copied counters cover, and the pass is made
#      again; the copy is also made again when its state file was caught
#      in the middle of a publication (odd sequence, or a check word that
#      does not match) or is behind its toc.txt;
#   5. REPLICA/current switched to the new copy; copies older than the
#      newest N (--keep, default 3) removed.
#
# --every SECONDS repeats the pass until SIGINT or SIGTERM; without it one
# pass is made.  Exit status: 0, 1 when a pass could not be made (rsync's
# line says why), 2 on a usage error.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'
}

every=
keep=3
while [ $# -gt 0 ]; do
    case $1 in
    --every)
        every=${2:-}
        shift 2 || true
        ;;
    --keep)
        keep=${2:-}
        shift 2 || true
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    --)
        shift
        break
        ;;
    -*)
        echo "replica: unknown option $1" >&2
        exit 2
        ;;
    *) break ;;
    esac
done
if [ $# -ne 2 ]; then
    echo "usage: bash scripts/replica.sh [--every SECONDS] [--keep N] SOURCE REPLICA" >&2
    exit 2
fi
if ! [[ $keep =~ ^[1-9][0-9]*$ ]] || { [ -n "$every" ] && ! [[ $every =~ ^[0-9]+([.][0-9]+)?$ ]]; }; then
    echo "replica: --keep takes a count of at least 1, --every a number of seconds" >&2
    exit 2
fi
src=${1%/}
replica=${2%/}
command -v rsync >/dev/null || {
    echo "replica: rsync is not installed" >&2
    exit 1
}

readonly per_blocks_page=100000 per_data_page=1000000 record_size=272
rsync_copy=(rsync -a --sparse)

# Whether the rsync just run ended with status 24: some source files
# vanished before they could be copied.
vanished() { [ $? -eq 24 ]; }

# The 64-bit little-endian word at byte OFFSET of FILE.
word() { od -An -tu8 --endian=little -j "$2" -N8 "$1" | tr -d ' '; }

# Whether state file FILE holds one publication: its check word matches
# its seq, blocks, logs and cuts (the library's state_check: multiply and
# xor-shift rounds in 64-bit arithmetic, which wraps in bash as in C).  A
# file of an earlier version ("qevstat1") has no check word.
state_whole() {
    [ "$(head -c 8 "$1")" = qevstat2 ] || return 0
    local h=$((0x9e3779b97f4a7c15)) w off
    for off in 8 16 24 32; do
        w=$((0x$(od -An -tx8 --endian=little -j "$off" -N8 "$1" | tr -d ' ')))
        h=$(((h ^ w) * 0xff51afd7ed558ccd))
        h=$((h ^ ((h >> 33) & 0x7fffffff)))
    done
    [ "$h" -eq "$((0x$(od -An -tx8 --endian=little -j 40 -N8 "$1" | tr -d ' ')))" ]
}

# One pass into REPLICA/gen.<time>.  0 done; 1 failed (rsync's line said
# why); 3 the copy was not one state of the writer and is to be made again.
pass() {
    local prev="" name part linked=0 first_open_log=0
    prev=$(readlink "$replica/current" 2>/dev/null || true)
    [ -n "$prev" ] && ! [ -d "$replica/$prev" ] && prev=""
    name=gen.$(date +%s%N)
    part=$replica/.$name
    mkdir -p "$part"

    # 1. The counters, toc.txt first (the writer rewrites it before it
    #    publishes state.qev, so this order keeps the state file level with
    #    it or ahead).
    "${rsync_copy[@]}" "$src/toc.txt" "$part/" || return 1
    "${rsync_copy[@]}" "$src/state.qev" "$part/" || return 1

    # Blocks pages 0..linked-1 had their index file in the previous copy:
    # sealed then, so unchanged since, and so are the data pages wholly
    # below the first log of the first blocks page after them.
    if [ -n "$prev" ]; then
        while [ -e "$replica/$prev/$(printf '%02x' "$linked").v.qev" ]; do linked=$((linked + 1)); done
        if [ "$linked" -gt 0 ]; then
            local last_page last=$(((per_blocks_page - 1) * record_size))
            last_page=$replica/$prev/$(printf '%02x' $((linked - 1))).b.qev
            first_open_log=$(($(word "$last_page" $((last + 8))) + $(word "$last_page" "$last")))
        fi
    fi
    local open_list=$replica/.open-pages
    rsync --list-only "$src/" | awk '{ print $NF }' | {
        while read -r f; do
            case $f in
            . | toc.txt | state.qev | *.tmp | *.new | *.v.qev) continue ;;
            esac
            if [[ $f =~ ^([0-9a-f]{2,})\.b\.qev$ ]]; then
                [ $((16#${BASH_REMATCH[1]})) -lt "$linked" ] && continue
            elif [[ $f =~ ^([0-9a-f]{2,})\.[at]\.qev$ ]]; then
                [ $(((16#${BASH_REMATCH[1]} + 1) * per_data_page)) -le "$first_open_log" ] && continue
            fi
            echo "$f"
        done
    } >"$open_list"

    # 2. Sealed pages and index files; 3. the open pages, whole.
    local link=()
    [ -n "$prev" ] && link=(--link-dest="../$prev")
    #    A file that vanished meanwhile (rsync's status 24: a run file the
    #    writer replaced) is no loss: readers use run files only where they
    #    are, and pages never go.
    "${rsync_copy[@]}" "${link[@]}" --exclude=/toc.txt --exclude=/state.qev --exclude='*.tmp' --exclude='*.new' \
        --exclude-from="$open_list" "$src/" "$part/" || vanished || return 1
    "${rsync_copy[@]}" --ignore-times --ignore-missing-args --files-from="$open_list" "$src/" "$part/" ||
        vanished || return 1

    # 4. One state of the writer: no cut since step 1, a state file at rest
    #    (even sequence) holding one publication (its check word), its
    #    counters level with toc.txt or ahead.
    "${rsync_copy[@]}" "$src/state.qev" "$replica/.state.after" || return 1
    local seq blocks logs toc_blocks toc_logs
    seq=$(word "$part/state.qev" 8)
    blocks=$(word "$part/state.qev" 16)
    logs=$(word "$part/state.qev" 24)
    read -r toc_blocks toc_logs _ <"$part/toc.txt" || true
    if [ "$(word "$part/state.qev" 32)" != "$(word "$replica/.state.after" 32)" ] || [ $((seq % 2)) -ne 0 ] ||
        ! state_whole "$part/state.qev" || [ "${toc_blocks:-0}" -gt "$blocks" ] || [ "${toc_logs:-0}" -gt "$logs" ]; then
        return 3
    fi

    # 5. The switch, by a rename of a new link over the old one.
    mv "$part" "$replica/$name"
    ln -sfn "$name" "$replica/.current.new"
    mv -T "$replica/.current.new" "$replica/current"
    find "$replica" -mindepth 1 -maxdepth 1 -name 'gen.*' -type d | sort | head -n -"$keep" |
        while read -r old; do rm -rf "$old"; done
    echo "replica: $replica/current is $name: $blocks blocks, $logs logs"
}

# A pass, made again while the writer rolled back under it (at most 20
# times in a row).
one() {
    local rc tries
    for tries in $(seq 1 20); do
        rc=0
        pass || rc=$?
        rm -rf "$replica"/.gen.* "$replica/.state.after" "$replica/.open-pages"
        [ "$rc" -eq 3 ] || return "$rc"
        echo "replica: $src changed under the copy (a rollback, or its state file copied mid-publication); copying again" >&2
    done
    echo "replica: the copy of $src changed under 20 passes in a row (rollbacks? a torn state.qev?)" >&2
    return 1
}

mkdir -p "$replica"
trap 'rm -rf "$replica"/.gen.* "$replica/.state.after" "$replica/.open-pages" "$replica/.current.new"' EXIT
if [ -z "$every" ]; then
    one
    exit
fi
trap 'exit 0' INT TERM
while true; do
    one
    sleep "$every"
done
