#!/usr/bin/env bash
# The real program on a real X server (Xvfb), clicked and typed into as an operator does, each
# step checked against the frames the meter received (its --log):
# - through the fake BlueZ (with --fakebluez): the window opens centred on the screen (there is
#   no window manager to place it), "Search and connect" reads the meter (the lamp turns blue)
#   and "Exit" ends the program, which tells the meter first;
# - through --via tcp:127.0.0.1:PORT to a virtual meter on a TCP port, the whole road: search
#   and connect, the record read, the serial number edited and sent (the meter keeps it), a data
#   file uploaded record by record, "Disconnect", "Exit"; with --shot FILE, the connected window
#   is kept in FILE;
# - a --via that names no virtual meter: the program says so in a box, opens no main window
#   and ends with 2.
# Usage: program_test.sh [--fakebluez FAKEBLUEZ] [--shot FILE] [--wine PREFIX X11_PREFIX]
#                        PROGRAM METER DATA_FILE
#   METER: mmp-virtual-meter; DATA_FILE: an Intel HEX file the window accepts. --wine: the
#   Windows build's programs, under Wine (cmake/wine-run.sh): the meter in the tests' prefix,
#   the window in one of its own on the X display, on the windows platform.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fakebluez='' shot='' program_runner=() meter_runner=()
while :; do
  case "${1:-}" in
  --fakebluez) fakebluez=$2; shift 2 ;;
  --shot) shot=$2; shift 2 ;;
  --wine)
    meter_runner=("$here/../../cmake/wine-run.sh" "$2")
    program_runner=("$here/../../cmake/wine-run.sh" --x11 "$3")
    # Wine's GDI loses thin stems of small text (the I of "Info"); Qt's own FreeType engine
    # draws them as Windows does. Wine hands WINEQT_... on as QT_...
    export WINEQT_QPA_PLATFORM=windows:fontengine=freetype
    shift 3
    ;;
  *) break ;;
  esac
done
program=$1 meter=$2 data_file=$3
source "$here/../support/xsession.sh"
# The service history the program keeps, in the work folder: under Wine in Windows' form.
[ ${#program_runner[@]} -eq 0 ] || MMP_HISTORY="Z:${MMP_HISTORY//\//\\}"

# A display of our own.
screen_width=1024 screen_height=768
start_display $screen_width $screen_height

title='Moisture Meter Programmer 1.06'
# A program's first window, in tenths of a second: under Wine on the X display the program's
# start is a Wine session's (its server and services), seconds on a loaded machine.
first_window=600
# What the program running now wrote, for a failure's message.
program_log=/dev/null
said() { tail -n 5 "$program_log" | tr '\n' ' '; }
# TITLE: waits for the window and for the keyboard to reach it, as a person waits to see it
# before typing; keys sent earlier would go to the window behind it. Qt's own windows take the
# X keyboard focus. Wine's, without a window manager, leave it to follow the pointer
# (PointerRoot, 1) and hand each key on to the window that has the focus in Windows, the one
# in front: the pointer goes onto the window's corner, where a click would do nothing.
wait_for_keys() { # TITLE [TENTHS]
  local id focus
  id=$(wait_for_window "$1" "${2:-300}") || fail "no \"$1\"; the program said: $(said)"
  for _ in $(seq 300); do
    focus=$(xdotool getwindowfocus -f 2>/dev/null || true)
    [ "$focus" = "$id" ] && return
    if [ "$focus" = 1 ]; then
      xdotool mousemove --window "$id" 3 3
      return
    fi
    sleep 0.1
  done
  fail "\"$1\" does not take the keyboard"
}
wait_gone() { # TITLE
  for _ in $(seq 300); do [ -z "$(window_named "$1")" ] && return; sleep 0.1; done
  fail "\"$1\" is still there"
}
pixel() { # colour of the main window's client-area pixel at $1,$2 as "r,g,b"
  import -window root -crop "1x1+$((X + $1))+$((Y + $2))" -depth 8 txt:- |
    sed -n 's/.*srgb(\([0-9]*,[0-9]*,[0-9]*\)).*/\1/p;s/.*(\([0-9]*,[0-9]*,[0-9]*\)) .*/\1/p' | head -n1
}
click() { xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1; }
# The command bytes of the frames the meter received, one a line; $1: its log.
commands() { cut -d' ' -f1 "$1" 2>/dev/null || true; }
count() { commands "$1" | grep -c "^$2\$" || true; } # LOG COMMAND
wait_until() { # WHAT COMMAND...: up to 30 s for the command to succeed
  local what=$1
  shift
  for _ in $(seq 300); do "$@" && return; sleep 0.1; done
  fail "$what"
}
lamp_blue() { [ "$(pixel 19 415)" = "0,0,255" ]; }

# start_program ARGUMENTS...: the program, its window centred on the screen; sets program_pid
# and X, Y, WIDTH, HEIGHT of its client area.
start_program() {
  program_log=$work/program.log
  "${program_runner[@]}" "$program" "$@" >"$program_log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
  window=$(wait_for_window "$title" $first_window) ||
    fail "the program shows no window; it said: $(said)"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local off_centre_x=$((2 * X + WIDTH - screen_width)) off_centre_y=$((2 * Y + HEIGHT - screen_height))
  [ "${off_centre_x#-}" -le 2 ] && [ "${off_centre_y#-}" -le 2 ] ||
    fail "the window is not centred: ${WIDTH}x${HEIGHT} at $X,$Y on ${screen_width}x${screen_height}"
}
# "Exit": the program ends by itself, with 0, having told the meter that the link ends; $1: the
# meter's log, $2: the frames the program may send meanwhile (1 while connected: that one).
exit_program() {
  local frames
  frames=$(($(wc -l <"$1") + $2))
  click 620 415
  for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$program_pid" 2>/dev/null && fail "the program did not end"
  wait "$program_pid" || fail "the program ended with $?"
  [ "$(commands "$1" | tail -n1)" = 19 ] || fail "the meter was not told the link ends"
  [ "$(wc -l <"$1")" = "$frames" ] || fail "the program's last frames: $(tail -n3 "$1" | tr '\n' ' ')"
}

# --- Through the fake BlueZ ------------------------------------------------------------------
if [ -n "$fakebluez" ]; then
  start_fakebluez "$fakebluez"
  start_program
  # Nothing is kept yet, and nothing waits in the spool: SQLite is not loaded on the way to the
  # window.
  ! grep -q '/libsqlite3\.so' "/proc/$program_pid/maps" ||
    fail "the program loaded SQLite before it kept anything"
  click 101 415 # "Search and connect"
  wait_until "the meter was not read (the lamp is $(pixel 19 415))" \
    eval 'lamp_blue && [ "$(count "$work/meter.log" 13)" -ge 1 ]'
  # The read is kept in the bench's own SQLite history, for which libpq is never loaded.
  wait_until "the read was not kept in the SQLite history" \
    grep -q '/libsqlite3\.so' "/proc/$program_pid/maps"
  ! grep -q '/libpq\.so' "/proc/$program_pid/maps" ||
    fail "the program loaded libpq for its SQLite history"
  exit_program "$work/meter.log" 1
  echo "ok: through the fake BlueZ"
fi

# --- Through --via to a virtual meter on a TCP port ------------------------------------------
via_log=$work/via-meter.log state=$work/via-meter.state
"${meter_runner[@]}" "$meter" --tcp 0 --log "$via_log" --state "$state" >"$work/via-meter.out" 2>&1 &
pids+=($!)
wait_until "the virtual meter did not start: $(cat "$work/via-meter.out")" \
  grep -q 'listening on 127\.0\.0\.1:[0-9]' "$work/via-meter.out"
address=$(sed -n 's/.*listening on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$work/via-meter.out" | tr -d '\r')

start_program --via "tcp:$address"
click 101 415 # "Search and connect"
wait_until "the meter was not read through --via (the lamp is $(pixel 19 415))" \
  eval 'lamp_blue && [ "$(count "$via_log" 13)" -ge 1 ]'
# For the eye only: Windows' style fades a check box into its new state.
[ -z "$shot" ] || { sleep 1; import -window root "$shot"; }

# Serial No. (Edit1) becomes 4242: typed over, left with Tab, sent.
click 105 47
xdotool key ctrl+a
xdotool type --delay 50 4242
xdotool key Tab
click 253 415 # "Send parameters"
wait_until "the record was not sent" eval '[ "$(count "$via_log" 12)" -ge 1 ]'
# The meter keeps it: SerialNo first in its record, most significant byte first.
wait_until "the meter does not hold serial number 4242: $(head -c 8 "$state" 2>/dev/null)" \
  eval '[ "$(head -c 4 "$state" 2>/dev/null | tr a-f A-F)" = 1092 ]'

# "Send data": the file typed into the file dialog, the upload confirmed, every record but the
# file's first and last sent.
records=$(($(grep -c '^:' "$data_file") - 2))
# Under Wine in Windows' form: the root of the Unix file system is drive Z:.
[ ${#program_runner[@]} -eq 0 ] && typed_path=$data_file || typed_path="Z:${data_file//\//\\}"
click 356 415
wait_for_keys 'Open INHEX32 file'
xdotool type --delay 20 "$typed_path"
xdotool key Return
wait_for_keys 'Confirm upload'
xdotool key Return
wait_until "$(count "$via_log" 11) of $records records uploaded" \
  eval '[ "$(count "$via_log" 11)" = "$records" ]'
wait_gone Progress
wait_until "the lamp is not blue after the upload: $(pixel 19 415)" lamp_blue

click 101 415 # "Disconnect"
wait_until "the meter was not told the link ends" eval '[ "$(commands "$via_log" | tail -n1)" = 19 ]'
wait_until "the lamp is still blue" eval '! lamp_blue'
exit_program "$via_log" 0
echo "ok: through --via $address"

# --- A --via that names no virtual meter -------------------------------------------------------
program_log=$work/refused.log
"${program_runner[@]}" "$program" --via tcp:meter.local:5000 >"$program_log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
wait_for_keys Error $first_window
[ -z "$(window_named "$title")" ] || fail "the main window opened for a bad --via"
xdotool key Return
status=0
for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
wait "$program_pid" || status=$?
[ "$status" = 2 ] || fail "a bad --via ended with $status, not 2"
grep -q -- '--via tcp:meter.local:5000: wanted unix:PATH or tcp:127.0.0.1:PORT' \
  "$work/refused.log" || fail "a bad --via was not explained: $(cat "$work/refused.log")"
echo "ok: a bad --via is refused"
