#!/usr/bin/env bash
# Installs what is missing, builds everything (benchmarks included) and runs every test.
# With QUIBBET_SANITIZE=1 the tests are built with ASan+UBSan in their own directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
if [ "${QUIBBET_SANITIZE:-0}" = 1 ]; then
  dir="$root/build-asan"
  bash "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUIBBET_SANITIZE=ON -DQUIBBET_BUILD_BENCH=OFF
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:suppressions=$root/tests/support/asan.supp"
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  dir="$root/build"
  bash "$root/scripts/build.sh" "$dir" -DQUIBBET_BUILD_TESTS=ON -DQUIBBET_BUILD_BENCH=ON
fi
cd "$dir"
# A temporary directory of this run's own, so that whatever a test leaves running is found after.
run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/quibbet-tests.XXXXXX")"
status=0
# The include graph first: a violation fails the run, the tests still run.
bash "$root/scripts/check-include-graph.sh" "$root" || status=1
TMPDIR="$run_tmp" ctest --output-on-failure -j "$(nproc)" --timeout 300 || status=$?
bash "$root/scripts/check-leftover-processes.sh" "$run_tmp" "$dir" || status=1
rm -rf "$run_tmp"
exit "$status"
