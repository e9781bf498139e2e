#!/usr/bin/env bash
# The small windows and the boxes stand in front of the main window under a window manager, as
# X stacks them: the real program on Xvfb with openbox, against the fake BlueZ and the virtual
# meter behind a slow link (tests/ui/slowlink.py), so that an upload lasts. Each window is
# transient for the main window itself (WM_TRANSIENT_FOR), centred on it, and a click on the
# main window leaves it in front; "Searching...." cancels on Escape and on the window manager's
# close, the focus then returns to "Search and connect", which Enter presses; Exit during an
# upload leaves the progress window in front, moving, until the upload has ended.
# Usage: program_stacking_test.sh PROGRAM FAKEBLUEZ METER (mmp-virtual-meter)
set -euo pipefail
program=$1 fakebluez=$2 meter=$3
here=$(cd "$(dirname "$0")" && pwd)
# MMP_SCREENSHOT=FILE keeps what the screen showed at a failure.
source "$here/../support/xsession.sh"
for tool in Xvfb openbox xdotool xprop xwininfo import gdbus python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

# A display of our own, with a window manager on it.
start_display 1024 768 wm

# The fake BlueZ, whose meter answers each piece the program sends 30 ms late.
cat >"$work/meter" <<EOF
#!/bin/sh
exec python3 "$here/slowlink.py" 0.03 "$meter" "\$@"
EOF
chmod +x "$work/meter"
start_fakebluez "$fakebluez" --meter "$work/meter"
bluez() { gdbus call --address "$DBUS_SYSTEM_BUS_ADDRESS" --dest org.bluez "$@" >/dev/null; }
# Under another name the search does not find the meter and goes on until it is cancelled.
name_meter() {
  bluez --object-path /org/bluez/hci0/dev_00_1A_7D_DA_71_13 \
    --method org.freedesktop.DBus.Mock.UpdateProperties org.bluez.Device1 "{'Name': <'$1'>}"
}

# --- What X says -------------------------------------------------------------------------
hex() { printf '0x%x' "$1"; }
wait_gone() { # TITLE [TENTHS]
  for _ in $(seq "${2:-100}"); do [ -z "$(window_named "$1")" ] && return; sleep 0.1; done
  fail "\"$1\" is still there"
}
transient_for() { xprop -id "$1" WM_TRANSIENT_FOR | sed -n 's/.*# \(0x[0-9a-f]*\).*/\1/p'; }
# The window manager's frame around a window: its ancestor that is a child of the root.
frame_of() {
  local id root parent
  id=$(hex "$1")
  root=$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
  while :; do
    parent=$(xwininfo -children -id "$id" | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')
    [ -n "$parent" ] || return 1
    [ "$parent" = "$root" ] && { echo "$id"; return; }
    id=$parent
  done
}
# Where a window's frame stands among the root's children, counted from the top (xwininfo lists
# them top first).
stack_place() { xwininfo -root -children | grep -n "^ *$(frame_of "$1") " | cut -d: -f1; }
geometry() { # ID: sets x y w h, the client area on the screen
  local info
  info=$(xwininfo -id "$1")
  x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  w=$(sed -n 's/.*Width: *//p' <<<"$info")
  h=$(sed -n 's/.*Height: *//p' <<<"$info")
}
# TITLE ID: the window is transient for the main window, centred on it and in front of it.
check_in_front() {
  local title=$1 id=$2
  [ "$(transient_for "$id")" = "$(hex "$main")" ] ||
    fail "\"$title\" is transient for $(transient_for "$id"), not the main window $(hex "$main")"
  xwininfo -id "$id" | grep -q 'Map State: IsViewable' || fail "\"$title\" is not viewable"
  [ "$(stack_place "$id")" -lt "$(stack_place "$main")" ] || fail "\"$title\" is behind the main window"
}
check_centred() { # TITLE ID
  geometry "$2"
  local dx=$((2 * x + w - 2 * main_x - main_w)) dy=$((2 * y + h - 2 * main_y - main_h))
  { [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ]; } || fail "\"$1\" is not centred on the main window: ${w}x$h at $x,$y"
}
click() { xdotool mousemove "$((main_x + $1))" "$((main_y + $2))" click 1; }
pixel() { # colour of the main window's client-area pixel at $1,$2 as "r,g,b"
  import -window root -crop "1x1+$((main_x + $1))+$((main_y + $2))" -depth 8 txt:- |
    sed -n 's/.*srgb(\([0-9]*,[0-9]*,[0-9]*\)).*/\1/p;s/.*(\([0-9]*,[0-9]*,[0-9]*\)) .*/\1/p' | head -n1
}
wait_active() { # ID TITLE
  for _ in $(seq 100); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return; sleep 0.1; done
  fail "\"$2\" is not the active window"
}

name_meter Velmor-elsewhere
"$program" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
main=$(wait_for_window 'Moisture Meter Programmer 1.06' 300)
geometry "$main"
main_x=$x main_y=$y main_w=$w main_h=$h

# --- The search prompt --------------------------------------------------------------------
click 101 415 # "Search and connect"
prompt=$(wait_for_window 'Searching....')
check_in_front 'Searching....' "$prompt"
check_centred 'Searching....' "$prompt"
click 300 100 # the disabled main window
sleep 0.3
check_in_front 'Searching....' "$prompt"
wait_active "$prompt" 'Searching....' # it takes the disabled main window's activation
xdotool key Escape
wait_gone 'Searching....'
wait_active "$main" 'Moisture Meter Programmer 1.06'
xdotool key Return # "Search and connect" has the focus again
prompt=$(wait_for_window 'Searching....' 50)
wait_active "$prompt" 'Searching....'
xdotool key alt+F4 # the window manager's close
wait_gone 'Searching....'

# --- The "Wait" window, while the link opens for a second -----------------------------------
name_meter Velmor-DLMX20k
bluez --object-path / --method org.bluez.Mock.SetConnectDelay 1.0
wait_active "$main" 'Moisture Meter Programmer 1.06'
xdotool key KP_Enter
waiting=$(wait_for_window 'Wait')
check_in_front 'Wait' "$waiting"
check_centred 'Wait' "$waiting"
wait_gone 'Wait'
for _ in $(seq 100); do grep -q '^13 ' "$work/meter.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^13 ' "$work/meter.log" || fail "the meter was not read"
# The meter logs the command as it receives it; the lamp turns blue once its reply is in.
for _ in $(seq 100); do [ "$(pixel 19 415)" = "0,0,255" ] && break; sleep 0.1; done
[ "$(pixel 19 415)" = "0,0,255" ] || fail "the lamp is not blue: $(pixel 19 415)"

# --- An upload, and Exit while it runs -------------------------------------------------------
records=300 # long enough for the checks before Exit on a loaded machine
{
  echo ':020000040000FA'
  for i in $(seq 0 $((records - 1))); do printf ':10%04X0000000000000000000000000000000000\n' $((16 * i)); done
  echo ':00000001FF'
} >"$work/data.hex"
click 356 415 # "Send data"
dialog=$(wait_for_window 'Open INHEX32 file')
check_in_front 'Open INHEX32 file' "$dialog"
wait_active "$dialog" 'Open INHEX32 file'
# The dialog completes what is typed from a folder it reads in the background: a Return that
# meets its completion opens the folder instead. Once in the folder, the name alone is enough.
box=
for name in "$work/data.hex" data.hex data.hex; do
  xdotool type --delay 5 "$name"
  sleep 0.3
  xdotool key Return
  for _ in $(seq 20); do
    box=$(window_named 'Confirm upload')
    [ -n "$box" ] && break
    sleep 0.1
  done
  [ -n "$box" ] && break
done
[ -n "$box" ] || fail "no window \"Confirm upload\""
check_in_front 'Confirm upload' "$box"
wait_active "$box" 'Confirm upload'
xdotool key Return # Yes
progress=$(wait_for_window 'Progress')
check_in_front 'Progress' "$progress"
check_centred 'Progress' "$progress"
click 300 100 # the main window, enabled during an upload
sleep 0.3
check_in_front 'Progress' "$progress"
click 620 415 # "Exit": the upload runs to its end first
sleep 0.3
kill -0 "$program_pid" 2>/dev/null || fail "the upload was over before Exit: make it longer"
check_in_front 'Progress' "$progress"
geometry "$progress"
bar() { import -window root -crop "${w}x$h+$x+$y" -depth 8 rgb:- | md5sum; }
before=$(bar) moved=
for _ in $(seq 30); do
  sleep 0.1
  kill -0 "$program_pid" 2>/dev/null || fail "the upload was over before Exit: make it longer"
  [ "$(bar)" != "$before" ] && { moved=yes; break; }
done
[ -n "$moved" ] || fail "the progress window does not move during the wait"
check_in_front 'Progress' "$progress"
for _ in $(seq 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && fail "the program did not end"
wait "$program_pid" || fail "the program ended with $?"
[ "$(grep -c '^11 ' "$work/meter.log")" = "$records" ] || fail "the meter got $(grep -c '^11 ' "$work/meter.log") of $records records"
[ "$(tail -n1 "$work/meter.log" | cut -d' ' -f1)" = "19" ] || fail "the meter was not told the link ends"
echo "1 passed, 0 failed"
