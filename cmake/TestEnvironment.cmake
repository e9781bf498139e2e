# What every test runs with, however ctest is started: whatever keeps a service history under
# XDG_DATA_HOME keeps it in the build tree, never in the developer's ~/.local/share, and the
# store that the caller's MMP_HISTORY names (a bench's own, a shop's shared database) is never
# a test's; a test that needs a history sets its own. The test
# tests_run_with_a_history_of_their_own holds every test of the build to it.
#
# MMP_TEST_ENVIRONMENT: to go first among the PROPERTIES of each gtest_discover_tests. Two
# properties of one value each: gtest_discover_tests hands its PROPERTIES on as one flat list,
# in which a property with two values would fall apart.
set(MMP_TEST_DATA_HOME ${PROJECT_BINARY_DIR}/tests/data-home)
# A program under Wine names that folder by Wine's drive Z: (the root): a Windows program takes
# only a path with its drive for an absolute one.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(MMP_TEST_DATA_HOME Z:${MMP_TEST_DATA_HOME})
endif()
set(MMP_TEST_ENVIRONMENT
  ENVIRONMENT "XDG_DATA_HOME=${MMP_TEST_DATA_HOME}"
  ENVIRONMENT_MODIFICATION "MMP_HISTORY=unset:")

# The same, beside a test's own variables, for every test that add_test added in the calling
# folder so far: called at the end of each CMakeLists.txt that adds tests.
function(mmp_isolate_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "XDG_DATA_HOME=${MMP_TEST_DATA_HOME}")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION "MMP_HISTORY=unset:")
  endforeach()
endfunction()
