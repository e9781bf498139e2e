#!/usr/bin/env bash
# The libraries the Windows build needs and Debian ships for Linux only (Qt 6, SQLite, libpq
# and the OpenSSL under it), cross-built for 64-bit Windows with Debian's mingw-w64 from
# Debian's own source packages, with Debian's patches, and nothing downloaded but those.
# Sourced by scripts/test and scripts/package; run by hand it builds what is missing and prints
# the prefixes (the value for MMP_WINDOWS_PREFIX), one a line.
#
# Each library is installed into a prefix of its own under
#   ${XDG_CACHE_HOME:-~/.cache}/mmp/windows-deps/NAME-VERSION-HASH
# where VERSION is the Debian source package's and HASH stands for the toolchain's version, the
# recipe below and what the library was built on: anything that changes the result gives a new
# prefix, and an unchanged one is reused. A prefix counts only once its stamp (.complete) is
# written, after a whole install; a prefix without one is the remains of an interrupted build
# and is built again. The first build takes long (Qt above all, see the README), every later
# run seconds.

mmp_windows_deps_cache=${XDG_CACHE_HOME:-$HOME/.cache}/mmp/windows-deps
mmp_windows_triplet=x86_64-w64-mingw32
mmp_windows_deps_self=$(realpath "${BASH_SOURCE[0]}")
# How many compilers the builds run at once.
mmp_windows_deps_jobs=${MMP_WINDOWS_DEPS_JOBS:-$(nproc)}

mmp_windows_deps_log() {
  echo "windows-deps: $*" >&2
}

mmp_windows_deps_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Gives apt the source packages of the Debian release the machine runs, from the mirrors it
# already uses: a deb-src twin of each deb entry of this release (codename or codename-*) in a
# file of our own, unless some deb-src entry for the release is there already. Runs apt-get
# update only when it added one.
mmp_windows_deps_add_sources() {
  local codename own_list=/etc/apt/sources.list.d/mmp-deb-src.list
  local own_sources=/etc/apt/sources.list.d/mmp-deb-src.sources
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [ -n "$codename" ] || { mmp_windows_deps_log "no VERSION_CODENAME in /etc/os-release"; return 1; }
  [ ! -e "$own_list" ] && [ ! -e "$own_sources" ] || return 0

  local lists=() sources=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && lists+=("$file")
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && sources+=("$file")
  done

  # One-line entries: "deb [options] URI SUITE COMPONENTS...".
  local one_line='' stanzas='' have_src=0
  if ((${#lists[@]})); then
    one_line=$(awk -v codename="$codename" '
      function ours(suite) { return suite == codename || index(suite, codename "-") == 1 }
      { sub(/#.*/, "") }
      $1 == "deb" || $1 == "deb-src" {
        i = 2
        if ($2 ~ /^\[/) while (i <= NF && $i !~ /\]$/) i++
        if ($2 ~ /^\[/) i++
        if (!ours($(i + 1))) next
        if ($1 == "deb-src") { src = 1; next }
        line = $0; sub(/^[ \t]*deb/, "deb-src", line); out = out line "\n"
      }
      END { if (src) exit 3; printf "%s", out }' "${lists[@]}") || have_src=1
  fi
  # deb822 stanzas: "Types: deb" becomes "Types: deb-src", the rest (URIs, Suites, Components,
  # Signed-By, its continuation lines) is copied; stanzas switched off stay off.
  if ((${#sources[@]})) && [ "$have_src" = 0 ]; then
    stanzas=$(awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && deb && suite && !off) {
          if (src) found = 1
          else out = out stanza "\n\n"
        }
        stanza = ""; deb = src = suite = off = 0
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" {
        for (i = 2; i <= NF; i++) { if ($i == "deb") deb = 1; if ($i == "deb-src") src = 1 }
        stanza = stanza (stanza == "" ? "" : "\n") "Types: deb-src"
        next
      }
      tolower($1) == "suites:" {
        for (i = 2; i <= NF; i++) if ($i == codename || index($i, codename "-") == 1) suite = 1
      }
      tolower($1) == "enabled:" && tolower($2) == "no" { off = 1 }
      { stanza = stanza (stanza == "" ? "" : "\n") $0 }
      END { flush(); if (found) exit 3; printf "%s", out }' "${sources[@]}") || have_src=1
  fi
  [ "$have_src" = 0 ] || return 0
  if [ -z "$one_line" ] && [ -z "$stanzas" ]; then
    mmp_windows_deps_log "no Debian $codename entry in /etc/apt/sources.list*: no source packages"
    return 1
  fi
  mmp_windows_deps_log "adding the source packages of $codename's mirrors to apt"
  [ -z "$one_line" ] || printf '%s\n' "$one_line" | mmp_windows_deps_as_root tee "$own_list" >/dev/null
  [ -z "$stanzas" ] || printf '%s\n' "$stanzas" | mmp_windows_deps_as_root tee "$own_sources" >/dev/null
  mmp_windows_deps_as_root apt-get update >&2
}

# Prints the newest version of a source package that apt offers.
mmp_windows_deps_newest_source() {
  local version newest=''
  for version in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then newest=$version; fi
  done
  [ -n "$newest" ] || { mmp_windows_deps_log "apt offers no source package $1"; return 1; }
  echo "$newest"
}

# The version of Qt's source to build: the one of the Qt whose moc, uic and rcc the Windows
# build runs (QT_HOST_PATH=/usr), which must be the same Qt release.
mmp_windows_deps_qt_source() {
  local host
  host=$(dpkg-query -W -f='${source:Version}' qt6-base-dev-tools) || return 1
  if apt-cache showsrc --only-source qt6-base | grep -qx "Version: $host"; then
    echo "$host"
    return
  fi
  local newest
  newest=$(mmp_windows_deps_newest_source qt6-base) || return 1
  if [ "${newest%-*}" != "${host%-*}" ]; then
    mmp_windows_deps_log "the host's Qt is $host, apt's Qt source $newest: not the same release"
    return 1
  fi
  echo "$newest"
}

# Sets mmp_windows_deps_cpu to the CPU seconds (user and system) of this shell's finished
# children. Not through $(...): there it would be the subshell's.
mmp_windows_deps_cpu_now() {
  local stat fields
  read -r stat <"/proc/$BASHPID/stat"
  # The fields after the name: cutime and cstime, the 16th and 17th of the line.
  read -ra fields <<<"${stat##*) }"
  mmp_windows_deps_cpu=$(((fields[13] + fields[14]) / $(getconf CLK_TCK)))
}

# What every library's result depends on besides its own source and recipe: the cross
# compilers, the Windows headers and import libraries, the binutils.
mmp_windows_deps_toolchain() {
  dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix \
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
}

# mmp_windows_deps_library NAME SOURCE VERSION RECIPE [INPUT...]: sets mmp_windows_deps_prefix
# to the prefix of NAME built from the source package SOURCE at VERSION by the function RECIPE,
# building it unless a complete one is cached. The INPUTs (the prefixes of the libraries it is
# built on, the versions of host tools) enter the prefix's hash.
mmp_windows_deps_library() {
  local name=$1 source=$2 version=$3 recipe=$4
  shift 4
  local hash prefix
  hash=$({
    mmp_windows_deps_toolchain
    declare -f mmp_windows_deps_cross_env "$recipe"
    printf '%s\n' "$@"
  } | sha256sum | cut -c1-10)
  prefix=$mmp_windows_deps_cache/$name-${version//[^A-Za-z0-9.+~-]/_}-$hash
  mmp_windows_deps_prefix=$prefix
  [ -e "$prefix/.complete" ] && return 0

  mkdir -p "$mmp_windows_deps_cache"
  # Other worktrees may build the same prefix at the same time: one builds, the rest wait.
  local lock
  exec {lock}>"$prefix.lock"
  flock "$lock"
  local work=$mmp_windows_deps_cache/build/${prefix##*/} started=$SECONDS cpu status=0
  if [ ! -e "$prefix/.complete" ]; then
    # What failed builds of this library left behind (their build folders, their incomplete
    # prefixes), unless another shell is building it now.
    local dir old
    for dir in "$mmp_windows_deps_cache/$name"-*/ "$mmp_windows_deps_cache/build/$name"-*/; do
      [ -d "$dir" ] || continue
      old=$mmp_windows_deps_cache/$(basename "$dir")
      [ "$old" != "$prefix" ] && [ ! -e "$old/.complete" ] || continue
      (flock -n 9 && rm -rf "$old" "$mmp_windows_deps_cache/build/${old##*/}") 9>"$old.lock"
    done
    mmp_windows_deps_log "building $source $version into $prefix"
    mmp_windows_deps_cpu_now
    cpu=$mmp_windows_deps_cpu
    # A shell of its own, where set -e holds (it would not in a subshell whose status is
    # tested here).
    MMP_WINDOWS_DEPS_JOBS=$mmp_windows_deps_jobs bash -c \
      'set -euo pipefail; source "$1"; shift; mmp_windows_deps_build "$@"' mmp-windows-deps \
      "$mmp_windows_deps_self" "$source" "$version" "$work" "$prefix" "$recipe" "$@" || status=$?
    if [ "$status" = 0 ]; then
      mmp_windows_deps_cpu_now
      mmp_windows_deps_log "$source $version built in $((SECONDS - started)) s" \
        "($((mmp_windows_deps_cpu - cpu)) CPU-s)"
    else
      mmp_windows_deps_log "$source $version failed (its build is kept in $work)"
    fi
  fi
  exec {lock}>&-
  return "$status"
}

# mmp_windows_deps_build SOURCE VERSION WORK PREFIX RECIPE [INPUT...]: fetches and unpacks the
# source package into WORK/src, runs RECIPE SRC PREFIX [INPUT...] in WORK/build and stamps the
# prefix complete.
mmp_windows_deps_build() {
  local source=$1 version=$2 work=$3 prefix=$4 recipe=$5
  shift 5
  rm -rf "$prefix" "$work"
  mkdir -p "$work/build" "$mmp_windows_deps_cache/sources"
  cd "$mmp_windows_deps_cache/sources"
  # apt checks the files against the signed index and keeps them for the next build; the
  # unpacking applies Debian's patches.
  if ! apt-get source --download-only "$source=$version" >&2; then
    mmp_windows_deps_log "apt could not fetch $source $version: are its lists out of date" \
      "(apt-get update)?"
    return 1
  fi
  dpkg-source --no-copy -x "${source}_${version#*:}.dsc" "$work/src" >&2
  cd "$work/build"
  "$recipe" "$work/src" "$prefix" "$@"
  touch "$prefix/.complete"
  cd /
  rm -rf "$work"
}

# The environment of the autotools and Makefile builds: the posix-thread compilers and the
# binutils of the Windows target.
mmp_windows_deps_cross_env() {
  export CC=$mmp_windows_triplet-gcc-posix CXX=$mmp_windows_triplet-g++-posix
  export AR=$mmp_windows_triplet-ar RANLIB=$mmp_windows_triplet-ranlib
  export RC=$mmp_windows_triplet-windres WINDRES=$mmp_windows_triplet-windres
}

# SQLite: the amalgamation is generated on the host from Debian's full source tree (with
# tclsh), then compiled for Windows into a static library. The options are those of Debian's
# own build (debian/rules) and its configure switches (threadsafe, FTS4, FTS5).
mmp_windows_deps_sqlite3() {
  local src=$1 prefix=$2
  "$src/configure" --disable-tcl >&2
  make -j "$mmp_windows_deps_jobs" sqlite3.c sqlite3.h >&2
  mmp_windows_deps_cross_env
  local options=(
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4
    -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
    -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
    -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1
    -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION
    -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
    -DSQLITE_ENABLE_MATH_FUNCTIONS
  )
  "$CC" -O2 -fno-strict-aliasing "${options[@]}" -c sqlite3.c -o sqlite3.o
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  "$AR" crs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h "$src/src/sqlite3ext.h" "$prefix/include/"
  local version
  version=$(cat "$src/VERSION")
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine (static, for Windows)
Version: $version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
PC
}

# OpenSSL: static libcrypto and libssl, without the command-line program, the tests and the
# manuals. The default places OpenSSL reads from (its configuration file, engines, modules)
# would otherwise be the Linux prefix, which Windows reads as \root\.cache\... on the current
# drive: a folder any user may create. They point at Common Files, which only an administrator
# may write (OpenSSL's own Windows builds use it), and nothing is loaded as a DLL (no-dso).
mmp_windows_deps_openssl() {
  local src=$1 prefix=$2
  local windows_dir='C:/Program Files/Common Files/SSL'
  # The cross prefix goes before each tool's name: x86_64-w64-mingw32-gcc-posix and so on.
  "$src/Configure" mingw64 --cross-compile-prefix="$mmp_windows_triplet-" CC=gcc-posix \
    CXX=g++-posix --prefix="$prefix" --libdir=lib no-shared no-dso no-module no-tests >&2
  local places=(OPENSSLDIR="$windows_dir" ENGINESDIR="$windows_dir/engines-3"
    MODULESDIR="$windows_dir/ossl-modules")
  make -j "$mmp_windows_deps_jobs" "${places[@]}" build_libs >&2
  make "${places[@]}" install_dev >&2
}

# libpq alone, from PostgreSQL's MinGW support: configure for the Windows host, then only
# src/interfaces/libpq and what it is made of (src/port, src/common).
#
# On Windows PostgreSQL builds libpq as a DLL whose import library is libpq.a. The static
# library here is made of the same objects, linked into one with the parts of libpgport and
# libpgcommon they use, with every symbol but libpq's exports (exports.txt) made local: libpq
# brings its own pthread_mutex_lock and friends for Windows, with a pthread_mutex_t of its own,
# which would otherwise stand in for winpthreads' (under libstdc++'s std::mutex) in a static
# link, and libpgport defines names of the C runtime (_dosmaperr, getopt). The version
# resource (win32ver.o) is left out: it would be the program's.
mmp_windows_deps_libpq() {
  local src=$1 prefix=$2 openssl=$3
  mmp_windows_deps_cross_env
  local libs='-lssl -lcrypto -lsecur32 -lws2_32 -lcrypt32 -lgdi32 -lshell32 -ladvapi32'
  "$src/configure" --host="$mmp_windows_triplet" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$prefix" --with-ssl=openssl --without-readline --without-zlib --without-icu \
    --without-ldap --disable-nls CFLAGS=-O2 CPPFLAGS="-I$openssl/include" \
    LDFLAGS="-L$openssl/lib" LIBS="-lws2_32 -lcrypt32 -lgdi32" >&2
  # pg_service.conf (read when a connection names a service) is looked for in SYSCONFDIR; as
  # with OpenSSL, a place only an administrator may write, not the Linux prefix.
  local make=(make -j "$mmp_windows_deps_jobs" sysconfdir='C:/Program Files/PostgreSQL/etc')
  # Only the variants libpq is made of, and its objects without the DLL.
  "${make[@]}" -C src/backend generated-headers >&2
  "${make[@]}" -C src/port libpgport_shlib.a >&2
  "${make[@]}" -C src/common libpgcommon_shlib.a >&2
  echo 'mmp-objects: $(OBJS)' >objects.mk
  "${make[@]}" -C src/interfaces/libpq -f Makefile -f "$PWD/objects.mk" mmp-objects >&2

  local libpq=src/interfaces/libpq objects=()
  mapfile -t objects < <(ls "$libpq"/*.o | grep -v '/win32ver\.o$')
  sed -e '/^#/d' -e 's/[[:space:]].*//' -e '/^$/d' "$src/src/interfaces/libpq/exports.txt" \
    >exports.list
  "$mmp_windows_triplet-ld" -r -o libpq.o "${objects[@]}" \
    --start-group src/common/libpgcommon_shlib.a src/port/libpgport_shlib.a --end-group
  # The .refptr.NAME cells that mingw's compiler makes for each outside symbol (OpenSSL's
  # GENERAL_NAME_free among them) are COMDAT: the linker keeps one of each name for the program. Made
  # local here, libpq's copy was the one kept and libcrypto's objects found none of their own.
  "$mmp_windows_triplet-objcopy" --wildcard --keep-global-symbols=exports.list \
    --keep-global-symbol='.refptr.*' libpq.o
  if "$mmp_windows_triplet-nm" -g --defined-only libpq.o | awk 'NF == 3 { print $3 }' |
    grep -v '^\.refptr\.' | grep -vxF -f exports.list; then
    mmp_windows_deps_log "libpq.o defines more than libpq's exports (above)"
    return 1
  fi
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  "$AR" crs "$prefix/lib/libpq.a" libpq.o
  cp "$src/src/interfaces/libpq/libpq-fe.h" "$src/src/interfaces/libpq/libpq-events.h" \
    "$src/src/include/postgres_ext.h" src/include/pg_config_ext.h "$prefix/include/"
  local version
  version=$(sed -n 's/^#define PG_VERSION "\(.*\)"/\1/p' src/include/pg_config.h)
  # Libs, not Libs.private: CMake's pkg_check_modules asks for --libs only, and a static
  # libpq needs all of them.
  cat >"$prefix/lib/pkgconfig/libpq.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libpq
Description: PostgreSQL's client library (static, for Windows)
Version: $version
Libs: -L\${libdir} -lpq -L$openssl/lib $libs
Cflags: -I\${includedir}
PC
}

# Qt's qtbase as shared libraries, Release: Core, Gui, Widgets and Test, the windows, minimal
# and offscreen platform plugins and the WindowsVista style. moc, uic and rcc are the host's
# (QT_HOST_PATH=/usr, the same Qt release). Everything the programs do not use is left out,
# for the build's time on a CI machine: the other modules (Network, Sql, PrintSupport, Xml,
# Concurrent, OpenGL and its widgets, D-Bus), the GIF, JPEG and ICO plugins, Markdown, ODF and
# PDF writing, Vulkan, Direct2D, the widgets listed below. Debian's source lacks Wacom's wintab
# header (dfsg), so there are no tablet events. The bundled zlib, libpng, FreeType (which the
# offscreen platform draws with), HarfBuzz, PCRE2 and double-conversion are built in, not the
# mingw-w64 sysroot's or the host's.
mmp_windows_deps_qt() {
  local src=$1 prefix=$2
  # The toolchain lives in the prefix: qt-cmake and Qt's own qt.toolchain.cmake load it.
  local toolchain=$prefix/lib/cmake/mmp-mingw-w64-x86_64.cmake
  mkdir -p "${toolchain%/*}"
  cat >"$toolchain" <<CMAKE
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $mmp_windows_triplet-gcc-posix)
set(CMAKE_CXX_COMPILER $mmp_windows_triplet-g++-posix)
set(CMAKE_RC_COMPILER $mmp_windows_triplet-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$mmp_windows_triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
CMAKE
  local off=(
    # modules
    network sql printsupport xml concurrent dbus opengl opengles2 dynamicgl vulkan
    # parts of Gui and Widgets that nothing here uses (a window that needs one: take it off
    # this list, and the next run builds a Qt with it)
    jpeg gif ico movie textmarkdownreader textmarkdownwriter textodfwriter pdf printer
    sessionmanager systemtrayicon undocommand graphicsview graphicseffect mdiarea
    calendarwidget datetimeedit dial lcdnumber keysequenceedit colordialog fontdialog wizard
    errormessage splashscreen commandlinkbutton syntaxhighlighter scroller fontcombobox
    columnview
    # Direct2D; the DirectWrite 3 font database is built only with it (Qt 6.4), and Debian's
    # source lacks Wacom's wintab header (dfsg), which tablet events need
    direct2d directwrite3 tabletevent
    # libraries of the system (the mingw-w64 sysroot): the bundled ones instead
    system_zlib system_png system_jpeg system_freetype system_harfbuzz system_pcre2
    system_doubleconversion system_libb2 zstd
    # Debian lets androiddeployqt build when cross-building; it is of no use here
    androiddeployqt
    # pkg-config would find the host's libraries
    pkg_config
  )
  local features=() feature
  for feature in "${off[@]}"; do features+=("-DFEATURE_$feature=OFF"); done
  cmake -S "$src" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_testlib=ON -DFEATURE_freetype=ON \
    -DFEATURE_png=ON -DFEATURE_style_windowsvista=ON "${features[@]}" >&2
  cmake --build . --parallel "$mmp_windows_deps_jobs" >&2
  cmake --install . >&2
}

# Installs what the builds need, gives apt the source packages, builds what is missing and sets
# MMP_WINDOWS_PREFIX (exported) to the prefixes, a ;-list: Qt, SQLite, OpenSSL, libpq. With
# arguments (qt, sqlite3, openssl, libpq), only those (and what they are built on).
mmp_windows_deps() {
  local wanted=("$@")
  ((${#wanted[@]})) || wanted=(sqlite3 openssl libpq qt)
  mmp_windows_deps_add_sources || return 1
  local prefixes=() version
  # The quick ones first: the history's libraries are there within minutes.
  if [[ " ${wanted[*]} " == *" sqlite3 "* ]]; then
    version=$(mmp_windows_deps_newest_source sqlite3) &&
      mmp_windows_deps_library sqlite3 sqlite3 "$version" mmp_windows_deps_sqlite3 || return 1
    prefixes+=("$mmp_windows_deps_prefix")
  fi
  if [[ " ${wanted[*]} " == *" openssl "* || " ${wanted[*]} " == *" libpq "* ]]; then
    version=$(mmp_windows_deps_newest_source openssl) &&
      mmp_windows_deps_library openssl openssl "$version" mmp_windows_deps_openssl || return 1
    local openssl=$mmp_windows_deps_prefix
    prefixes+=("$openssl")
  fi
  if [[ " ${wanted[*]} " == *" libpq "* ]]; then
    version=$(mmp_windows_deps_newest_source postgresql-15) &&
      mmp_windows_deps_library libpq postgresql-15 "$version" mmp_windows_deps_libpq \
        "$openssl" || return 1
    prefixes+=("$mmp_windows_deps_prefix")
  fi
  if [[ " ${wanted[*]} " == *" qt "* ]]; then
    version=$(mmp_windows_deps_qt_source) &&
      mmp_windows_deps_library qt qt6-base "$version" mmp_windows_deps_qt \
        "$(cmake --version | head -n 1)" || return 1
    prefixes=("$mmp_windows_deps_prefix" "${prefixes[@]}")
  fi
  MMP_WINDOWS_PREFIX=$(IFS=';' && echo "${prefixes[*]}")
  export MMP_WINDOWS_PREFIX
}

# Run by hand: scripts/lib/windows-deps.sh [qt|sqlite3|openssl|libpq...]
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  source "$(dirname "$0")/packages.sh"
  mmp_install_packages >&2
  mmp_windows_deps "$@"
  tr ';' '\n' <<<"$MMP_WINDOWS_PREFIX"
fi
