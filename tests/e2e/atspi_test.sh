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

# A session bus that starts nothing by itself: what runs on it is what the test started.
cat >"$work/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# A notification daemon on the bus, as on a desktop, where dunst is installed; with
# QUIBBET_E2E_NO_DAEMON=1 the walk runs without one.
daemon=
if [ -z "${QUIBBET_E2E_NO_DAEMON:-}" ] && command -v dunst >/dev/null; then daemon=dunst; fi

dbus-run-session --config-file="$work/session.conf" -- bash -c '
  "$0" --launch-immediately >"$1/atspi.log" 2>&1 &
  launcher=$!
  notifier=
  if [ -n "$5" ]; then
    dunst >"$1/dunst.log" 2>&1 &
    notifier=$!
    for _ in $(seq 100); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q "boolean true" && break
      sleep 0.1
    done
    echo "walking with dunst on the session bus"
  fi
  "$2" "$3/tests/e2e/atspi_walk.py" "$4" "$3/src/l10n/data"
  rc=$?
  kill $launcher $notifier 2>/dev/null
  exit $rc
' "$launcher" "$work" "$python" "$source_dir" "$program" "$daemon"
