# palimor_library(name SOURCES ... DEPS ...): a subsystem library with warnings on.
function(palimor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC palimor_warnings ${ARG_DEPS})
  else()
    # Not written yet: an empty interface keeps the graph whole.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE palimor_warnings ${ARG_DEPS})
  endif()
endfunction()

# palimor_test(name SOURCES ... DEPS ...): one GoogleTest executable, registered with ctest.
function(palimor_test name)
  if(NOT PALIMOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE palimor_warnings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Header-only test helpers are included as "testutil/...".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PALIMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PALIMOR_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    PALIMOR_BINARY="$<TARGET_FILE:palimor>")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# palimor_subsystem(name DIRS ... DEPS ... TEST_DEPS ...): the library is every
# .cpp of the folders but *_test.cpp; the tests are one executable name_test.
function(palimor_subsystem name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ".")
  endif()
  set(srcs "")
  set(tests "")
  foreach(d ${ARG_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f ${s})
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  palimor_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
  if(tests)
    palimor_test(${name}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
