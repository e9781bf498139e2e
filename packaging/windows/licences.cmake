# The functions that gather the licences of the Windows build (CMakeLists.txt): each copyright
# file into MMP_LICENCE_DIR, its entry into MMP_LICENCE_NOTES, the licence texts it refers to
# into MMP_COMMON_LICENCES.

function(mmp_crlf_copy from to)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()

# The Debian source package that a binary package of this machine was built from, and its
# version, e.g. for gcc-mingw-w64-x86-64-posix-runtime "gcc-mingw-w64 25.2"; with FORMAT
# another dpkg-query format.
function(mmp_debian_source package out)
  set(format "\${source:Package} \${source:Version}")
  if(ARGC GREATER 2)
    set(format "${ARGV2}")
  endif()
  execute_process(COMMAND dpkg-query -W "-f=${format}" ${package}
    OUTPUT_VARIABLE source RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "The installer's licences come from Debian's packages: ${package} is "
      "not installed")
  endif()
  set(${out} "${source}" PARENT_SCOPE)
endfunction()

# TEXT in lines of at most 72 characters (the installer's page and Notepad show them whole),
# each after INDENT.
function(mmp_wrap text indent out)
  # The words as a list: the text's own semicolons, for the while, one other character.
  string(ASCII 31 semicolon)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REGEX REPLACE "[ \n]+" ";" words "${text}")
  set(wrapped "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${indent}${word}")
    elseif(length GREATER 72)
      string(APPEND wrapped "${line}\n")
      set(line "${indent}${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(REPLACE "${semicolon}" ";" wrapped "${wrapped}${line}")
  set(${out} "${wrapped}" PARENT_SCOPE)
endfunction()

# mmp_licence(NAME COPYRIGHT WHAT TERMS): NAME.txt is the copyright file COPYRIGHT; the notice,
# README.txt, says WHAT it is and where it is, under which TERMS. The licence texts in
# /usr/share/common-licenses that the copyright file names go along.
function(mmp_licence name copyright what terms)
  mmp_crlf_copy(${copyright} ${MMP_LICENCE_DIR}/${name}.txt)
  file(STRINGS ${copyright} lines REGEX "/usr/share/common-licenses/")
  set(texts ${MMP_COMMON_LICENCES})
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9+-]+(\\.[0-9]+)?" paths "${line}")
    foreach(path IN LISTS paths)
      # GPL and LGPL are links to the newest version: the text is that version's.
      file(REAL_PATH ${path} path)
      list(APPEND texts ${path})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES texts)
  set(MMP_COMMON_LICENCES ${texts} PARENT_SCOPE)
  mmp_wrap("${what}" "" what)
  mmp_wrap("${terms} Copyright and licence: ${name}.txt." "    " terms)
  set(MMP_LICENCE_NOTES "${MMP_LICENCE_NOTES}${what}\n${terms}\n\n" PARENT_SCOPE)
endfunction()

# A library cross-built for Windows from the Debian source package SOURCE by
# scripts/lib/windows-deps.sh into PREFIX, which is named NAME-VERSION-HASH. Its copyright file,
# the source package's debian/copyright, is the first there is of: the one the prefix holds
# (share/doc/SOURCE/copyright), the one in the source package that the build unpacked (kept
# beside the prefixes, in sources/), the installed one of the binary package PACKAGE when that
# was built from the same source version.
function(mmp_windows_library_licence name source package prefix what terms)
  get_filename_component(folder ${prefix} NAME)
  if(NOT folder MATCHES "^[a-z0-9]+-(.+)-[0-9a-f]+$")
    message(FATAL_ERROR "${prefix}: not the prefix of a build from Debian's sources")
  endif()
  set(version ${CMAKE_MATCH_1})
  get_filename_component(cache ${prefix} DIRECTORY)
  set(debian_tar ${cache}/sources/${source}_${version}.debian.tar.xz)
  set(unpacked ${CMAKE_CURRENT_BINARY_DIR}/debian-${source})
  if(EXISTS ${prefix}/share/doc/${source}/copyright)
    set(copyright ${prefix}/share/doc/${source}/copyright)
  elseif(EXISTS ${debian_tar})
    file(REMOVE_RECURSE ${unpacked})
    file(MAKE_DIRECTORY ${unpacked})
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${debian_tar} debian/copyright
      WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
    set(copyright ${unpacked}/debian/copyright)
  else()
    mmp_debian_source(${package} installed)
    if(NOT installed STREQUAL "${source} ${version}")
      message(FATAL_ERROR "No copyright file of ${source} ${version}: neither in ${prefix} nor "
        "in ${debian_tar}, and ${package} here is built from ${installed}")
    endif()
    set(copyright /usr/share/doc/${package}/copyright)
  endif()
  mmp_licence(${name} ${copyright} "${what}" "${terms} Built for Windows from Debian's source \
package ${source} ${version}, with Debian's patches; its source is in Debian's archive (on \
Debian: apt-get source ${source}=${version}; on the web: \
https://snapshot.debian.org/package/${source}/${version}/).")
  set(MMP_COMMON_LICENCES ${MMP_COMMON_LICENCES} PARENT_SCOPE)
  set(MMP_LICENCE_NOTES "${MMP_LICENCE_NOTES}" PARENT_SCOPE)
endfunction()
