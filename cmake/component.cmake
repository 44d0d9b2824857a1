# One static library and its test executables per component directory under src/.
#
#   dc_component(NAME DEPS <components and imported targets> [EXCLUDE <files of a second target>] [UNITY]
#                [UNITY_LIBRARY])
#
# Sources are every .cpp of the directory tree except tests, and except the EXCLUDE files (relative to the
# directory), which the component's CMakeLists builds into a smaller target of their own; an excluded test file
# is left out of the test executables too. Tests are *_test.cpp
# (label "unit") and *_slowtest.cpp (label "slow"); each group becomes one executable. ctest runs the unit tests one
# suite per process (cmake/gtest_suites.cmake) and the slow tests one test per process, all in parallel.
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
  # With DC_PCH the header is the last part of the tests' precompiled header (cmake/pch.cmake), which must be the
  # first thing a unit reads.
  set_property(TARGET ${exe} PROPERTY DC_TEST_PATHS ON)
  if(NOT DC_PCH)
    target_compile_options(${exe} PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/test_paths.hpp)
  endif()
endfunction()

# Test files are compiled in batches: each batch is one generated translation unit that includes its files, so
# that the headers they share (gtest, asio, the component's own) are parsed and their templates compiled once a
# batch instead of once a file (four files a batch, two for concurrent and slow tests). Batches are formed per directory, so that adding a test file re-forms only its own
# directory's batches. Names at a test file's top level (anonymous namespaces included) must therefore be unique
# within its directory's batch. A component takes part with dc_component(... UNITY); DC_UNITY_BATCH=1 compiles
# every test file alone.
set(DC_UNITY_BATCH 4 CACHE STRING "test files compiled together in one translation unit")
# Files of concurrent and slow tests instantiate asio's coroutine machinery many times over: two a batch keep each
# translation unit near the cost of an ordinary file.
set(DC_UNITY_BATCH_HEAVY 2 CACHE STRING "concurrent or slow test files compiled together in one translation unit")

# Library sources are batched the same way in the components that say UNITY_LIBRARY: a batch shares one parse of
# the headers and, more importantly here, one instantiation of every template and inline function its files share
# (asio's coroutine machinery, the async kit, fmt), which is most of a library unit's cost. A file with compile
# options or definitions of its own (set_source_files_properties before dc_component) or with the property
# SKIP_UNITY_BUILD_INCLUSION is compiled alone. DC_UNITY_LIBRARY_BATCH=1 compiles every library file alone.
set(DC_UNITY_LIBRARY_BATCH 4 CACHE STRING "library source files compiled together in one translation unit")
# Coroutines are the costliest code to generate here: a batch's files hold at most this many coroutine statements
# together (a file above it is compiled alone), which keeps a batch of actor files near the cost of one heavy file;
# 0 leaves batches to DC_UNITY_LIBRARY_BATCH alone. Counted when CMake configures.
set(DC_UNITY_LIBRARY_COROUTINES 60 CACHE STRING "coroutine statements (co_await, co_return) at most in one library batch")

# dc_unity_sources(<out var> <exe> <batch size> <files...>): the translation units that compile <files>. A test file
# with the property SKIP_UNITY_BUILD_INCLUSION (set_source_files_properties before dc_component) is compiled alone:
# the few test files that cost as much as a whole batch, so that no batch grows far above the others.
function(dc_unity_sources out exe batch_size)
  set(batched)
  set(alone)
  foreach(f ${ARGN})
    get_source_file_property(own ${f} SKIP_UNITY_BUILD_INCLUSION)
    if(own)
      list(APPEND alone ${f})
    else()
      list(APPEND batched ${f})
    endif()
  endforeach()
  dc_unity_batches(units ${exe} ${batch_size} 0 "test files" ${batched})
  set(${out} ${units} ${alone} PARENT_SCOPE)
endfunction()

# dc_unity_library_sources(<out var> <target> <files...>): the translation units that compile a library's <files>
# in batches of DC_UNITY_LIBRARY_BATCH; for libraries a component's CMakeLists adds beside dc_component's.
function(dc_unity_library_sources out target)
  set(batched)
  set(alone)
  foreach(f ${ARGN})
    get_filename_component(f ${f} ABSOLUTE)
    get_source_file_property(own ${f} SKIP_UNITY_BUILD_INCLUSION)
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(v ${f} ${prop})
      if(NOT v STREQUAL "NOTFOUND")
        set(own ON)
      endif()
    endforeach()
    if(own)
      list(APPEND alone ${f})
    else()
      list(APPEND batched ${f})
    endif()
  endforeach()
  dc_unity_batches(units ${target} ${DC_UNITY_LIBRARY_BATCH} ${DC_UNITY_LIBRARY_COROUTINES} "library files" ${batched})
  set(${out} ${units} ${alone} PARENT_SCOPE)
endfunction()

# dc_unity_library_options(<target>): what a target whose files are batched needs. g++ warns of anonymous-namespace
# types inside templates in any file that is not the one compiled; in a batch every file is an included one.
function(dc_unity_library_options target)
  if(DC_UNITY_LIBRARY_BATCH GREATER 1)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# dc_unity_batches(<out var> <name> <batch size> <coroutine budget> <what> <files...>): batches written to
# <name>_unity/. With a budget above 0, a batch also ends before the file that would take the coroutine statements
# (co_await, co_return, co_yield) of its files above the budget.
function(dc_unity_batches out exe batch_size budget what)
  set(files ${ARGN})
  if(batch_size LESS_EQUAL 1)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  # Sorted by directory, then by name ("a//x" sorts before "a/b//y"), so that a directory's files stay together.
  set(keyed)
  foreach(f ${files})
    get_filename_component(dir ${f} DIRECTORY)
    get_filename_component(leaf ${f} NAME)
    list(APPEND keyed "${dir}//${leaf}")
  endforeach()
  list(SORT keyed)
  set(files)
  foreach(k ${keyed})
    string(REPLACE "//" "/" f "${k}")
    list(APPEND files ${f})
  endforeach()
  set(result)
  set(batch)
  set(batch_dir)
  set(batch_weight 0)
  set(index 0)
  # A trailing sentinel flushes the last batch.
  foreach(f ${files} "<end>")
    set(weight 0)
    if(NOT f STREQUAL "<end>")
      get_filename_component(dir ${f} DIRECTORY)
      if(budget GREATER 0)
        file(READ ${f} text)
        string(REGEX MATCHALL "co_(await|return|yield)" statements "${text}")
        list(LENGTH statements weight)
      endif()
    endif()
    math(EXPR after "${batch_weight} + ${weight}")
    list(LENGTH batch n)
    if(n GREATER 0 AND (f STREQUAL "<end>" OR NOT dir STREQUAL batch_dir OR n EQUAL batch_size OR
                        (budget GREATER 0 AND after GREATER budget)))
      if(n EQUAL 1)
        list(APPEND result ${batch})
      else()
        set(content "// Generated by cmake/component.cmake: these ${what} compiled as one translation unit.\n")
        foreach(b ${batch})
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${b})
          string(APPEND content "#include \"${rel}\"\n")
        endforeach()
        set(unity ${CMAKE_CURRENT_BINARY_DIR}/${exe}_unity/batch_${index}.cpp)
        # Written only when it changes, so that a new configure run does not rebuild every batch.
        file(CONFIGURE OUTPUT ${unity} CONTENT "${content}" @ONLY)
        list(APPEND result ${unity})
        math(EXPR index "${index} + 1")
      endif()
      set(batch)
      set(batch_weight 0)
    endif()
    if(NOT f STREQUAL "<end>")
      list(APPEND batch ${f})
      set(batch_dir ${dir})
      math(EXPR batch_weight "${batch_weight} + ${weight}")
    endif()
  endforeach()
  # Batches left by an earlier configure run with other files.
  file(GLOB stale ${CMAKE_CURRENT_BINARY_DIR}/${exe}_unity/batch_*.cpp)
  foreach(f ${stale})
    if(NOT f IN_LIST result)
      file(REMOVE ${f})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(dc_component name)
  cmake_parse_arguments(C "EXECUTABLE;UNITY;UNITY_LIBRARY" "" "DEPS;EXCLUDE" ${ARGN})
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

  set(units ${sources})
  if(C_UNITY_LIBRARY)
    dc_unity_library_sources(units ${name} ${sources})
  endif()
  add_library(${name} STATIC ${units})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${C_DEPS})
  if(C_UNITY_LIBRARY)
    dc_unity_library_options(${name})
  endif()

  # Test helpers shared with other components' tests (fault-injecting backends, fixtures).
  if(testing_sources)
    set(units ${testing_sources})
    if(C_UNITY_LIBRARY)
      dc_unity_library_sources(units ${name}_testing ${testing_sources})
    endif()
    add_library(${name}_testing STATIC ${units})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gtest)
    if(C_UNITY_LIBRARY)
      dc_unity_library_options(${name}_testing)
    endif()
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
    # No precompiled header with gtest (cmake/pch.cmake): a fuzz target may name its component's `testing` namespace.
    set_property(TARGET ${exe} PROPERTY DC_NO_PCH ON)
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
    foreach(f ${C_EXCLUDE})
      list(REMOVE_ITEM files ${dir}/${f})
    endforeach()
    if(NOT files)
      continue()
    endif()
    if(kind STREQUAL "slowtest")
      set(label slow)
    else()
      set(label unit)
    endif()
    set(exe ${name}_${kind})
    if(C_UNITY)
      if(kind STREQUAL "test")
        set(batch_size ${DC_UNITY_BATCH})
      else()
        set(batch_size ${DC_UNITY_BATCH_HEAVY})
      endif()
      dc_unity_sources(units ${exe} ${batch_size} ${files})
    else()
      set(units ${files})
    endif()
    add_executable(${exe} ${units})
    if(C_UNITY)
      # g++ warns of anonymous-namespace types inside templates in any file that is not the one compiled; in a
      # batch every test file is an included one.
      target_compile_options(${exe} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    target_link_libraries(${exe} PRIVATE ${name} GTest::gtest GTest::gmock dc_gtest_main)
    if(testing_sources)
      target_link_libraries(${exe} PRIVATE ${name}_testing)
    endif()
    dc_test_paths(${exe} ${dir})
    if(kind STREQUAL "slowtest")
      # Slow tests take seconds to minutes each: one process a test spreads the longest over the cores.
      gtest_discover_tests(${exe} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 120)
    elseif(kind STREQUAL "concurrent_test")
      dc_gtest_suites(${exe} LABELS unit tsan)
    else()
      dc_gtest_suites(${exe} LABELS ${label})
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
