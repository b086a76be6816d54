#!/usr/bin/env bash
# Sets up a Debian 12 machine and runs the example host program: it builds the
# release preset, then indexes a few thousand synthetic logs in a store and
# prints some counts.
#
#   bash scripts/demo.sh [DATADIR]
#
# Without DATADIR the store lives in a temporary directory that is removed at
# the end; with it, the store stays there and grows on every run.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "not root and no sudo: cannot run $*" >&2
        return 1
    fi
}

echo "==== Debian packages ===="
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -q
as_root apt-get install -y -q --no-install-recommends build-essential cmake pkg-config \
    libcurl4-openssl-dev libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev

echo "==== build (release preset) ===="
cmake --preset release >/dev/null
cmake --build --preset release --target index_and_count -j "${JOBS:-$(nproc)}"

echo "==== run ===="
exec ./build/release/examples/index_and_count "$@"
