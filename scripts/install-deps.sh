#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Installs every Debian package that the builds and tests need, and what
# dpkg-buildpackage needs (build-essential and the Build-Depends).
# Safe to run again: apt-get skips what is already installed.
set -eu
# deb_installed
# shellcheck source=scripts/lib/debian.sh
. "$(dirname "$0")/lib/debian.sh"
PKGS="
  build-essential cmake ninja-build g++ clang-14 libfuzzer-14-dev libclang-rt-14-dev pkg-config
  groff-base man-db
  libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind python3
  g++-mipsel-linux-gnu qemu-user-static
  g++-11-mipsel-linux-gnu musl-tools musl-dev musl-dev:mipsel
  cppcheck clang-tidy-14 reuse
  dnsmasq-base bind9-dnsutils iproute2 iputils-arping
  libc-ares-dev libev-dev libevent-dev libboost-dev
  qemu-system-x86 linux-headers-amd64 busybox-static cpio kmod dkms
  qemu-system-mips bc xz-utils patch
  gnuplot-nox
  debhelper dh-dkms lintian debootstrap crossbuild-essential-mipsel file
"
export DEBIAN_FRONTEND=noninteractive
update=""
# The MIPS guest's kernel, busybox and tools are mipsel packages, fetched
# with apt-get download and unpacked, never installed (an installed
# busybox-static:mipsel would replace the amd64 one). apt lists them only
# once dpkg knows the architecture.
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  dpkg --add-architecture mipsel
  update=yes
fi
missing=""
for p in $PKGS; do
  deb_installed "$p" || missing="$missing $p"
done
if [ -n "$missing" ] || [ -n "$update" ]; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq
fi
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi
