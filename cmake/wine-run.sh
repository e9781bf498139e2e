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
  # are started here, away from the output that the caller collects: they hold on to the
  # standard streams they are given for as long as the server lives.
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"
exec wine "$@"
