# One static library and its test executables per component directory under src/.
#
#   dc_component(NAME DEPS <components and imported targets> [EXCLUDE <files of a second target>])
#
# Sources are every .cpp of the directory tree except tests, and except the EXCLUDE files (relative to the
# directory), which the component's CMakeLists builds into a smaller target of their own. Tests are *_test.cpp
# (label "unit") and *_slowtest.cpp (label "slow"); each group becomes one executable whose cases ctest runs in
# parallel.
# Test fixtures live in the component's testdata/ and reach the tests as DC_TESTDATA_DIR.
#
# Fuzz targets are *_fuzz.cpp files defining LLVMFuzzerTestOneInput. Each becomes <component>_fuzz_<stem>: with
# DC_FUZZ=ON (clang) a libFuzzer binary, otherwise linked with cmake/fuzz_driver.cpp, which runs the committed
# corpus testdata/fuzz/<stem>/ and a seeded mutation loop; ctest runs that briefly as "fuzz.<component>.<stem>".

# The test fixture paths are absolute and differ between checkouts. They reach the tests through one small
# generated file per executable and a fixed header (cmake/test_paths.hpp), not the compile line, so that test
# objects stay in ccache across checkouts.
function(dc_test_paths exe dir)
  set(paths_cpp ${CMAKE_CURRENT_BINARY_DIR}/${exe}_paths.cpp)
  file(WRITE ${paths_cpp}.in
       "extern const char* const dc_testdata_dir_value = \"${dir}/testdata\";\n"
       "extern const char* const dc_source_dir_value = \"${PROJECT_SOURCE_DIR}\";\n")
  configure_file(${paths_cpp}.in ${paths_cpp} COPYONLY)
  target_sources(${exe} PRIVATE ${paths_cpp})
  target_compile_options(${exe} PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/test_paths.hpp)
endfunction()

function(dc_component name)
  cmake_parse_arguments(C "EXECUTABLE" "" "DEPS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(slow)?test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_fuzz\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/testing/")
  foreach(f ${C_EXCLUDE})
    list(REMOVE_ITEM sources ${dir}/${f})
  endforeach()
  file(GLOB_RECURSE testing_sources CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  list(FILTER testing_sources EXCLUDE REGEX "_(slow)?test\\.cpp$")

  if(C_EXECUTABLE)
    add_executable(${name} ${sources})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE ${C_DEPS})
    return()
  endif()

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${C_DEPS})

  # Test helpers shared with other components' tests (fault-injecting backends, fixtures).
  if(testing_sources)
    add_library(${name}_testing STATIC ${testing_sources})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gtest)
  endif()

  # Tests in *_concurrent_test.cpp form their own executable, labelled "tsan" too (make test-tsan runs them).
  set(fuzz_files ${all_sources})
  list(FILTER fuzz_files INCLUDE REGEX "_fuzz\\.cpp$")
  foreach(f ${fuzz_files})
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${stem})
    set(exe ${name}_fuzz_${stem})
    add_executable(${exe} ${f})
    target_link_libraries(${exe} PRIVATE ${name})
    if(testing_sources)
      target_link_libraries(${exe} PRIVATE ${name}_testing)
    endif()
    dc_test_paths(${exe} ${dir})
    if(DC_FUZZ)
      target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(${exe} PRIVATE dc_fuzz_driver)
      add_test(NAME fuzz.${name}.${stem}
               COMMAND ${exe} --corpus ${dir}/testdata/fuzz/${stem} --runs 20000 --seed 1
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(fuzz.${name}.${stem} PROPERTIES LABELS unit)
    endif()
  endforeach()

  foreach(kind IN ITEMS test concurrent_test slowtest)
    set(files ${all_sources})
    list(FILTER files INCLUDE REGEX "_${kind}\\.cpp$")
    if(kind STREQUAL "test")
      list(FILTER files EXCLUDE REGEX "_concurrent_test\\.cpp$")
    endif()
    if(NOT files)
      continue()
    endif()
    if(kind STREQUAL "slowtest")
      set(label slow)
    else()
      set(label unit)
    endif()
    set(exe ${name}_${kind})
    add_executable(${exe} ${files})
    target_link_libraries(${exe} PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    if(testing_sources)
      target_link_libraries(${exe} PRIVATE ${name}_testing)
    endif()
    dc_test_paths(${exe} ${dir})
    gtest_discover_tests(${exe} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 120)
    if(kind STREQUAL "concurrent_test")
      # A label list does not survive gtest_discover_tests' generated command line: a script included after
      # the discovered tests relabels them (the discovery script lists them in ${exe}_TESTS).
      set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
      file(WRITE ${labels_file} "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"unit;tsan\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
  endforeach()
endfunction()

macro(dc_add_components)
  foreach(c ${ARGN})
    if(DC_COMPONENTS STREQUAL "" OR c IN_LIST DC_COMPONENTS)
      add_subdirectory(src/${c})
    endif()
  endforeach()
endmacro()
