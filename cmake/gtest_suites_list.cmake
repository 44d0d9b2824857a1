# Run after a test executable's link (cmake/gtest_suites.cmake): lists its suites and writes one ctest entry each.
# In: TEST_EXECUTABLE, TEST_NAME, WORKING_DIR, LABELS (comma-separated), CTEST_FILE, SKIP_LINE (what a run whose
# tests all skipped prints last).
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
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)(  #.*)?$" AND suite)
    set(test ${CMAKE_MATCH_1})
    # gtest leaves out disabled suites and tests unless asked for them, and so do the entries' filters.
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      if(NOT DEFINED tests_${suite})
        list(APPEND suites ${suite})
      endif()
      list(APPEND tests_${suite} ${test})
    endif()
  elseif(NOT line STREQUAL "")
    # A name the filters could not state exactly would leave its test out of every entry without a word.
    file(REMOVE ${CTEST_FILE})
    message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests: a line not understood: '${line}'")
  endif()
endforeach()

# A suite of more than MAX_TESTS tests (mostly value-parameterised ones, whose heavy cases sit side by side) is cut
# into parts that take its tests in turn, so that no entry holds far more work than the others.
set(MAX_TESTS 8)
string(REPLACE "," ";" labels "${LABELS}")
set(out "")
foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} count)
  math(EXPR parts "(${count} + ${MAX_TESTS} - 1) / ${MAX_TESTS}")
  foreach(part RANGE 1 ${parts})
    if(parts EQUAL 1)
      set(name "${TEST_NAME}.${suite}")
      set(filter "${suite}.*")
    else()
      set(name "${TEST_NAME}.${suite}.part${part}of${parts}")
      set(filter "")
      set(i 0)
      foreach(test IN LISTS tests_${suite})
        math(EXPR turn "${i} % ${parts} + 1")
        if(turn EQUAL part)
          if(filter)
            string(APPEND filter ":")
          endif()
          string(APPEND filter "${suite}.${test}")
        endif()
        math(EXPR i "${i} + 1")
      endforeach()
    endif()
    string(APPEND out
      "add_test([==[${name}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS \"${labels}\" WORKING_DIRECTORY \"${WORKING_DIR}\"\n"
      "  SKIP_REGULAR_EXPRESSION [==[${SKIP_LINE}]==])\n")
  endforeach()
endforeach()
file(WRITE ${CTEST_FILE} "${out}")
