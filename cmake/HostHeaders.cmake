# CLI11 and nlohmann-json, header-only libraries that dlmx, the history and the tests use: found
# once here, so that every folder below sees the same targets.
if(CMAKE_CROSSCOMPILING)
  # They are the same for every target, but a cross compiler must not search the build
  # machine's /usr/include as a whole: its C library headers would shadow the target's own. A
  # folder of the build tree holds links to just these two.
  set(MMP_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${MMP_HOST_HEADERS})
  foreach(header CLI/CLI.hpp nlohmann/json.hpp)
    get_filename_component(folder ${header} DIRECTORY)
    find_path(MMP_HOST_${folder}_DIR ${header} PATHS /usr/include NO_DEFAULT_PATH
      NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(CREATE_LINK ${MMP_HOST_${folder}_DIR}/${folder} ${MMP_HOST_HEADERS}/${folder} SYMBOLIC)
  endforeach()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${MMP_HOST_HEADERS})
  target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${MMP_HOST_HEADERS})
else()
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 REQUIRED)
endif()
