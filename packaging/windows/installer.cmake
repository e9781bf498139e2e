# Makes the Windows installer (cmake -P, the target `installer`): installs the build into a
# fresh staging folder, writes for installer.nsi the script that installs each staged file and
# the one that removes them again, and runs makensis, unless the installer there was made
# from the very same files (their contents, the scripts, the version, the tools): a build
# with nothing new costs a copy and a checksum, not a compression of the whole.
#   BINARY_DIR  the build tree          STAGE     the staging folder, what the installer holds
#   MAKENSIS    Debian's makensis       SCRIPT    installer.nsi
#   STRIP       the target's strip      ICON      the program's icon
#   VERSION     the project's version   LICENCES  the licences' notice, within the staging folder
#   OUTPUT      the installer to make
cmake_minimum_required(VERSION 3.25)

# The programs and libraries are compared as built and stripped only for a new installer:
# strip stamps the time into a PE file, so the same file stripped twice differs.
set(fresh "${STAGE}.new")
file(REMOVE_RECURSE "${fresh}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" --prefix "${fresh}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${fresh}" "${fresh}/*")
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE "${fresh}" "${fresh}/*")
list(REMOVE_ITEM folders ${files})
list(SORT files)
list(SORT folders)
if(NOT files)
  message(FATAL_ERROR "nothing was installed into ${fresh}")
endif()

# The names go into NSIS strings as they are: only characters that mean nothing there. Windows
# compares names without case, so two that differ only in case would be one file there.
set(seen "")
foreach(name IN LISTS files folders)
  if(NOT name MATCHES "^[A-Za-z0-9._+/ -]+$")
    message(FATAL_ERROR "${name}: a name the installer's script cannot carry as it is")
  endif()
  string(TOLOWER "${name}" lower)
  if(lower IN_LIST seen)
    message(FATAL_ERROR "${name}: another staged name differs from it only in case")
  endif()
  list(APPEND seen "${lower}")
endforeach()

set(digest "${VERSION}\n")
foreach(input "${SCRIPT}" "${ICON}" "${CMAKE_CURRENT_LIST_FILE}")
  file(SHA256 "${input}" sum)
  string(APPEND digest "${sum}\n")
endforeach()
execute_process(COMMAND "${MAKENSIS}" -VERSION OUTPUT_VARIABLE makensis_version
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${STRIP}" --version OUTPUT_VARIABLE strip_version
  COMMAND_ERROR_IS_FATAL ANY)
string(APPEND digest "${makensis_version}${strip_version}")
foreach(name IN LISTS files)
  file(SHA256 "${fresh}/${name}" sum)
  string(APPEND digest "${sum} ${name}\n")
endforeach()
string(SHA256 digest_sum "${digest}")
if(EXISTS "${OUTPUT}" AND EXISTS "${OUTPUT}.sha256" AND IS_DIRECTORY "${STAGE}")
  file(READ "${OUTPUT}.sha256" made_from)
  if(made_from STREQUAL digest_sum)
    file(REMOVE_RECURSE "${fresh}")
    return()
  endif()
endif()

file(REMOVE "${OUTPUT}.sha256")
# Without their symbol tables, as in the zip; a DLL keeps what others link against.
foreach(name IN LISTS files)
  if(name MATCHES "\\.exe$")
    execute_process(COMMAND "${STRIP}" --strip-all "${fresh}/${name}" COMMAND_ERROR_IS_FATAL ANY)
  elseif(name MATCHES "\\.dll$")
    execute_process(COMMAND "${STRIP}" --strip-unneeded "${fresh}/${name}"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
file(REMOVE_RECURSE "${STAGE}")
file(RENAME "${fresh}" "${STAGE}")

set(install "")
set(remove "")
set(bytes 0)
set(folder_of_last "-")
foreach(name IN LISTS files)
  get_filename_component(folder "${name}" DIRECTORY)
  if(NOT folder STREQUAL folder_of_last)
    string(REPLACE "/" "\\" windows_folder "${folder}")
    if(folder STREQUAL "")
      string(APPEND install "SetOutPath \"$INSTDIR\"\n")
    else()
      string(APPEND install "SetOutPath \"$INSTDIR\\${windows_folder}\"\n")
    endif()
    set(folder_of_last "${folder}")
  endif()
  string(REPLACE "/" "\\" windows_name "${name}")
  string(APPEND install "File \"${STAGE}/${name}\"\n")
  string(APPEND remove "Delete /REBOOTOK \"$INSTDIR\\${windows_name}\"\n")
  file(SIZE "${STAGE}/${name}" size)
  math(EXPR bytes "${bytes} + ${size}")
endforeach()
# The folders after their files, the deepest first; a folder that holds something else stays.
list(REVERSE folders)
foreach(folder IN LISTS folders)
  string(REPLACE "/" "\\" windows_folder "${folder}")
  string(APPEND remove "!insertmacro MMP_REMOVE_FOLDER \"$INSTDIR\\${windows_folder}\"\n")
endforeach()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
set(work "${output_dir}/installer-script")
file(MAKE_DIRECTORY "${work}")
file(WRITE "${work}/files.nsh" "${install}")
file(WRITE "${work}/remove.nsh" "${remove}")
# The uninstaller is counted too (about 100 KiB).
math(EXPR size_kb "(${bytes} + 1023) / 1024 + 100")
string(REPLACE "." ";" parts "${VERSION}")
list(LENGTH parts count)
while(count LESS 4)
  list(APPEND parts 0)
  math(EXPR count "${count} + 1")
endwhile()
set(quad "")
foreach(part IN LISTS parts)
  math(EXPR number "${part}") # 06 is 6
  list(APPEND quad ${number})
endforeach()
list(JOIN quad "." quad)

set(defines -DMMP_VERSION=${VERSION} -DMMP_VERSION_QUAD=${quad} -DMMP_OUTFILE=${OUTPUT}.part
  -DMMP_FILES=${work}/files.nsh -DMMP_REMOVE=${work}/remove.nsh -DMMP_SIZE_KB=${size_kb}
  -DMMP_ICON=${ICON} -DMMP_LICENCES=${STAGE}/${LICENCES})
if("moisture-meter-programmer.exe" IN_LIST files)
  list(APPEND defines -DMMP_WINDOW)
endif()
# -WX: a warning (a file missing, a page misnamed) fails the build.
execute_process(COMMAND "${MAKENSIS}" -V2 -WX -INPUTCHARSET UTF8 ${defines} "${SCRIPT}"
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
file(WRITE "${OUTPUT}.sha256" "${digest_sum}")
file(SIZE "${OUTPUT}" made)
math(EXPR made_kb "${made} / 1024")
message(STATUS "${OUTPUT}: ${made_kb} KiB, installs ${size_kb} KiB")
