# GoogleTest: the distro's prebuilt package on Linux; for the Windows cross build it is
# compiled from the sources that the distro's googletest package installs.
if(WIN32)
  set(CORVANE_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${CORVANE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    target_link_options(${lib} INTERFACE -static)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Registers each test of a GoogleTest executable with CTest. Under the Windows cross build
# the tests are listed and run through the cross-compiling emulator (Wine), when ctest runs.
function(corvane_add_gtest target)
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 90)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# The targets under `directory` (recursively) that link GoogleTest, in `out`.
function(corvane_collect_test_targets directory out)
  set(found "")
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries MATCHES "GTest::(gtest|gtest_main|gmock|gmock_main)(;|$)")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    corvane_collect_test_targets(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every test translation unit parses GoogleTest's headers (and, through them, much of the
# standard library) before its own code: about a second and a half each, a sixth of the unit-test
# program's whole build. Each of `targets` gets them as a precompiled header instead.
function(corvane_precompile_test_headers targets)
  foreach(target IN LISTS targets)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    set(headers <gtest/gtest.h>)
    if(libraries MATCHES "GTest::gmock")
      list(APPEND headers <gmock/gmock.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()

# Each test program among `targets` leaves a mark once its own code runs (see
# tests/support/program_start_mark.cpp), so that the harness running it under an emulator can
# tell a program that never started from one that failed.
function(corvane_mark_test_program_starts targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/program_start_mark.cpp)
    endif()
  endforeach()
endfunction()
