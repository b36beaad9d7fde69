# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Cross build for the device: 32-bit little-endian MIPS (o32, mips32r2,
# hard float) with Debian's mipsel-linux-gnu toolchain. Target programs,
# the test suite among them, run on this machine through qemu-user.
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake -DSYSUTIL_TESTS=ON
# (a cross build leaves the tests out unless asked for).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(SYSUTIL_CROSS_TRIPLE mipsel-linux-gnu)
# Debian's cross compilers carry their own search paths into this folder;
# passing it as --sysroot would make them look under usr/ inside it.
set(SYSUTIL_CROSS_ROOT /usr/${SYSUTIL_CROSS_TRIPLE})

# Another gcc of the triple may be given (-DCMAKE_C_COMPILER=mipsel-linux-gnu-gcc-11
# -DCMAKE_CXX_COMPILER=mipsel-linux-gnu-g++-11).
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${SYSUTIL_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${SYSUTIL_CROSS_TRIPLE}-g++)
endif()
set(CMAKE_AR ${SYSUTIL_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SYSUTIL_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${SYSUTIL_CROSS_TRIPLE}-strip CACHE FILEPATH "")

# ctest (and test discovery) start every target program through the
# emulator, with the target's dynamic loader and libraries from the root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static;-L;${SYSUTIL_CROSS_ROOT})

# Libraries, headers and packages come only from the target's root (the
# host's GoogleTest and Google Benchmark are x86_64); programs run on the
# host.
set(CMAKE_FIND_ROOT_PATH ${SYSUTIL_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The ABI checks read the target's dynamic section and symbols with the
# target's binutils.
find_program(SYSUTIL_READELF NAMES ${SYSUTIL_CROSS_TRIPLE}-readelf REQUIRED)

# 64-bit atomics are not lock-free here and live in libatomic: the test
# build finds that out itself (cmake/SysutilTesting.cmake) and links it
# into the test programs only.

# There are no sanitizer runtimes (nor libFuzzer) for this toolchain:
# sanitizer and fuzzer builds are host builds.
if(SYSUTIL_SANITIZE)
  message(FATAL_ERROR "SYSUTIL_SANITIZE=${SYSUTIL_SANITIZE}: the mipsel toolchain has no "
                      "sanitizer runtimes; sanitizers run on host builds only")
endif()
