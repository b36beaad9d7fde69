# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Build against musl instead of glibc for the device's processor (32-bit
# little-endian MIPS, o32, mips32r2, hard float), with Debian's
# mipsel-linux-gnu gcc and musl-dev:mipsel (see musl/MuslToolchain.cmake).
# The libraries, kquibctl, the examples and the lean test programs build;
# they need /lib/ld-musl-mipsel.so.1 on the target (the musl:mipsel
# package's libc.so under that name).
#   cmake -S . -B build-musl-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-musl-mipsel.cmake \
#         -DSYSUTIL_TESTS=OFF -DSYSUTIL_LEAN_TESTS=ON
set(SYSUTIL_MUSL_ARCH mipsel)
set(SYSUTIL_MUSL_DEB_ARCH mipsel)
set(SYSUTIL_GNU_TRIPLE mipsel-linux-gnu)
set(SYSUTIL_KERNEL_HEADERS /usr/mipsel-linux-gnu/include)
set(SYSUTIL_KERNEL_ASM /usr/mipsel-linux-gnu/include)
include(${CMAKE_CURRENT_LIST_DIR}/musl/MuslToolchain.cmake)
# Target programs (a test suite built with SYSUTIL_MUSL_CXX_RUNTIME) run on
# this machine through qemu-user, with musl's mipsel loader from its root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static;-L;/)
