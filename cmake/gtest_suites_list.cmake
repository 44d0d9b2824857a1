# Run after a test executable's link (cmake/gtest_suites.cmake): lists its suites and writes one ctest entry each.
# In: TEST_EXECUTABLE, TEST_NAME, WORKING_DIR, LABELS (comma-separated), CTEST_FILE.
execute_process(
  COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIR}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

# The listing's comments print type and value parameters, which may hold characters CMake lists treat specially;
# only names are kept. A suite line is "<suite>." at the start of a line, a test line starts with two spaces.
string(REGEX REPLACE "[][;\\\\]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)" AND suite)
    # gtest leaves out disabled suites and tests unless asked for them, and so does the entry's filter.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND suites ${suite})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

string(REPLACE "," ";" labels "${LABELS}")
set(out "")
foreach(suite IN LISTS suites)
  set(name "${TEST_NAME}.${suite}")
  string(APPEND out
    "add_test([==[${name}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS \"${labels}\" WORKING_DIRECTORY \"${WORKING_DIR}\"\n"
    "  SKIP_REGULAR_EXPRESSION \"dovecask tests: every test of this run was skipped\")\n")
endforeach()
file(WRITE ${CTEST_FILE} "${out}")
