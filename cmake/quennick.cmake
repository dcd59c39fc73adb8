# Shared helpers for the project's CMakeLists files.
find_package(GTest REQUIRED)
include(GoogleTest)

# quennick_test(NAME sources... LIBS libs...): a GoogleTest program registered with CTest.
function(quennick_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_environment.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The test code itself unoptimised: it compiles in half the time, and what it tests (the libraries
  # and programs) keeps the build's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  # Each test carries its program's name as a label, so a run can pick programs (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${name})
endfunction()

# Adds every sub-folder of DIR (default: the current folder) that has a CMakeLists.txt, in name order.
function(quennick_add_subdirs)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 0)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARGV0})
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
