#!/bin/bash
# One scenario of tests/e2e/cloud_e2e.py: the real program under Xvfb on a private session bus
# with the accessibility bus, against the fake cloud service on 127.0.0.1. Exits 77 (skipped)
# where the tools are missing.
# usage: cloud_test.sh <program> <fake_cloud> <source dir> <scenario>
set -u
program=$1
fake_cloud=$2
source_dir=$3
scenario=$4
launcher=/usr/libexec/at-spi-bus-launcher
python=/usr/bin/python3
for tool in Xvfb dbus-run-session "$launcher" "$python"; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done
"$python" -c "import pyatspi" 2>/dev/null || { echo "missing python3-pyatspi"; exit 77; }

work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/run"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS QUIBBET_CLOUD_URL

# True when a client can open the display named by DISPLAY.
connects='import ctypes, sys; xcb = ctypes.CDLL("libxcb.so.1"); xcb.xcb_connect.restype = ctypes.c_void_p
c = xcb.xcb_connect(None, None); sys.exit(1 if xcb.xcb_connection_has_error(ctypes.c_void_p(c)) else 0)'

# A display number of our own, drawn at random: a number just given up by a server that is
# still ending can lose its socket under the next server, which then takes no client. The
# server must not reset when its last client leaves, or a program connecting then is refused.
xvfb=
for _ in $(seq 8); do
  n=$((RANDOM % 900 + 100))
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -nolisten tcp -noreset -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do
    if [ -S "/tmp/.X11-unix/X$n" ] || ! kill -0 $xvfb 2>/dev/null; then break; fi
    sleep 0.1
  done
  sleep 0.3
  if kill -0 $xvfb 2>/dev/null && ! grep -q "already running" "$work/xvfb.log" && DISPLAY=:$n "$python" -c "$connects"; then
    break
  fi
  kill $xvfb 2>/dev/null
  wait $xvfb 2>/dev/null
  xvfb=
done
[ -n "$xvfb" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$n

# A bus that starts no service by itself: what the program meets there is what this script runs.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# A notification daemon on the bus, as on a desktop, where dunst is installed; with
# QUIBBET_E2E_NO_DAEMON=1 the scenario runs without one.
daemon=
if [ -z "${QUIBBET_E2E_NO_DAEMON:-}" ] && command -v dunst >/dev/null; then daemon=dunst; fi

# Each try in a folder of its own, so that a retry starts from fresh homes.
run_once() {
mkdir -p "$work/try$1"
dbus-run-session --config-file="$work/bus.conf" -- bash -c '
  "$0" --launch-immediately >"$1/atspi.log" 2>&1 &
  launcher=$!
  notifier=
  if [ -n "$7" ]; then
    printf "[global]\n    timeout = 30\n" >"$1/dunstrc"
    dunst -config "$1/dunstrc" >"$1/dunst.log" 2>&1 &
    notifier=$!
    for _ in $(seq 100); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q "boolean true" && break
      sleep 0.1
    done
  fi
  "$2" "$3/tests/e2e/cloud_e2e.py" "$4" "$5" "$3/src/l10n/data" "$6" "$1"
  rc=$?
  kill $launcher $notifier 2>/dev/null
  exit $rc
' "$launcher" "$work/try$1" "$python" "$source_dir" "$program" "$fake_cloud" "$scenario" "$daemon"
}
run_once 1
rc=$?
# 3: a program crashed inside Qt's accessibility bridge (see cloud_e2e.py); one more try, said aloud.
if [ $rc -eq 3 ]; then
  echo "RETRY: the program crashed during $scenario; running it once more"
  run_once 2
  rc=$?
fi
if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
  kill -0 $xvfb 2>/dev/null || echo "Xvfb on $DISPLAY had ended"
  tail -5 "$work/xvfb.log"
fi
exit $rc
