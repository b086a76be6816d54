#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and checks what a host gets.
#
# usage: package_check.sh BUILD_DIR CONSUMER_DIR C_COMPILER HEADER
#   BUILD_DIR     a configured and built tree
#   CONSUMER_DIR  tests/consumer: a C host with its CMakeLists.txt
#   C_COMPILER    compiler for the pkg-config build of the host
#   HEADER        include/logsvandrel.h of the sources
#
# Checks the installed files (the library with its soname and links, the
# header, nothing internal), then builds the host through pkg-config (run
# once with LD_LIBRARY_PATH, once with the library's directory as its rpath)
# and through find_package(logsvandrel), and runs each; an installed qev tool
# must find the library from its own location.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 BUILD_DIR CONSUMER_DIR C_COMPILER HEADER" >&2
    exit 2
fi
build=$1 consumer=$2 cc=$3 header=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
    cat "$tmp/install.log" >&2
    fail "cmake --install"
}

real=$(find "$prefix" -name liblogsvandrel.so.1.0)
[ -n "$real" ] && [ -f "$real" ] && [ ! -L "$real" ] || fail "no liblogsvandrel.so.1.0 file installed"
libdir=$(dirname "$real")
[ "$(readlink "$libdir/liblogsvandrel.so.1")" = liblogsvandrel.so.1.0 ] ||
    fail "liblogsvandrel.so.1 is not a link to liblogsvandrel.so.1.0"
[ "$(readlink "$libdir/liblogsvandrel.so")" = liblogsvandrel.so.1 ] ||
    fail "liblogsvandrel.so is not a link to liblogsvandrel.so.1"
soname=$(objdump -p "$real" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = liblogsvandrel.so.1 ] || fail "soname is '$soname'"
cmp -s "$header" "$prefix/include/logsvandrel.h" || fail "installed header differs from $header"
[ -f "$libdir/pkgconfig/logsvandrel.pc" ] || fail "no logsvandrel.pc"
[ -f "$libdir/cmake/logsvandrel/logsvandrelConfig.cmake" ] || fail "no logsvandrelConfig.cmake"
[ -f "$libdir/cmake/logsvandrel/logsvandrelConfigVersion.cmake" ] || fail "no logsvandrelConfigVersion.cmake"
extra=$(cd "$prefix" && find . \( -name '*.a' -o -name '*.hpp' -o -name '*internal*' \) -print)
[ -z "$extra" ] || fail "internal files installed: $extra"

# pkg-config host.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion logsvandrel)" = 1.0 ] || fail "pkg-config version"
static_libs=$(pkg-config --static --libs logsvandrel)
case "$static_libs" in *-lcurl*) ;; *) fail "static link line lacks libcurl: $static_libs" ;; esac
case "$static_libs" in *-lcjson*) fail "static link line lists cJSON, which the library does not use: $static_libs" ;; esac
# shellcheck disable=SC2046  # the flags are meant to split into words
"$cc" -std=c11 -Wall -Wextra -Werror -o "$tmp/consumer-pc" "$consumer/main.c" \
    $(pkg-config --cflags --libs logsvandrel) || fail "pkg-config build of the host"
LD_LIBRARY_PATH=$libdir "$tmp/consumer-pc" || fail "pkg-config host run"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$tmp/consumer-rpath" "$consumer/main.c" \
    $(pkg-config --cflags --libs logsvandrel) -Wl,-rpath,"$libdir" || fail "pkg-config build of the host with an rpath"
env -u LD_LIBRARY_PATH "$tmp/consumer-rpath" || fail "host run through its rpath"

# The tool, when built, finds the library relative to itself.
if [ -e "$prefix/bin/qev" ]; then
    version=$(env -u LD_LIBRARY_PATH "$prefix/bin/qev" --version) || fail "installed qev does not run"
    [ "$version" = "qev 1.0" ] || fail "installed qev --version printed '$version'"
fi

# CMake package host; the imported target carries the library's location, so
# the build tree's run path finds it.
cmake -S "$consumer" -B "$tmp/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >"$tmp/consumer.log" 2>&1 || {
    cat "$tmp/consumer.log" >&2
    fail "find_package configuration of the host"
}
cmake --build "$tmp/consumer-build" >>"$tmp/consumer.log" 2>&1 || {
    cat "$tmp/consumer.log" >&2
    fail "find_package build of the host"
}
"$tmp/consumer-build/consumer" || fail "find_package host run"

echo "package check passed: $prefix"
