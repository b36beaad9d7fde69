# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Build against musl instead of glibc, for x86_64, with Debian's gcc and
# musl-dev (see musl/MuslToolchain.cmake). The libraries, kquibctl, the
# examples and the lean test programs build (the GoogleTest suite needs a
# C++ runtime, which musl has none of here); the programs run on this
# machine through musl's loader.
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-musl-x86_64.cmake \
#         -DSYSUTIL_TESTS=OFF -DSYSUTIL_LEAN_TESTS=ON
set(SYSUTIL_MUSL_ARCH x86_64)
set(SYSUTIL_MUSL_DEB_ARCH amd64)
set(SYSUTIL_GNU_TRIPLE x86_64-linux-gnu)
set(SYSUTIL_KERNEL_HEADERS /usr/include)
set(SYSUTIL_KERNEL_ASM /usr/include/x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl/MuslToolchain.cmake)
