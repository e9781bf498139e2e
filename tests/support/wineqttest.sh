#!/usr/bin/env bash
# Runs a QtTest program of the Windows build under the emulator (Wine) and prints its log on
# standard output, where ctest collects it. A Windows program without a console of its own
# (ctest's pipes are none) has QtTest write its lines to the debugger instead, where nobody
# reads them; with -o they go to a file, printed here.
# Usage: wineqttest.sh EMULATOR... PROGRAM [ARGUMENTS]
set -uo pipefail
log=$(mktemp --suffix=.txt)
trap 'rm -f "$log"' EXIT
status=0
"$@" -o "$log,txt" || status=$?
cat "$log"
exit "$status"
