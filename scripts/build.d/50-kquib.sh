# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Sourced by scripts/build.sh after the CMake build: builds kquib.ko
# against Debian's linux-headers-amd64 when that package is installed. The
# kernel version comes from the package, not uname -r. For another kernel
# tree: make -C kquib KDIR=<tree> [ARCH=.. CROSS_COMPILE=..] (doc/kernel-builds.md).
if deb_installed linux-headers-amd64; then
  make -C "$here/kquib" -j"$jobs" OUT="$build/kquib-module"
  echo "kquib.ko built into $build/kquib-module"
else
  echo "linux-headers-amd64 is not installed: kquib.ko not built"
fi
