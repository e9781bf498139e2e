# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for
# std::thread and std::condition_variable). The programs without Qt are linked statically, so
# that each .exe runs alone on a PC and under Wine; those on Qt's DLLs share its C++ runtime
# (the top CMakeLists.txt, MMP_SHARED_RUNTIME). Programs built here run under Wine: ctest and
# the tests' discovery go through cmake/wine-run.sh with a Wine prefix of the build tree's own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MMP_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MMP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MMP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MMP_MINGW_TRIPLET}-windres)

# The Windows builds of what Debian has for Linux only (Qt, SQLite, libpq, OpenSSL), each in a
# prefix of its own made by scripts/lib/windows-deps.sh: a ;-list, by default the environment's
# MMP_WINDOWS_PREFIX, which that script sets.
set(MMP_WINDOWS_PREFIX "$ENV{MMP_WINDOWS_PREFIX}" CACHE STRING
    "Prefixes of the Windows libraries (;-list), from scripts/lib/windows-deps.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MMP_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${MMP_MINGW_TRIPLET} ${MMP_WINDOWS_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${MMP_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh
    ${CMAKE_BINARY_DIR}/wineprefix)

# pkg-config (libpq) sees the Windows prefixes alone, never the build machine's libraries.
set(_mmp_pkgconfig_dirs "")
foreach(_mmp_prefix IN LISTS MMP_WINDOWS_PREFIX)
  list(APPEND _mmp_pkgconfig_dirs "${_mmp_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _mmp_pkgconfig_dirs "${_mmp_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_mmp_pkgconfig_dirs}")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
# OpenSSL is built as static libraries, which need Windows' sockets and crypto libraries.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Qt's moc, uic and rcc are the build machine's, of the same Qt release.
set(QT_HOST_PATH /usr CACHE PATH "The Qt whose moc, uic and rcc the build runs")
