# Shared helpers for the project's CMakeLists files.
find_package(GTest REQUIRED)
include(GoogleTest)

# One precompiled header for every test program, made once: what most of them include, GoogleTest,
# GoogleMock and the JSON library first. A test program compiles with the same flags as this target.
add_library(quennick_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
target_link_libraries(quennick_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
target_compile_options(quennick_test_pch PRIVATE -O0)
target_precompile_headers(quennick_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <span> <sstream>
  <string> <string_view> <thread> <utility> <vector>)

# quennick_test(NAME sources... LIBS libs...): a GoogleTest program registered with CTest.
function(quennick_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_environment.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The test code itself unoptimised: it compiles in half the time, and what it tests (the libraries
  # and programs) keeps the build's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  target_precompile_headers(${name} REUSE_FROM quennick_test_pch)
  # Each test carries its program's name as a label, so a run can pick programs (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${name})
endfunction()

# Adds every sub-folder of DIR (default: the current folder) that has a CMakeLists.txt, in name order;
# with EXCLUDE_FROM_ALL after DIR, their targets are built only where something else needs them.
function(quennick_add_subdirs)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 0)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARGV0})
  endif()
  set(exclude "")
  if(ARGC GREATER 1)
    set(exclude ${ARGV1})
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child} ${exclude})
    endif()
  endforeach()
endfunction()

# quennick_export_headers(TARGET NAME): the headers of the current folder, and no others, as
# "NAME/x.h" to TARGET and to whatever links it. Each library's include root holds its own folder alone (a link
# in the build tree), so a source that includes a header of a library its target does not link fails
# to build: the layers are the build's to enforce, not a review's.
function(quennick_export_headers target name)
  string(REPLACE "/" "_" root_name ${name})
  set(root ${CMAKE_BINARY_DIR}/include/${root_name})
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
