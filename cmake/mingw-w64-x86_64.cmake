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

set(CMAKE_FIND_ROOT_PATH /usr/${MMP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh
    ${CMAKE_BINARY_DIR}/wineprefix)
