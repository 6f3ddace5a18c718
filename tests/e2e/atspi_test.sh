#!/bin/bash
# The program under Xvfb with a private session bus and the accessibility bus, driven by
# tests/e2e/atspi_walk.py through AT-SPI. Exits 77 (skipped) where the tools are missing.
# usage: atspi_test.sh <program> <source dir>
set -u
program=$1
source_dir=$2
launcher=/usr/libexec/at-spi-bus-launcher
python=/usr/bin/python3
for tool in Xvfb dbus-run-session "$launcher" "$python"; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done
"$python" -c "import pyatspi" 2>/dev/null || { echo "missing python3-pyatspi"; exit 77; }

work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS

# Xvfb picks a free display and writes its number to the descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

dbus-run-session -- bash -c '
  "$0" --launch-immediately >"$1/atspi.log" 2>&1 &
  launcher=$!
  "$2" "$3/tests/e2e/atspi_walk.py" "$4" "$3/src/l10n/data"
  rc=$?
  kill $launcher 2>/dev/null
  exit $rc
' "$launcher" "$work" "$python" "$source_dir" "$program"
