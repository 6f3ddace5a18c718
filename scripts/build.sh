#!/usr/bin/env bash
# Configures and builds into the given directory; extra arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
# ccache keys on paths relative to the tree, so a fresh clone reuses earlier work.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
# Clang: GCC 12 destroys lambda and aggregate temporaries inside co_await expressions twice.
export CC="${CC:-clang-14}" CXX="${CXX:-clang++-14}"
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
