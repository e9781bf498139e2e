# Makes dlmx.1.gz: help2man from `dlmx --help`, with each command's own --help as a section of
# its own, the examples of dlmx.h2m, compressed as Debian keeps man pages.
#   cmake -DDLMX=... -DHELP2MAN=... -DINCLUDE=dlmx.h2m -DOUTPUT=dlmx.1.gz -P dlmxman.cmake
# "history:show" is the command "history show".
set(commands scan read write upload forget check doctor history history:show)
file(READ "${INCLUDE}" include)
string(APPEND include "\n[COMMANDS]\n")
foreach(entry IN LISTS commands)
  string(REPLACE ":" ";" words "${entry}")
  string(REPLACE ":" " " command "${entry}")
  execute_process(COMMAND "${DLMX}" ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dlmx ${command} --help failed: ${result}")
  endif()
  # The exit codes stand once, in their own section.
  string(REGEX REPLACE "\nExit codes:.*$" "\n" help "${help}")
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
  string(APPEND include ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
get_filename_component(directory "${OUTPUT}" DIRECTORY)
set(generated "${directory}/dlmx.h2m")
file(WRITE "${generated}" "${include}")
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section 1
          --include "${generated}" --output "${page}" "${DLMX}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${result}")
endif()
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${result}")
endif()
