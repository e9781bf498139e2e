# What the tests of the real program share, sourced by them: a work folder that goes at the end
# with every process started, failing with a word (and the screen, when MMP_SCREENSHOT names a
# file), a display of our own, and the fake BlueZ on a private system bus.
# After sourcing: $work (also the program's XDG_DATA_HOME, XDG_CONFIG_HOME and MMP_HISTORY), pids (append what you start), fail, start_display, start_fakebluez.

work=$(mktemp -d)
pids=()
# What the program keeps (the service history, its settings) stays in the work folder.
mkdir -p "$work/data" "$work/config"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export MMP_HISTORY="$work/data/history.sqlite3"
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -z "${MMP_SCREENSHOT:-}" ] || import -window root "$MMP_SCREENSHOT" || true
  exit 1
}
# A step that fails without a word of its own still says which it was.
set -E
trap 'fail "line $LINENO: \"$BASH_COMMAND\" ended with $?"' ERR

# start_display WIDTH HEIGHT [wm]: Xvfb, exported as DISPLAY, and a session bus of its own, as
# every desktop has, exported as DBUS_SESSION_BUS_ADDRESS; with "wm", openbox on it. Without the
# bus, the first text a window shows has Qt's accessibility bridge start one through
# dbus-launch, which keeps its address in ~/.dbus.
start_display() {
  exec 3<> "$work/display"
  Xvfb -displayfd 3 -screen 0 "${1}x${2}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=:$(head -n1 "$work/display")
  export DISPLAY
  dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$work/session-bus" \
    >"$work/session-bus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/session-bus" ] && break; sleep 0.1; done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/session-bus")
  [ -n "$DBUS_SESSION_BUS_ADDRESS" ] || fail "the session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS
  if [ "${3:-}" = wm ]; then
    # Its log goes to the cache folder, which is the work folder's: two at once in one home
    # would leave theirs behind.
    XDG_CACHE_HOME="$work/cache" openbox --sm-disable >"$work/openbox.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q '#' && break; sleep 0.1; done
  fi
}

# start_fakebluez FAKEBLUEZ [ITS OPTIONS]: the fake BlueZ, exported as DBUS_SYSTEM_BUS_ADDRESS;
# the meter logs every frame it receives to $work/meter.log.
start_fakebluez() {
  "$1" --log "$work/meter.log" "${@:2}" >"$work/fakebluez.env" 2>"$work/fakebluez.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q DBUS_SYSTEM_BUS_ADDRESS "$work/fakebluez.env" 2>/dev/null && break; sleep 0.1; done
  eval "$(grep DBUS_SYSTEM_BUS_ADDRESS "$work/fakebluez.env")" || fail "the fake BlueZ did not start"
  export DBUS_SYSTEM_BUS_ADDRESS
}

# The visible window with this exact title, or nothing.
window_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true; }
wait_for_window() { # TITLE [TENTHS]: prints its id
  local id
  for _ in $(seq "${2:-100}"); do
    id=$(window_named "$1")
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
  fail "no window \"$1\""
}
