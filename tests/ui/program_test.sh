#!/usr/bin/env bash
# The real program on a real X server (Xvfb) against the fake BlueZ and the virtual meter: the
# window opens centred on the screen (there is no window manager to place it), "Search and
# connect" is clicked as an operator clicks it, the record arrives (the meter was read and the
# lamp turned blue), and "Exit" ends the program, which tells the meter first.
# Usage: program_test.sh PROGRAM FAKEBLUEZ (mmp-fakebluez, with its build's virtual meter)
set -euo pipefail
program=$1 fakebluez=$2
source "$(cd "$(dirname "$0")" && pwd)/../support/xsession.sh"

# A display of our own; a private system bus with the fake BlueZ.
screen_width=1024 screen_height=768
start_display $screen_width $screen_height
start_fakebluez "$fakebluez"

"$program" >"$work/program.log" 2>&1 &
program_pid=$!
window=$(xdotool search --sync --name '^Moisture Meter Programmer 1.06$' | head -n1)
eval "$(xdotool getwindowgeometry --shell "$window")" # X, Y, WIDTH, HEIGHT of the client area
off_centre_x=$((2 * X + WIDTH - screen_width)) off_centre_y=$((2 * Y + HEIGHT - screen_height))
[ "${off_centre_x#-}" -le 2 ] && [ "${off_centre_y#-}" -le 2 ] ||
  fail "the window is not centred: ${WIDTH}x${HEIGHT} at $X,$Y on ${screen_width}x${screen_height}"

pixel() { # colour of the client-area pixel at $1,$2 as "r,g,b"
  import -window root -crop "1x1+$((X + $1))+$((Y + $2))" -depth 8 txt:- |
    sed -n 's/.*srgb(\([0-9]*,[0-9]*,[0-9]*\)).*/\1/p;s/.*(\([0-9]*,[0-9]*,[0-9]*\)) .*/\1/p' | head -n1
}
click() { xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1; }

click 101 415 # "Search and connect"
for _ in $(seq 200); do
  [ "$(pixel 19 415)" = "0,0,255" ] && grep -q '^13 ' "$work/meter.log" 2>/dev/null && break
  sleep 0.1
done
[ "$(pixel 19 415)" = "0,0,255" ] || fail "the lamp is not blue: $(pixel 19 415)"
grep -q '^13 ' "$work/meter.log" || fail "the meter was not read"

click 620 415 # "Exit"
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && fail "the program did not end"
wait "$program_pid" || fail "the program ended with $?"
[ "$(tail -n1 "$work/meter.log" | cut -d' ' -f1)" = "19" ] || fail "the meter was not told the link ends"
echo "1 passed, 0 failed"
