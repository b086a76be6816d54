#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is formatted as .clang-format
# says, without changing any of them.
#
# usage: scripts/format_check.sh
#
# Runs Debian's clang-format 14 (/usr/bin/clang-format, or CLANG_FORMAT) in
# check mode over the sources of src, include, tools, tests, bench, fuzz and
# examples.  Other releases of clang-format lay the same code out differently,
# so any other major version is refused rather than trusted.  Lists each file
# that differs with the number of places clang-format would change, then
# exits 1; exits 0 when every file is formatted, 2 when the tool is missing.
# `clang-format -i FILE...` formats the files it names.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
clang_format=${CLANG_FORMAT:-/usr/bin/clang-format}

if ! [ -x "$clang_format" ]; then
    echo "format check: no $clang_format (Debian package clang-format)" >&2
    exit 2
fi
version=$("$clang_format" --version)
if ! [[ $version =~ version\ 14\. ]]; then
    echo "format check: $clang_format is not clang-format 14: $version" >&2
    exit 2
fi

dirs=()
for dir in src include tools tests bench fuzz examples; do
    [ -d "$dir" ] && dirs+=("$dir")
done
mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' \
    -o -name '*.hpp' \) | LC_ALL=C sort)
if [ ${#files[@]} -eq 0 ]; then
    echo "format check: no C or C++ files found" >&2
    exit 2
fi

failing=0
for file in "${files[@]}"; do
    # --dry-run -Werror reports every place to change as one error line.
    if ! report=$("$clang_format" --dry-run -Werror "$file" 2>&1); then
        places=$(grep -c 'error: code should be clang-formatted' <<<"$report" || true)
        if [ "$places" -eq 0 ]; then  # not a layout difference: show what it said
            echo "$report" >&2
            exit 2
        fi
        echo "  $file: $places place$([ "$places" -eq 1 ] || echo s)"
        failing=$((failing + 1))
    fi
done

if [ $failing -ne 0 ]; then
    echo "format check: $failing of ${#files[@]} files are not formatted ($version)"
    exit 1
fi
echo "format check: all ${#files[@]} files formatted ($version)"
