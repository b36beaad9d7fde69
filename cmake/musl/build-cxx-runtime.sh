#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Builds the C++ runtime for musl that Debian does not ship, so that C++
# programs (the GoogleTest suite) can be linked against musl: libstdc++
# and libsupc++ (static) from Debian's gcc-N-source of the gcc in use,
# configured for <arch>-linux-musl, plus the object that gives Debian's
# glibc-built unwinder the one glibc call it needs (dl_find_object.c).
# The result is kept in a cache folder per architecture and source
# version, and reused.
#
# Usage: build-cxx-runtime.sh ARCH      (x86_64 or mipsel)
# Prints the folder (include/c++/..., lib/libstdc++.a, lib/dl_find_object.o)
# as its last line. Exit status 0, 1 on a failure, 77 when it cannot be
# had here (the reason on standard error).
# The cache is $SYSUTIL_MUSL_CACHE, by default /var/cache/sysutil-musl, or
# ~/.cache/sysutil-musl where that is not writable. JOBS limits the build.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=${1:-}
case $arch in
  x86_64 | mipsel) ;;
  *) echo "usage: $0 x86_64|mipsel" >&2; exit 2 ;;
esac
gnu=$arch-linux-gnu musl=$arch-linux-musl
cannot() { echo "no C++ runtime for $musl: $*" >&2; exit 77; }

specs=/usr/lib/$musl/musl-gcc.specs
[ -e "$specs" ] || cannot "musl-dev for $arch is not installed"
command -v "$gnu-g++" >/dev/null || cannot "$gnu-g++ is missing"
ver=$("$gnu-g++" -dumpversion)
pkg=gcc-$ver-source
pkgver=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | head -1)
[ -n "$pkgver" ] || cannot "apt knows no $pkg"

cache=${SYSUTIL_MUSL_CACHE:-}
if [ -z "$cache" ]; then
  if mkdir -p /var/cache/sysutil-musl 2>/dev/null && [ -w /var/cache/sysutil-musl ]; then
    cache=/var/cache/sysutil-musl
  else
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/sysutil-musl
  fi
fi
mkdir -p "$cache" || cannot "cannot create $cache"
prefix=$cache/$musl-libstdc++-$pkgver
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# One build at a time per cache; a second caller takes the first one's.
exec {lockfd}>>"$cache/.lock" && flock "$lockfd" || cannot "cannot lock $cache"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

tmp=$(mktemp -d "$cache/.build.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
log=$tmp/build.log
start=$SECONDS
(cd "$tmp" && apt-get download -q "$pkg=$pkgver") >"$log" 2>&1 || { tail -3 "$log" >&2; cannot "apt-get download $pkg failed"; }
dpkg-deb -x "$tmp"/"$pkg"_*.deb "$tmp/deb" || exit 1
tarball=$(ls "$tmp/deb/usr/src/gcc-$ver"/gcc-*.tar.xz 2>/dev/null | head -1)
[ -n "$tarball" ] || { echo "no gcc tarball in $pkg" >&2; exit 1; }
tar -C "$tmp" -xf "$tarball" || exit 1
src=$(ls -d "$tmp"/gcc-*/ | head -1)
[ -d "$src/libstdc++-v3" ] || { echo "no libstdc++-v3 in $tarball" >&2; exit 1; }

# gcc's own build would write gthr-default.h from the thread model; here
# it is the POSIX one.
mkdir -p "$tmp/gthr" && cp "$src/libgcc/gthr-posix.h" "$tmp/gthr/gthr-default.h" || exit 1
gcc_include=$("$gnu-g++" -print-file-name=include)
mkdir -p "$tmp/build"
# The configure checks link test programs: without the compiler's own
# (glibc) C++ runtime, which would make them fail or pass for the wrong C
# library, and with musl's libc and libgcc named instead.
(cd "$tmp/build" &&
  CC="$gnu-gcc -specs=$specs -I$tmp/gthr" \
  CXX="$gnu-g++ -nostdinc -isystem /usr/include/$musl -isystem $gcc_include -specs=$specs -I$tmp/gthr -nodefaultlibs" \
  LIBS="-lc -lgcc" AR=$gnu-ar RANLIB=$gnu-ranlib NM=$gnu-nm \
  "$src/libstdc++-v3/configure" --host="$musl" --build="$(uname -m)-linux-gnu" \
    --prefix="$tmp/prefix" --disable-multilib --disable-nls --disable-shared \
    --disable-libstdcxx-pch --enable-threads=posix --enable-clocale=generic &&
  make -j"${JOBS:-$(nproc)}" && make install) >>"$log" 2>&1 ||
  { tail -30 "$log" >&2; echo "building libstdc++ for $musl failed" >&2; exit 1; }
"$gnu-gcc" -specs="$specs" -O2 -fPIC -Wall -Wextra -c "$here/dl_find_object.c" \
  -o "$tmp/prefix/lib/dl_find_object.o" >>"$log" 2>&1 || { tail -5 "$log" >&2; exit 1; }
echo "$pkg $pkgver for $musl, built in $((SECONDS - start)) s" >"$tmp/prefix/.complete"
rm -rf "$prefix" && mv "$tmp/prefix" "$prefix" || exit 1
echo "C++ runtime for $musl built in $((SECONDS - start)) s" >&2
echo "$prefix"
