# The Debian packages the build, the program and the tests need, and their installation.
# Sourced by scripts/run and scripts/test.

mmp_packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev                   # libFuzzer and the sanitizer runtimes for clang
  lld                                     # the release build lays the start path side by side
  qt6-base-dev                            # Qt 6 Widgets, DBus and Test
  libfontconfig-dev                       # the window reads the font configuration early
  fonts-liberation                        # metric-compatible faces for Courier New and Arial
  dbus-daemon python3-dbusmock python3-gi # the private bus and the fake BlueZ
  xvfb xdotool imagemagick                # the program's test on a real X server
  openbox                                 # a window manager where the windows' stacking matters
  libcli11-dev nlohmann-json3-dev         # dlmx's command line and its JSON record
  libsqlite3-dev libpq-dev libglib2.0-dev # the service history: SQLite, PostgreSQL, SHA-256
  sqlite3                                 # the history benchmark's baseline: the command-line client
  postgresql                              # the history's tests run a PostgreSQL server
  help2man appstream dpkg-dev file        # the Debian package: man page, metainfo, shlibdeps
  g++-mingw-w64-x86-64-posix              # the windows preset: 64-bit Windows, posix threads
  googletest                              # GoogleTest's sources, built for Windows
  wine wine64                             # the Windows programs' tests (wine: the command)
  # Wine's preloader reserves the Windows address ranges before anything else is mapped; without it
  # (only suggested by wine64), a mapping placed at random by the kernel now and then took one of
  # those ranges and a test program ended at once with status 1 and no word (WineHQ's developer
  # guide, "Laying out the address space").
  wine64-preloader
  qt6-base-dev-tools make perl tcl        # the Windows libraries' builds (windows-deps.sh):
                                          # Qt's moc, uic, rcc; OpenSSL's Configure; SQLite's
                                          # amalgamation is made with tclsh
  nsis                                    # makensis: the Windows installer
)

# Installs the packages that are missing (with sudo when not root).
mmp_install_packages() {
  local missing=() package
  for package in "${mmp_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
}
