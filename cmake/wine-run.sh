#!/bin/sh
# wine-run.sh [--x11] PREFIX PROGRAM [ARGUMENTS...]: runs a Windows program under Wine in the
# Wine prefix PREFIX, quietly. The first run creates the prefix (this takes a while); runs
# started meanwhile wait for it.
# Without --x11 the prefix has no display: Wine's null display driver, on which a program's
# windows (Qt's on its offscreen platform) need no X server. With --x11 the prefix (another
# one) shows its windows on $DISPLAY, one program at a time: its Wine server ends with the
# program, so that the next one, on another X display, starts Wine's desktop afresh there.
set -eu
x11=false
if [ "$1" = --x11 ]; then
  x11=true
  shift
fi
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No .NET and no browser engine: nothing here needs them, and the prefix is made offline. No
# menu entries, which the prefix would add to the home folder (~/.local/share/applications).
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -e "$prefix/.ready" ]; then
    wine wineboot --init </dev/null >/dev/null 2>&1 9>&-
    # Qt 6 runs on Windows 10 and later only, and refuses Wine's default, Windows 7.
    wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1 9>&-
    if [ "$x11" = false ]; then
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
        </dev/null >/dev/null 2>&1 9>&-
    fi
    wineserver --wait
    touch "$prefix/.ready"
  fi
  # Wine's server and its services take seconds to start, a program then a fraction of one:
  # the server stays up between the programs that ctest runs one after another. The services
  # are started away from the output that the caller collects: they hold on to the standard
  # streams they are given for as long as the server lives (a program that starts the server
  # itself leaves its own streams to them, and ctest waits for those till its time-out). A
  # server that is up here may still end on its idle time-out before this program reaches it:
  # so a program without output reaches it first, starting it and its services if it has to,
  # and this one follows within milliseconds, long before the server's 30 s run out again.
  # A program on the X display has the prefix to itself and ends its server (below).
  if [ "$x11" = false ]; then
    wineserver -p30 </dev/null >/dev/null 2>&1 9>&- || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"
if [ "$x11" = false ]; then
  exec wine "$@"
fi
# The program's end, or a signal to this script (a test that ends it), ends the server and so
# every process of the prefix, before this script ends: a next program started at once would
# otherwise find the server still going down, and its windows never come.
end_server() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
wine "$@" &
program=$!
trap 'end_server; exit 143' TERM INT
status=0
wait "$program" || status=$?
end_server
exit "$status"
