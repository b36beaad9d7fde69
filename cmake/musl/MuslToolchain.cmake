# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# The common part of the musl toolchain files (toolchain-musl-*.cmake):
# Debian's gcc for the processor, with musl's headers, start files and C
# library (musl-dev of that architecture) in place of glibc's.
#
# C is compiled and every program and library linked through the gcc
# driver with musl's own specs file (what musl-gcc does). The library's
# C++ is compiled with g++ against the same musl headers: its header-only
# C++ (<atomic>, <array>, <algorithm>, <cstring> ...) comes from Debian's
# libstdc++ headers, which were configured for glibc; the folder
# cmake/musl/c++ put in front of them corrects the few glibc assumptions
# that those headers act on. Nothing links the C++ runtime: the libraries
# link through the C driver (a reference into libstdc++ would be a link
# error), and there is no libstdc++ for musl, so C++ programs (the
# GoogleTest suite) cannot be built here.
#
# The Linux headers (linux/, asm/, asm-generic/) come from the
# architecture's glibc toolchain, searched after musl's headers.
#
# Set before including: SYSUTIL_MUSL_ARCH (x86_64, mipsel),
# SYSUTIL_GNU_TRIPLE (the gcc's triple), SYSUTIL_KERNEL_HEADERS (where
# linux/ and asm/ are), SYSUTIL_KERNEL_ASM (where asm/ is, if elsewhere).
# -DCMAKE_C_COMPILER / -DCMAKE_CXX_COMPILER pick another gcc of that
# triple (mipsel-linux-gnu-gcc-11, say).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SYSUTIL_MUSL_ARCH})
set(SYSUTIL_MUSL_TRIPLE ${SYSUTIL_MUSL_ARCH}-linux-musl)
set(SYSUTIL_MUSL_LIBDIR /usr/lib/${SYSUTIL_MUSL_TRIPLE})
set(SYSUTIL_MUSL_INCLUDE /usr/include/${SYSUTIL_MUSL_TRIPLE})
set(SYSUTIL_MUSL_SPECS ${SYSUTIL_MUSL_LIBDIR}/musl-gcc.specs)
if(NOT EXISTS ${SYSUTIL_MUSL_SPECS} OR NOT EXISTS ${SYSUTIL_MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "musl for ${SYSUTIL_MUSL_ARCH} is not installed (${SYSUTIL_MUSL_SPECS}): "
                      "apt-get install musl-dev:${SYSUTIL_MUSL_DEB_ARCH}")
endif()

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${SYSUTIL_GNU_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${SYSUTIL_GNU_TRIPLE}-g++)
endif()
set(CMAKE_AR ${SYSUTIL_GNU_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SYSUTIL_GNU_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${SYSUTIL_GNU_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${SYSUTIL_GNU_TRIPLE}-objcopy CACHE FILEPATH "")
find_program(SYSUTIL_READELF NAMES ${SYSUTIL_GNU_TRIPLE}-readelf readelf REQUIRED)

# The Linux headers, in a folder of their own so that nothing else of the
# glibc toolchain's include folder is found: made once per build folder
# (a try_compile's own folder gets one too).
set(SYSUTIL_MUSL_UAPI ${CMAKE_BINARY_DIR}/musl-linux-headers)
foreach(sub linux asm-generic)
  if(NOT EXISTS ${SYSUTIL_MUSL_UAPI}/${sub})
    file(MAKE_DIRECTORY ${SYSUTIL_MUSL_UAPI})
    file(CREATE_LINK ${SYSUTIL_KERNEL_HEADERS}/${sub} ${SYSUTIL_MUSL_UAPI}/${sub} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${SYSUTIL_MUSL_UAPI}/asm)
  file(CREATE_LINK ${SYSUTIL_KERNEL_ASM}/asm ${SYSUTIL_MUSL_UAPI}/asm SYMBOLIC)
endif()

# C: musl's specs (headers, start files, loader, libc) at compile and link.
set(CMAKE_C_FLAGS_INIT "-specs=${SYSUTIL_MUSL_SPECS} -idirafter ${SYSUTIL_MUSL_UAPI}")

# C++: the compiler's own libstdc++ folders, then musl's headers and the
# compiler's built-in ones, in that order (libstdc++'s <cstdlib> and the
# like include the C library's header after their own).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v -
                INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE cxx_search
                RESULT_VARIABLE cxx_rc)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT cxx_rc EQUAL 0 OR NOT IS_DIRECTORY "${gcc_include}")
  message(FATAL_ERROR "cannot ask ${CMAKE_CXX_COMPILER} for its include folders")
endif()
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1"
       cxx_search "${cxx_search}")
string(REPLACE "\n" ";" cxx_search "${cxx_search}")
set(cxx_include "-nostdinc -isystem ${CMAKE_CURRENT_LIST_DIR}/c++")
foreach(dir ${cxx_search})
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+/[0-9]+" AND NOT dir MATCHES "/backward$")
    string(APPEND cxx_include " -isystem ${dir}")
  endif()
endforeach()
string(APPEND cxx_include " -isystem ${SYSUTIL_MUSL_INCLUDE} -isystem ${gcc_include}"
       " -idirafter ${SYSUTIL_MUSL_UAPI}")
set(CMAKE_CXX_FLAGS_INIT "${cxx_include}")

# Checks compile without linking: a C++ test program would need the C++
# runtime, which musl has none of here.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH ${SYSUTIL_MUSL_LIBDIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(SYSUTIL_SANITIZE)
  message(FATAL_ERROR "SYSUTIL_SANITIZE=${SYSUTIL_SANITIZE}: there are no sanitizer runtimes for musl")
endif()
