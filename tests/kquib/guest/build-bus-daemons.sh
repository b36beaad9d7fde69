#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Builds the bus daemon example (examples/bus_daemon) as a firmware project
# would, out of the tree against the installed package only: installs the
# project's build into a staging prefix, copies the example's sources
# elsewhere, and builds them twice, with the example's CMake project
# (find_package of sysutil and kquib) and with one compiler line from
# sysutil.pc and kquib.pc. The guest runs both (run-guest.sh --bus-daemon).
#
# Usage: build-bus-daemons.sh --build DIR --out DIR [--toolchain FILE --cc CC]
#   --build      a configured and built project tree (cmake --install works)
#   --out        where the staging prefix, sources and builds go (emptied)
#   --toolchain  a cross build's CMake toolchain file; --cc its C compiler
# Writes OUT/daemons.txt (the two programs, one path a line) and
# OUT/libdir.txt (where the staged libraries are). Exit status 0
# when both were built.
set -uo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build='' out='' toolchain='' cc=${CC:-cc}
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    *) echo "usage: $0 --build DIR --out DIR [--toolchain FILE --cc CC]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -n "$out" ] || { echo "missing arguments" >&2; exit 2; }
rm -rf "$out" && mkdir -p "$out" || exit 1
prefix=$out/prefix
log=$out/build.log

cmake --install "$build" --prefix "$prefix" >"$log" 2>&1 ||
  { cat "$log"; echo "cmake --install failed" >&2; exit 1; }
libdir=$(find "$prefix" -name kquib.pc -printf '%h\n' | head -1)
libdir=${libdir%/pkgconfig}
[ -n "$libdir" ] || { echo "no kquib.pc was installed" >&2; exit 1; }
mkdir -p "$out/src" && cp "$here"/examples/bus_daemon/* "$out/src/" || exit 1

# CMake: the project's own toolchain plus the staging prefix as a root, as
# a firmware build system's toolchain file names its staging area.
args=(-DCMAKE_PREFIX_PATH="$prefix")
if [ -n "$toolchain" ]; then
  printf 'include("%s")\nlist(APPEND CMAKE_FIND_ROOT_PATH "%s")\n' "$toolchain" "$prefix" \
    >"$out/toolchain.cmake"
  args+=(-DCMAKE_TOOLCHAIN_FILE="$out/toolchain.cmake")
fi
if ! { cmake -S "$out/src" -B "$out/cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_FLAGS=-Werror "${args[@]}" && cmake --build "$out/cmake"; } >>"$log" 2>&1; then
  tail -40 "$log"
  echo "the CMake build failed" >&2
  exit 1
fi

# pkg-config: only the staged .pc files, and the compiler alone.
mkdir -p "$out/pkgconfig"
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
# shellcheck disable=SC2046
if ! "$cc" -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags sysutil kquib) \
     "$out/src/bus_daemon.c" -o "$out/pkgconfig/bus_daemon" $(pkg-config --libs sysutil kquib) \
     >>"$log" 2>&1; then
  tail -40 "$log"
  echo "the pkg-config build failed" >&2
  exit 1
fi
printf '%s\n' "$out/cmake/bus_daemon" "$out/pkgconfig/bus_daemon" >"$out/daemons.txt"
echo "$libdir" >"$out/libdir.txt"
echo "bus daemons built against $prefix: $(tr '\n' ' ' <"$out/daemons.txt")"
echo "libraries in $libdir"
