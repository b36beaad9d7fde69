#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Builds everything that ships: libsysutil (shared library, headers,
# pkg-config and CMake package files) and, where its kernel headers are
# installed, the kquib module and its user-space tool.
# Usage: scripts/build.sh [build-dir]     (default: build)
# JOBS=N limits the parallel build jobs (default: every core), as for
# scripts/test.sh.
set -euo pipefail
case ${1:-} in
  -h|--help)
    cat <<'EOF'
usage: scripts/build.sh [build-dir]     (default: build)

Installs the packages the builds need (scripts/install-deps.sh), then
builds everything that ships, without the tests: libsysutil and libkquib,
their headers, pkg-config and CMake files, the examples, kquibctl, the
manual pages, and kquib.ko where Debian's linux-headers-amd64 is
installed. JOBS=N limits the parallel build jobs (default: every core).
Install with: cmake --install <build-dir> [--prefix DIR]
EOF
    exit 0 ;;
  -*) echo "scripts/build.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
# deb_installed, for the build.d files.
# shellcheck source=scripts/lib/debian.sh
. "$here/scripts/lib/debian.sh"
build=${1:-$here/build}
jobs=${JOBS:-$(nproc)}
"$here/scripts/install-deps.sh"
# The shipping configuration: no tests, so the DNS fallback servers are the
# public resolvers of SYSUTIL_DNS_FALLBACK_SERVERS (test builds use
# loopback ones; scripts/test.sh makes its own builds).
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYSUTIL_WERROR=ON \
  -DSYSUTIL_TESTS=OFF
cmake --build "$build" -j"$jobs"
for f in "$here"/scripts/build.d/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  . "$f"
done
echo "built into $build"
