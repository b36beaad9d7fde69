#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Builds the out-of-tree test module (extmod/) the way a module outside the
# kquib sources is built: "make -C kquib install" stages kquib.h and
# Module.symvers from an existing kquib build, and the module is compiled
# from a copy of extmod/ against those staged files alone.
#
# Usage: build-extmod.sh --kquib-out DIR --out DIR [make variables...]
#   --kquib-out  the OUT folder of the kquib build whose kquib.ko the guest
#                loads (its Module.symvers must match that module)
#   --out        where to stage and build; OUT/kquib_extmod.ko is the result
#   make variables (KDIR=, ARCH=, CROSS_COMPILE=, W=, KQUIB_TESTS=, ...) go
#   to both builds unchanged; give the ones the kquib build was made with.
# Exit status: 0 built, 1 a build failed (its output is on stderr).
set -uo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=scripts/lib/debian.sh
. "$here/scripts/lib/debian.sh"
kout='' out=''
while [ $# -gt 0 ]; do
  case $1 in
    --kquib-out) kout=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *=*) break ;;
    *) echo "usage: $0 --kquib-out DIR --out DIR [make variables...]" >&2; exit 2 ;;
  esac
done
if [ -z "$kout" ] || [ -z "$out" ]; then
  echo "missing arguments" >&2
  exit 2
fi

# Without KDIR= the kquib build used Debian's linux-headers-amd64: the
# module must be built against the same tree.
kdir=()
case " $* " in
  *" KDIR="*) ;;
  *) kdir=("KDIR=/usr/src/linux-headers-$(deb_headers_release)") ;;
esac

rm -rf "$out/stage" "$out/src" "$out/kquib_extmod.ko" && mkdir -p "$out" || exit 1
if ! make -C "$here/kquib" OUT="$kout" "$@" install DESTDIR="$out/stage" >"$out/install.log" 2>&1; then
  tail -30 "$out/install.log" >&2
  echo "make -C kquib install failed" >&2
  exit 1
fi
dev=$(find "$out/stage" -mindepth 3 -maxdepth 3 -type d -path '*/src/kquib-*' | head -1)
if [ -z "$dev" ] || [ ! -f "$dev/include/kquib.h" ]; then
  echo "make install put no kquib.h under $out/stage" >&2
  exit 1
fi

cp -r "$here/tests/kquib/guest/extmod" "$out/src" || exit 1
if ! make -C "$out/src" KQUIB_DIR="$dev" "${kdir[@]}" "$@" >"$out/build.log" 2>&1; then
  tail -30 "$out/build.log" >&2
  echo "the out-of-tree module did not build against $dev" >&2
  exit 1
fi
cp "$out/src/kquib_extmod.ko" "$out/kquib_extmod.ko" || exit 1
echo "built $out/kquib_extmod.ko against $dev"
