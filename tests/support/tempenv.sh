#!/usr/bin/env bash
# Runs a test program as the window's tests run it: with data and configuration folders of its
# own (xsession.sh makes them), so that what the program keeps (the service history, its
# settings) never reaches the user's; with --display, on an X server of its own (Xvfb) through
# Qt's xcb platform, where a window is a real X client.
# Usage: tempenv.sh [--display] PROGRAM [ARGUMENTS]
set -uo pipefail
source "$(cd "$(dirname "$0")" && pwd)/xsession.sh"
if [ "${1:-}" = --display ]; then
  shift
  start_display 1920 1080 wm
  export QT_QPA_PLATFORM=xcb
fi
status=0
"$@" || status=$?
exit "$status"
