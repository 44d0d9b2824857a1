# Precompiled headers (DC_PCH): the third-party and standard headers that nearly every translation unit parses
# (asio with its coroutine support, fmt, spdlog, the standard library; gtest in tests) are compiled once per build
# into two precompiled headers, and every target reuses one of them (REUSE_FROM) instead of building its own:
#
#   dc_pch_library  for library sources (-fPIC): cmake/pch/library.hpp
#   dc_pch_test     for the test executables (-fPIE, gtest's definitions): cmake/pch/test.hpp, which adds gtest
#                   and cmake/test_paths.hpp to the library's list
#
# Fuzz targets parse their own headers: they do not include gtest, and some name a component's own `testing`
# namespace, which gtest's would make ambiguous.
#
# g++ uses a precompiled header only when the unit's flags match the ones it was built with (position-independent
# code, -m options, the kind of debug information, and every macro the headers look at), and only when nothing
# precedes it. The two owners therefore take the definitions the libraries and tests get from base, spdlog, fmt and
# gtest; a target or a source file whose flags differ says so (the property DC_NO_PCH, or source options of its own)
# and parses the headers itself. A mismatch is not an error: g++ warns (-Winvalid-pch) and reads the headers as text.
#
# ccache caches the precompiled headers like objects, so a fresh checkout restores the same bytes and every unit
# that includes them hits the cache too; CMakeLists.txt sets the sloppiness that ccache needs for that.

# dc_precompile_headers(): called once every target exists; gives every C++ library and every test executable of
# the tree its shared precompiled header.
function(dc_precompile_headers)
  set(owner_source ${PROJECT_SOURCE_DIR}/cmake/pch/owner.cpp)
  foreach(kind IN ITEMS library test)
    set(owner dc_pch_${kind})
    add_library(${owner} OBJECT ${owner_source})
    target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${kind}.hpp)
    # The definitions every component has through base (asio's configuration), spdlog and fmt; not a link to
    # base, which reuses this header and so is built after it.
    target_compile_definitions(${owner} PRIVATE $<TARGET_PROPERTY:base,INTERFACE_COMPILE_DEFINITIONS>)
    target_link_libraries(${owner} PRIVATE spdlog::spdlog fmt::fmt)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang instantiates the templates the header's own code uses once, in the header, not in every unit.
      target_compile_options(${owner} PRIVATE -fpch-instantiate-templates)
    endif()
  endforeach()
  # The tests' executables are position-independent executables, not shared-library code.
  set_target_properties(dc_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(dc_pch_test PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(dc_pch_test PRIVATE GTest::gtest)

  dc_targets_below(targets ${PROJECT_SOURCE_DIR})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(no_pch ${t} DC_NO_PCH)
    get_target_property(test_paths ${t} DC_TEST_PATHS)
    if(t MATCHES "^dc_pch_")
      continue()
    endif()
    set(owner)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set(owner dc_pch_library)
    elseif(type STREQUAL "EXECUTABLE" AND test_paths)
      set(owner dc_pch_test)
    endif()
    if(NOT owner OR no_pch)
      # A test or fuzz target without the shared header reads the fixture paths' header first, as without DC_PCH.
      if(test_paths)
        target_compile_options(${t} PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/test_paths.hpp)
      endif()
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${owner})
    # Sources with options of their own (instruction sets) and generated fixture-path files parse no headers
    # worth sharing.
    get_target_property(sources ${t} SOURCES)
    foreach(s ${sources})
      get_source_file_property(options ${s} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(NOT options STREQUAL "NOTFOUND" OR s MATCHES "_paths\\.cpp$" OR NOT s MATCHES "\\.(cpp|cc)$")
        set_source_files_properties(${s} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# dc_targets_below(<out var> <dir>): the targets of <dir> and of every directory added below it.
function(dc_targets_below out dir)
  get_property(result DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    dc_targets_below(below ${d})
    list(APPEND result ${below})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
