# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Helpers that every test, benchmark and fuzz folder uses.
#
# sysutil_add_test(NAME <name> SOURCES <files...>
#                  [LIBS <targets...>] [THREADED] [SERIAL] [TIMEOUT <s>])
#   A GoogleTest program linked with the library's test archive; every test
#   case becomes one CTest test. THREADED tests are the only ones built in
#   the ThreadSanitizer build. SERIAL tests never run beside another test
#   (timing-sensitive or namespace-heavy ones). A test that calls GTEST_SKIP
#   is reported by CTest as skipped, never as passed; a failure is never
#   reported as a skip (tests/support/main/test_main.cpp).
#
# sysutil_add_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
#   A Google Benchmark program (only when SYSUTIL_BENCH is on); with
#   SYSUTIL_BENCH_SMOKE also a short CTest run of it.
#
# sysutil_add_fuzzer(NAME <name> SOURCES <files...> [CORPUS <dir>] [LIBS ...])
#   In the fuzzer build (SYSUTIL_SANITIZE=fuzzer, clang): a libFuzzer
#   program plus a CTest smoke run of SYSUTIL_FUZZ_SECONDS seconds seeded
#   from CORPUS. In every other build: a replay program that runs each file
#   of CORPUS (seeds and kept crash inputs) once, as a regression test.
#
# sysutil_add_subsystem_folders(<folder>...)
#   Adds the folder of each named libsysutil subsystem that this build has
#   (every one unless SYSUTIL_ONLY picks a few). A name that is no
#   subsystem, or a folder that is missing, stops the configure, so no
#   folder's tests are ever dropped without a word.

include(GoogleTest)

if(CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest_main)
  include(${CMAKE_CURRENT_LIST_DIR}/CrossGTest.cmake)
endif()
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()

# Test programs may use 64-bit atomics (GoogleTest, the threaded tests);
# the libraries never do. Where the toolchain cannot do them in line (32-bit
# MIPS) they live in libatomic, which the C++ programs then link; elsewhere
# nothing is added.
include(CheckCXXSourceCompiles)
set(sysutil_atomic_probe [[
#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> counter;
int main() { return static_cast<int>(counter.fetch_add(1) + counter.load()); }
]])
check_cxx_source_compiles("${sysutil_atomic_probe}" SYSUTIL_ATOMIC64_IN_LINE)
if(NOT SYSUTIL_ATOMIC64_IN_LINE)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${sysutil_atomic_probe}" SYSUTIL_ATOMIC64_WITH_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT SYSUTIL_ATOMIC64_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics link neither in line nor with -latomic")
  endif()
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -latomic")
endif()

set(SYSUTIL_TEST_TIMEOUT 300 CACHE STRING "Per-test time limit in seconds")
set(SYSUTIL_FUZZ_SECONDS 10 CACHE STRING "Seconds per fuzz smoke run")
option(SYSUTIL_BENCH_SMOKE "Run every benchmark briefly as a test" OFF)

function(sysutil_add_test)
  cmake_parse_arguments(T "THREADED;SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(SYSUTIL_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${SYSUTIL_TEST_TIMEOUT})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE sysutil_testlib sysutil_test_support
      sysutil_test_main GTest::gtest GTest::gmock ${T_LIBS})
  # tests/support/main/test_main.cpp exits 77 when every test it ran skipped.
  set(props TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${T_NAME}."
      PROPERTIES ${props})
endfunction()

function(sysutil_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT SYSUTIL_BENCH)
    return()
  endif()
  if(NOT TARGET benchmark::benchmark)
    find_package(benchmark REQUIRED)
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${B_NAME} PRIVATE sysutil_testlib benchmark::benchmark ${B_LIBS})
  if(SYSUTIL_BENCH_SMOKE)
    # A short run in the test suite, so that every benchmark keeps building
    # and running; its figures mean nothing at this length.
    add_test(NAME bench_smoke.${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0.01)
    set_tests_properties(bench_smoke.${B_NAME} PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  endif()
endfunction()

function(sysutil_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(SYSUTIL_SANITIZE STREQUAL "thread")
    return()
  endif()
  if(SYSUTIL_SANITIZE STREQUAL "fuzzer")
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE sysutil_testlib ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    if(F_CORPUS)
      # The smoke run works on a scratch copy so that the kept corpus only
      # changes when a developer decides to add to it.
      set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
      add_test(NAME fuzz.${F_NAME}
          COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp -r '${F_CORPUS}'/. '${work}'/ && exec \"$0\" -max_total_time=${SYSUTIL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}'"
                  $<TARGET_FILE:${F_NAME}>)
    else()
      add_test(NAME fuzz.${F_NAME}
          COMMAND $<TARGET_FILE:${F_NAME}> -max_total_time=${SYSUTIL_FUZZ_SECONDS} -timeout=10)
    endif()
    set_tests_properties(fuzz.${F_NAME} PROPERTIES TIMEOUT 600)
  else()
    add_executable(${F_NAME}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE sysutil_testlib ${F_LIBS})
    if(F_CORPUS)
      add_test(NAME fuzz_replay.${F_NAME} COMMAND ${F_NAME}_replay ${F_CORPUS})
    else()
      add_test(NAME fuzz_replay.${F_NAME} COMMAND ${F_NAME}_replay)
    endif()
    set_tests_properties(fuzz_replay.${F_NAME} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

macro(sysutil_add_subsystem_folders)
  foreach(sysutil_folder ${ARGN})
    if(NOT sysutil_folder IN_LIST SYSUTIL_ALL_SUBSYSTEMS)
      message(FATAL_ERROR "${sysutil_folder} (in ${CMAKE_CURRENT_SOURCE_DIR}) is not a libsysutil subsystem")
    endif()
    if(sysutil_folder IN_LIST SYSUTIL_SUBSYSTEMS)
      add_subdirectory(${sysutil_folder})
    endif()
  endforeach()
endmacro()
