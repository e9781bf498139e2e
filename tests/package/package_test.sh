#!/usr/bin/env bash
# The Debian package, unpacked into a scratch folder as dpkg would lay it out: both programs run
# from there, the man pages name what they should, the AppStream metainfo validates, the desktop
# entry and the icons are in place, and dpkg-shlibdeps gave the dependencies.
# usage: package_test.sh [DEB]   (without DEB: scripts/package makes it first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(MMP_WINDOWS=0 "$here/../../scripts/package")
fi
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

for file in usr/bin/dlmx usr/bin/moisture-meter-programmer; do
  [ -x "$root/$file" ] || fail "$file is not in the package"
done
help=$("$root/usr/bin/dlmx" --help) || fail "the unpacked dlmx --help did not exit 0"
for command in scan read write upload check; do
  grep -q "^  $command " <<<"$help" || fail "dlmx --help does not name $command"
done
# No pipe ends early in this script: under pipefail a reader that stops first (grep -q, awk's
# exit) leaves the writer to die of SIGPIPE once its output outgrows the pipe, and the script
# would stop there.
version=$("$root/usr/bin/dlmx" --version) || fail "the unpacked dlmx --version did not exit 0"
[ "$version" = "dlmx $(dpkg-deb -f "$deb" Version)" ] ||
  fail "dlmx --version is not the package's version: $version"

"$here/manpage_test.sh" "$root/usr/share/man/man1/dlmx.1.gz" || failed=1
[ -s "$root/usr/share/man/man1/moisture-meter-programmer.1.gz" ] ||
  fail "no man page of moisture-meter-programmer"

metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no AppStream metainfo"
appstreamcli validate --no-net "${metainfo[@]}" >&2 || fail "the metainfo does not validate"

desktop=$root/usr/share/applications/moisture-meter-programmer.desktop
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx "Exec=moisture-meter-programmer" "$desktop" || fail "the desktop entry runs something else"
for icon in usr/share/icons/hicolor/128x128/apps/moisture-meter-programmer.png \
  usr/share/icons/hicolor/scalable/apps/moisture-meter-programmer.svg; do
  [ -s "$root/$icon" ] || fail "$icon is not in the package"
done

depends=$(dpkg-deb -f "$deb" Depends)
depends_packages=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
# SQLite is loaded at run time, once a history is opened: Depends names it all the same.
for library in libc6 libstdc++6 libqt6core6 libqt6dbus6 libqt6widgets6 libsqlite3-0; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
# libpq is loaded at run time, for a PostgreSQL history alone: no program links it, and the
# package recommends it, as dpkg-shlibdeps cannot see it.
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qw libpq5 <<<"$recommends" || fail "Recommends lacks libpq5: $recommends"
for file in usr/bin/dlmx usr/bin/moisture-meter-programmer; do
  ! objdump -p "$root/$file" | awk '$1 == "NEEDED" { print $2 }' | grep -q '^libpq' ||
    fail "$file links libpq, which it should load only for a PostgreSQL history"
done
# Every shared library either program needs comes with a package in Depends (the service
# history's SQLite and GLib too, once a program links them).
for file in usr/bin/dlmx usr/bin/moisture-meter-programmer; do
  for needed in $(objdump -p "$root/$file" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldconfig -p | awk -v lib="$needed" '!found && $1 == lib && /x86-64/ { print $NF; found = 1 }')
    [ -n "$path" ] || { fail "$file needs $needed, which this machine does not have"; continue; }
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
    package=${owner%%:*}
    [ -n "$package" ] || { fail "no package holds $path ($needed)"; continue; }
    grep -qxF "$package" <<<"$depends_packages" ||
      fail "$file needs $needed of $package, which Depends lacks: $depends"
  done
done

if [ "$failed" = 0 ]; then
  echo "package_test: $(basename "$deb"): 1 passed, 0 failed"
else
  echo "package_test: $(basename "$deb"): 0 passed, 1 failed"
fi
exit "$failed"
