#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGUMENTS...]: runs a Windows program under Wine in the Wine
# prefix PREFIX, quietly. The first run creates the prefix (this takes a while); runs started
# meanwhile wait for it.
set -eu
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
  wineserver -p30 </dev/null >/dev/null 2>&1 9>&- || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
) 9>"$prefix.lock"
exec wine "$@"
