# Build conventions shared by every component of the tree.

find_program(ORVAN_CCACHE ccache)
if(ORVAN_CCACHE)
  # The test executables' precompiled GoogleTest header is cached only with this
  # sloppiness (ccache's own requirement for precompiled headers).
  set(ORVAN_CCACHE_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                            ${ORVAN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVAN_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVAN_CCACHE_LAUNCHER})
endif()

# lld links the many test and fuzz executables several times faster than the default
# linker.
find_program(ORVAN_LLD ld.lld)
if(ORVAN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# One sanitized build serves the tests and the fuzz targets: with ORVAN_FUZZ the
# libraries also carry libFuzzer's coverage hooks (fuzzer-no-link), the test
# executables link them as usual and only the fuzz executables add the fuzzer's main.
# The hooks go into the libraries only (the fuzz targets add them to their own file):
# in the test files' code they would only cost compile time.
if(ORVAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVAN_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  # Fuzzing without the sanitizers finds only crashes.
  set(ORVAN_SANITIZE ON)
  add_compile_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,STATIC_LIBRARY>:-fsanitize=fuzzer-no-link>)
endif()

# Line tables are all the sanitizers' stack traces need; full debug information made
# every compile of the sanitized builds about half as slow again.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ORVAN_DEBUG_INFO -gline-tables-only)
else()
  set(ORVAN_DEBUG_INFO -g1)
endif()

if(ORVAN_SANITIZE)
  # No recovery: any report ends the process with a failure, in tests and fuzzing alike.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 ${ORVAN_DEBUG_INFO})
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVAN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 ${ORVAN_DEBUG_INFO})
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio's handlers (libtorrent's I/O context) use std::atomic_thread_fence, which
    # gcc warns ThreadSanitizer cannot see; the fences are in library headers, not ours.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Warnings are errors in our own code only; third-party headers come in as SYSTEM.
function(orvan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc 12 at -O3 reports standard-library string and vector code it has inlined as
    # overlapping or oversized copies ("text" + std::string temporaries, vector
    # comparisons): known false positives of these checks, which stay warnings.
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=stringop-overread
                                             -Wno-error=stringop-overflow -Wno-error=array-bounds)
  endif()
endfunction()

# Every test file includes GoogleTest, whose headers took most of a small test file's
# compile time: the test executables share one precompiled header of them, built for
# the first test executable (testing_tests); they all have the same compile flags.
function(orvan_test_pch exe)
  # Executables export their symbols (CMAKE_ENABLE_EXPORTS), which defines <exe>_EXPORTS in
  # each; gcc refuses a precompiled header built under another target's define, so test
  # executables go without it (nothing reads it).
  set_target_properties(${exe} PROPERTIES DEFINE_SYMBOL "")
  if(ORVAN_SANITIZE OR ORVAN_TSAN)
    # Test files carry little work of their own (the libraries under test keep -O1):
    # unoptimised they compile in about half the time. Every test executable takes the
    # same level, as the shared header's users must.
    target_compile_options(${exe} PRIVATE -O0)
  endif()
  if(exe STREQUAL "testing_tests")
    target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  else()
    target_precompile_headers(${exe} REUSE_FROM testing_tests)
  endif()
endfunction()

# The ThreadSanitizer build runs only the concurrency tests that ORVAN_TSAN_TESTS lists
# ("<test executable>=<gtest filter>" entries, as the Makefile's TSAN_TESTS), so it
# compiles only the test files that define a suite the filter names (and the test
# files that define no test, which hold shared helpers): the executables
# not listed are left out, and "*" keeps every file. Editing a test file configures
# again, so a suite moving between files is followed.
function(orvan_tsan_test_files exe out_var)
  set(filter "")
  string(REPLACE " " ";" entries "${ORVAN_TSAN_TESTS}")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^${exe}=(.*)$")
      # An executable may be listed more than once: its files serve every entry.
      if(filter STREQUAL "")
        set(filter "${CMAKE_MATCH_1}")
      else()
        string(APPEND filter ":${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  if(filter STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(suites "")
  string(REPLACE ":" ";" patterns "${filter}")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "\\..*$" "" suite "${pattern}")
    string(REGEX REPLACE "\\*.*$" "" suite "${suite}")
    if(suite STREQUAL "")
      return()  # a pattern that starts with "*" can match any file: keep them all
    endif()
    list(APPEND suites "${suite}")
  endforeach()
  list(JOIN suites "|" alternatives)
  set(kept "")
  foreach(file IN LISTS ${out_var})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    # A file without tests of its own holds helpers the others share: always kept.
    if(text MATCHES "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*(${alternatives})"
       OR NOT text MATCHES "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${out_var} "${kept}" PARENT_SCOPE)
endfunction()

# A subsystem is one static library; each of its folders adds its sources with
# orvan_component(<library>). Every "*_test.cpp" of the folder goes into one
# GoogleTest executable named after the folder, so a folder links once. With NETNS
# each of its tests runs in a network namespace of its own (testdata/net/in-netns):
# loopback only, ports 80 and 443 free, no test sees another's servers. ROOMS names
# subfolders (relative to the folder, or absolute) whose sources and tests belong to the
# same library and the same test executable.
function(orvan_component lib)
  cmake_parse_arguments(ARG "NETNS" "" "TEST_LIBS;ROOMS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(room IN LISTS ARG_ROOMS)
    cmake_path(ABSOLUTE_PATH room BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND dirs ${room})
  endforeach()
  set(srcs "")
  set(tests "")
  foreach(dir IN LISTS dirs)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    file(GLOB dir_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND srcs ${dir_srcs})
    list(APPEND tests ${dir_tests})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    target_sources(${lib} PRIVATE ${srcs})
  endif()
  if(NOT ORVAN_TESTS)
    return()
  endif()
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" exe "${rel}_tests")
  if(ORVAN_TSAN AND DEFINED ORVAN_TSAN_TESTS)
    orvan_tsan_test_files(${exe} tests)
    if(NOT tests)
      return()
    endif()
  endif()
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_TEST_LIBS} orvan_testutil GTest::gtest GTest::gmock GTest::gtest_main)
  orvan_warnings(${exe})
  orvan_test_pch(${exe})
  if(ARG_NETNS)
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/testdata/net/in-netns)
  endif()
  if(ARG_NETNS)
    # Each test in a namespace of its own: its servers may take the fixed ports.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES ENVIRONMENT "ORVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    orvan_add_suite_tests(${exe})
  endif()
endfunction()

# One ctest test per GoogleTest suite of the executable, found when ctest starts: a
# sanitized process costs about 0.3 s of CPU to start and end, which one process per
# test paid 1,700 times over.
function(orvan_add_suite_tests exe)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(EXE [=[$<TARGET_FILE:${exe}>]=])
set(WORKDIR [=[${CMAKE_CURRENT_BINARY_DIR}]=])
set(SOURCE_DIR [=[${PROJECT_SOURCE_DIR}]=])
set(OUT [=[${out}]=])
include([=[${PROJECT_SOURCE_DIR}/cmake/OrvanSuiteTests.cmake]=])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
