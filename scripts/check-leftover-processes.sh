#!/usr/bin/env bash
# Fails when tests left a process behind: anything whose command line lies in the run's temporary
# directory, or a test program of the build directory still running. Prints and ends them.
set -uo pipefail
tmp="$1"
build="$2"
leftovers() {
  local p pid stat cmd exe
  local -a args
  for p in /proc/[0-9]*; do
    pid="${p#/proc/}"
    [ "$pid" = "$$" ] && continue
    { read -r stat < "$p/stat"; } 2>/dev/null || continue
    # Zombies wait for their parent; they run nothing.
    stat="${stat##*) }"
    [ "${stat%% *}" = Z ] && continue
    { mapfile -d '' args < "$p/cmdline"; } 2>/dev/null || continue
    cmd="${args[*]}"
    if [[ "$cmd" == *"$tmp/"* ]]; then
      echo "$pid $cmd"
    elif [[ "$cmd" == *quibbet_*_tests* ]]; then
      exe="$(readlink "$p/exe" 2>/dev/null)"
      [[ "$exe" == "$build"/tests/quibbet_*_tests ]] && echo "$pid $cmd"
    fi
  done
}
# A process killed as its test ended may take a moment to go.
for _ in 1 2 3 4 5; do
  found="$(leftovers)"
  [ -z "$found" ] && exit 0
  sleep 1
done
echo "Tests left these processes running:" >&2
echo "$found" >&2
echo "$found" | awk '{ print $1 }' | xargs -r kill -9 2>/dev/null
exit 1
