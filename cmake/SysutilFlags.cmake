# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Compiler flags shared by the library, its tests, benchmarks and fuzzers.

set(SYSUTIL_WARNINGS -Wall -Wextra)
if(SYSUTIL_WERROR)
  list(APPEND SYSUTIL_WARNINGS -Werror)
endif()
add_compile_options(${SYSUTIL_WARNINGS})

if(SYSUTIL_SANITIZE STREQUAL "address")
  set(SYSUTIL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(SYSUTIL_SANITIZE STREQUAL "thread")
  set(SYSUTIL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(SYSUTIL_SANITIZE STREQUAL "fuzzer")
  # libFuzzer build (clang only): the library and targets are instrumented
  # for coverage; only the fuzz programs link the libFuzzer driver.
  set(SYSUTIL_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(NOT SYSUTIL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SYSUTIL_SANITIZE must be empty, address, thread or fuzzer")
endif()
if(SYSUTIL_SAN_FLAGS)
  add_compile_options(${SYSUTIL_SAN_FLAGS})
  add_link_options(${SYSUTIL_SAN_FLAGS})
endif()

# The library's own C++: no exceptions, no RTTI, no guarded statics, so
# that nothing calls into libstdc++ at run time.
set(SYSUTIL_LIB_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fvisibility=hidden -fvisibility-inlines-hidden)
