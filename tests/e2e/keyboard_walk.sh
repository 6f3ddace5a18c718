#!/bin/bash
# The real program under Xvfb driven by the keyboard alone (xdotool), without a session bus:
# a card with a local image saved with Ctrl+Enter, then a card written, left for two other
# sections and saved on return; then, after a restart, every card rescheduled from the FSRS
# dialog with Return. The cards are read back from the profile's database. Screenshots of the
# confirmation and its outcome go to <output dir> (where ImageMagick is). Exits 77 (skipped) where the tools are missing.
# usage: keyboard_walk.sh <program> [<output dir>]
set -u
program=$1
output=${2:-}
for tool in Xvfb xdotool sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config QT_QPA_PLATFORM=xcb
unset AT_SPI_BUS_ADDRESS
export DBUS_SESSION_BUS_ADDRESS=disabled:

exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

# A small red picture to insert.
python3 - "$work/home/red.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
rows = b''.join(b'\x00' + b'\xff\x00\x00' * 4 for _ in range(4))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 4, 8, 2, 0, 0, 0))
       + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
open(sys.argv[1], 'wb').write(png)
PY

press() { xdotool key --delay 100 "$@"; sleep 0.6; }
type_text() { xdotool type --delay 30 "$1"; sleep 0.4; }
shot() { [ -n "$output" ] && command -v import >/dev/null && mkdir -p "$output" && import -window root "$output/keyboard_walk_$1.png"; }
start_program() {
  "$program" >>"$work/app.log" 2>&1 &
  app=$!
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^quibbet$' | head -n1)
  [ -n "$window" ] || { echo "FAIL: no window"; cat "$work/app.log"; exit 1; }
  sleep 3
  xdotool windowfocus --sync "$window"
  sleep 1
}
start_program

# The Statistics item has the focus at start; two to the right is Cards, whose editor takes it.
press Right Right Return
sleep 1.5
type_text "Which colour is this?"; press Return; type_text "Red"
# Out of the text (Ctrl+Tab) past Save and the group button to the image button; its menu's
# first row is "Local image", and Qt's own file dialog starts in its file name field.
press ctrl+Tab Tab Tab space
sleep 1
press Down Return
sleep 2
type_text "$HOME/red.png"; press Return
sleep 2
# No window manager here gives the window its focus back, as a desktop does.
xdotool windowfocus --sync "$window"
sleep 1
press ctrl+Return
sleep 2

# A card written, then Statistics and Settings visited from the bar, then saved back in Cards.
type_text "Kept front"; press Return; type_text "Kept back"
press shift+Tab          # out of the editor to the bar's last item
press Home Return        # Statistics; the focus stays on its item
sleep 1.5
press End Return         # Settings
sleep 1.5
press Left Return        # Cards again: the editor takes the focus
sleep 1.5
press ctrl+Return
sleep 2

database=$(find "$HOME" -name quibbet.db | head -n1)
[ -n "$database" ] || { echo "FAIL: no profile database"; cat "$work/app.log"; exit 1; }
cards=$(sqlite3 "$database" "SELECT front || '|' || back FROM cards ORDER BY front")
echo "$cards"
fail=0
grep -q '^Kept front|Kept back$' <<<"$cards" || { echo "FAIL: the card written before the section switches was not saved"; fail=1; }
grep -q '^Which colour is this?|Red' <<<"$cards" || { echo "FAIL: the card with the picture was not saved"; fail=1; }
grep -q '\[media:image:' <<<"$cards" || { echo "FAIL: no picture in the saved card"; fail=1; }
[ "$fail" = 0 ] || { cat "$work/app.log"; exit 1; }

# Rescheduling leaves new cards alone: make both cards reviewed ones, due in 20 days after
# 30 scheduled, while the program is closed, so that it reads them afresh.
kill "$app" && wait "$app" 2>/dev/null
app=
now=$(date +%s%3N)
day=86400000
due=$((now + 20 * day))
sqlite3 "$database" "UPDATE cards SET state = 2, reps = 3, stability = 20, difficulty = 5, elapsed_days = 10,
  scheduled_days = 30, last_review = $((now - 10 * day)), next_review = $due"
start_program

# Settings from the bar (the Statistics item has the focus), into its page (Sign In), past
# Theme, Language and Review Reminder to FSRS Settings; in its dialog past the five sliders,
# two switches, the leech action, the weights and their two buttons to Reschedule All Cards.
press End Return
sleep 1.5
press Return
press Tab Tab Tab Tab Return
sleep 2
for _ in $(seq 12); do press Tab; done
press Return
sleep 1.5
shot confirm_reschedule
press Return            # Confirm Reschedule, the focused default button
sleep 1                 # the result shows for three seconds
shot rescheduled
sleep 1

moved=$(sqlite3 "$database" "SELECT count(*) FROM cards WHERE next_review <> $due AND stability <> 20")
echo "rescheduled cards: $moved"
[ "$moved" = 2 ] || { echo "FAIL: Return in Confirm Reschedule did not reschedule both cards"; fail=1; }
[ "$fail" = 0 ] || cat "$work/app.log"
exit $fail
