#!/usr/bin/env bash
# dlmx's man page exists and names every command: in the list of commands and with a section of
# its own. usage: manpage_test.sh DLMX.1.GZ
set -euo pipefail
page=${1:?usage: $0 DLMX.1.GZ}
[ -s "$page" ] || { echo "FAIL: no man page at $page" >&2; exit 1; }
source=$(gzip -dc "$page")
failed=0
for command in scan read write upload forget check doctor history "history show"; do
  if ! grep -qx "\.SS $command" <<<"$source"; then
    echo "FAIL: the man page has no section for the command $command" >&2
    failed=1
  fi
done
for command in scan read write upload forget check doctor history; do
  if ! grep -qx "$command" <<<"$source"; then
    echo "FAIL: the man page does not name the command $command" >&2
    failed=1
  fi
done
for code in 0 1 2 3 4 5; do
  grep -qx "$code" <<<"$source" || { echo "FAIL: exit code $code is missing" >&2; failed=1; }
done
exit "$failed"
