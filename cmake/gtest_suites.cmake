# ctest runs a test executable one gtest suite per process: dc_gtest_suites(<exe> LABELS <labels...>).
#
# A process per test (gtest_discover_tests) pays the executable's start and end once per test, and under the
# sanitizers that is most of what a short test costs: ASan registering millions of globals, LeakSanitizer's scan at
# exit, and the first touch of every page the run time needs. A suite's tests run one after another in one process
# in a developer's own run of the executable too, so one process per suite costs the tests nothing they rely on,
# and ctest still spreads the suites over the cores. After each link the executable lists its tests, and the
# entries are written into a file ctest includes. An entry is named `<exe>.<suite>` and runs
# `--gtest_filter=<suite>.*`; a suite of more than eight tests is cut into parts, `<exe>.<suite>.part<i>of<n>`,
# which take its tests in turn. `ctest -R <suite>` finds them. A suite whose tests all skip is reported as skipped
# (cmake/gtest_main.cpp prints DC_ALL_SKIPPED_LINE, which the entry matches); one whose tests are all disabled gets
# no entry.

set(DC_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)
set(DC_ALL_SKIPPED_LINE "dovecask tests: every test of this run was skipped")

# The test executables' main(): gtest's, which also prints DC_ALL_SKIPPED_LINE when a whole run skipped.
add_library(dc_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/gtest_main.cpp)
target_link_libraries(dc_gtest_main PUBLIC GTest::gtest)
target_compile_definitions(dc_gtest_main PRIVATE "DC_ALL_SKIPPED_LINE=\"${DC_ALL_SKIPPED_LINE}\"")
set_target_properties(dc_gtest_main PROPERTIES DC_NO_PCH ON)

function(dc_gtest_suites exe)
  cmake_parse_arguments(S "" "" "LABELS" ${ARGN})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake)
  string(REPLACE ";" "," labels "${S_LABELS}")
  add_custom_command(
    TARGET ${exe} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${exe}> -D TEST_NAME=${exe}
            -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D LABELS=${labels} -D CTEST_FILE=${ctest_file}
            -D SKIP_LINE=${DC_ALL_SKIPPED_LINE}
            -P ${DC_GTEST_SUITES_SCRIPT}
    VERBATIM)
  # A change to the listing script lists again.
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${DC_GTEST_SUITES_SCRIPT})
  file(WRITE ${include_file}
       "if(EXISTS \"${ctest_file}\")\n"
       "  include(\"${ctest_file}\")\n"
       "else()\n"
       "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
