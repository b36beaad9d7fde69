#!/bin/bash
# Builds everything that ships: libsysutil (shared library, headers,
# pkg-config and CMake package files) and, where its kernel headers are
# installed, the kquib module and its user-space tool.
# Usage: scripts/build.sh [build-dir]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYSUTIL_WERROR=ON
cmake --build "$build" -j"$(nproc)"
for f in "$here"/scripts/build.d/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  . "$f"
done
echo "built into $build"
