# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# What the scripts ask Debian's package database. Sourced by
# scripts/install-deps.sh (/bin/sh), scripts/test.sh and scripts/build.sh
# (so by every stage and build.d file) and, copied beside it, by
# tests/packages/in-root.sh in the fresh Debian root: plain POSIX sh.
#
#   if deb_installed linux-headers-amd64; then ...
#   kver=$(deb_headers_release)

# deb_installed PKG: true when PKG (a name dpkg-query takes, PKG:ARCH
# too) is installed and configured; a package that is only unpacked, half
# installed or removed with its configuration left is not.
deb_installed() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

# deb_headers_release: the kernel release (as uname -r prints it) whose
# headers Debian's linux-headers-amd64 pulls in, read from its Depends;
# nothing when the package is not installed.
deb_headers_release() {
  dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null |
    sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p'
}
