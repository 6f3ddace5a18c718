#!/usr/bin/env bash
# A configure with GCC 12 must stop at once and say what to do instead.
set -uo pipefail
source_dir="$1"
command -v g++-12 >/dev/null || command -v g++ >/dev/null || { echo "no GCC here"; exit 0; }
gxx="$(command -v g++-12 || command -v g++)"
case "$("$gxx" -dumpversion)" in 1[3-9]*|[2-9][0-9]*) echo "GCC is new enough here"; exit 0;; esac
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
out="$(CXX="$gxx" cmake -S "$source_dir" -B "$dir" 2>&1)"
status=$?
echo "$out"
[ "$status" -ne 0 ] || { echo "configure with GCC did not stop"; exit 1; }
grep -q "clang" <<<"$out" && grep -q "scripts/test.sh" <<<"$out" || { echo "message names neither clang nor the commands"; exit 1; }
# Nothing past the check ran (the icon set and the math bundle install later).
[ ! -d "$dir/lucide" ] || { echo "configure went on past the check"; exit 1; }
