# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# shellcheck shell=bash
# Shared parts of the qemu system guests (bash, sourced): Debian's kernel
# for a guest architecture, fetched and unpacked into a cache outside the
# repository, the kernel build tree that modules for it are built against,
# a static busybox for its user space, packing an initramfs, and the qemu
# command that boots it.
#
#   x86_64  Debian's amd64 kernel, the version that the installed
#           linux-headers-amd64 depends on (never uname -r).
#   mipsel  Debian's 4kc-malta kernel (32-bit little-endian MIPS), the
#           version that linux-image-4kc-malta:mipsel depends on, booted by
#           qemu-system-mipsel -M malta. Its headers, busybox and tools are
#           mipsel packages: fetched with apt-get download and unpacked,
#           never installed (apt would replace the amd64 packages by them).
#
# Every function returns non-zero with the reason in guest_why when the
# guest cannot be had here. Run as a program, `guest.sh fetch ARCH...`
# fills the cache, so that later runs need no network.
#
# The cache is $KQUIB_GUEST_CACHE, by default /var/cache/kquib-guest, or
# ~/.cache/kquib-guest where that is not writable.

guest_why=

guest_cache() {
  if [ -z "${KQUIB_GUEST_CACHE:-}" ]; then
    if mkdir -p /var/cache/kquib-guest 2>/dev/null && [ -w /var/cache/kquib-guest ]; then
      KQUIB_GUEST_CACHE=/var/cache/kquib-guest
    else
      KQUIB_GUEST_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/kquib-guest
    fi
  fi
  mkdir -p "$KQUIB_GUEST_CACHE" 2>/dev/null || { guest_why="cannot create $KQUIB_GUEST_CACHE"; return 1; }
  guest_cache_dir=$KQUIB_GUEST_CACHE
}

# guest_candidate PKG[:ARCH]: the version apt would take, or nothing.
guest_candidate() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -1
}

# guest_unpack DIR PKG=VERSION...: downloads the packages and unpacks them
# all into DIR (made anew; a stamp names what it holds). Nothing is done
# when DIR already holds exactly these versions.
guest_unpack() {
  local dir=$1 tmp deb
  shift
  if [ -f "$dir/.guest-packages" ] && [ "$(cat "$dir/.guest-packages")" = "$*" ]; then
    return 0
  fi
  tmp=$(mktemp -d "$guest_cache_dir/.fetch.XXXXXX") || { guest_why="cannot write to $guest_cache_dir"; return 1; }
  if ! (cd "$tmp" && apt-get download -q "$@" >download.log 2>&1); then
    guest_why="apt-get download $* failed: $(grep -m1 '^E:' "$tmp/download.log")"
    rm -rf "$tmp"
    return 1
  fi
  mkdir -p "$tmp/root"
  for deb in "$tmp"/*.deb; do
    dpkg-deb -x "$deb" "$tmp/root" || { guest_why="cannot unpack $deb"; rm -rf "$tmp"; return 1; }
  done
  echo "$*" >"$tmp/root/.guest-packages"
  rm -rf "$dir" && mv "$tmp/root" "$dir" && rm -rf "$tmp"
}

# guest_kernel ARCH: sets guest_kver, guest_vmlinuz and guest_kimage (the
# unpacked image package, with lib/modules/$guest_kver).
guest_kernel() {
  local arch=$1 dep pkgver
  guest_cache || return 1
  case $arch in
    x86_64)
      dep=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null) ||
        { guest_why="linux-headers-amd64 is not installed"; return 1; }
      guest_kver=$(echo "$dep" | sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p')
      pkgver=$(echo "$dep" | sed -n 's/.*(= \([^)]*\)).*/\1/p')
      [ -n "$guest_kver" ] && [ -n "$pkgver" ] ||
        { guest_why="cannot read the kernel version from '$dep'"; return 1; }
      guest_kimage=$guest_cache_dir/$guest_kver
      # A cache filled before the stamp existed holds the same package.
      [ -f "$guest_kimage/boot/vmlinuz-$guest_kver" ] && [ ! -f "$guest_kimage/.guest-packages" ] &&
        echo "linux-image-$guest_kver=$pkgver" >"$guest_kimage/.guest-packages"
      guest_unpack "$guest_kimage" "linux-image-$guest_kver=$pkgver" || return 1
      ;;
    mipsel)
      guest_kver=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
        sed -n 's/.*Depends: linux-image-\([^:]*\):mipsel.*/\1/p' | head -1)
      [ -n "$guest_kver" ] ||
        { guest_why="apt knows no linux-image-4kc-malta:mipsel (dpkg --add-architecture mipsel; apt-get update)"; return 1; }
      pkgver=$(guest_candidate "linux-image-$guest_kver:mipsel")
      [ -n "$pkgver" ] || { guest_why="no version of linux-image-$guest_kver:mipsel"; return 1; }
      guest_kimage=$guest_cache_dir/$guest_kver
      guest_unpack "$guest_kimage" "linux-image-$guest_kver:mipsel=$pkgver" || return 1
      ;;
    *) guest_why="unknown guest architecture $arch"; return 1 ;;
  esac
  guest_vmlinuz=$guest_kimage/boot/vmlinuz-$guest_kver
  [ -f "$guest_vmlinuz" ] || { guest_why="no $guest_vmlinuz in the kernel package"; return 1; }
}

# guest_kbuild ARCH: after guest_kernel, sets guest_kdir (the kernel build
# tree) and guest_cross (CROSS_COMPILE for make, empty for x86_64).
guest_kbuild() {
  local arch=$1 hdr ver dep common kbuild
  case $arch in
    x86_64)
      guest_kdir=/usr/src/linux-headers-$guest_kver
      guest_cross=
      ;;
    mipsel)
      # The headers package cannot be installed here (it wants a mipsel
      # gcc); its build tree works with the amd64 build of the same
      # linux-kbuild and the mipsel cross compiler.
      hdr=linux-headers-$guest_kver
      ver=$(guest_candidate "$hdr:mipsel")
      dep=$(apt-cache show --no-all-versions "$hdr:mipsel" 2>/dev/null | sed -n 's/^Depends: //p' | head -1)
      common=$(echo "$dep" | tr ',' '\n' | sed -n 's/^ *\(linux-headers-[^ ]*-common\) (= \([^)]*\)).*/\1=\2/p')
      # linux-kbuild is Multi-Arch: foreign; its amd64 build of the version
      # that the headers name runs here.
      kbuild=$(echo "$dep" | tr ',' '\n' | sed -n 's/^ *\(linux-kbuild-[^ ]*\) (>*= \([^)]*\)).*/\1:amd64=\2/p')
      [ -n "$ver" ] && [ -n "$common" ] && [ -n "$kbuild" ] ||
        { guest_why="cannot read what $hdr:mipsel depends on ('$dep')"; return 1; }
      guest_unpack "$guest_cache_dir/$guest_kver-kbuild" "$hdr:mipsel=$ver" "$common" "$kbuild" || return 1
      guest_kdir=$guest_cache_dir/$guest_kver-kbuild/usr/src/$hdr
      # The tree includes the common part by its installed, absolute path.
      sed -i "s|^include .*/usr/src/\(linux-headers-[^/]*-common/Makefile\)\$|include $guest_cache_dir/$guest_kver-kbuild/usr/src/\1|" \
        "$guest_kdir/Makefile" ||
        { guest_why="no $guest_kdir/Makefile"; return 1; }
      guest_cross=mipsel-linux-gnu-
      command -v "${guest_cross}gcc-12" >/dev/null ||
        { guest_why="${guest_cross}gcc-12 is missing (gcc-12-mipsel-linux-gnu)"; return 1; }
      ;;
    *) guest_why="unknown guest architecture $arch"; return 1 ;;
  esac
}

# guest_busybox ARCH: sets guest_busybox to a static busybox for the guest.
guest_busybox() {
  local arch=$1 ver
  case $arch in
    x86_64)
      guest_busybox=$(command -v busybox) || { guest_why="busybox is not installed"; return 1; }
      ;;
    mipsel)
      guest_cache || return 1
      ver=$(guest_candidate busybox-static:mipsel)
      [ -n "$ver" ] || { guest_why="apt knows no busybox-static:mipsel"; return 1; }
      guest_unpack "$guest_cache_dir/busybox-mipsel" "busybox-static:mipsel=$ver" || return 1
      guest_busybox=$guest_cache_dir/busybox-mipsel/bin/busybox
      ;;
    *) guest_why="unknown guest architecture $arch"; return 1 ;;
  esac
  file -L "$guest_busybox" 2>/dev/null | grep -q 'statically linked' ||
    { guest_why="$guest_busybox is not static (busybox-static)"; return 1; }
}

# guest_suite_extras ARCH: the tools that the test suite finds on the
# build machine and a small device may lack, for a guest that runs the
# suite: sets guest_extras to a tree holding dnsmasq with every shared
# library it needs but the C library, and guest_gconv to the C library's
# converter folder (usr/lib/<triple>/gconv). mipsel only: the x86_64 suite
# runs on the build machine itself.
guest_suite_extras() {
  local arch=$1 dir key top libcv todo next seen d
  [ "$arch" = mipsel ] || { guest_why="no suite extras for $arch"; return 1; }
  guest_cache || return 1
  dir=$guest_cache_dir/$arch-suite-extras
  top=$(guest_candidate dnsmasq-base:mipsel)
  libcv=$(guest_candidate libc6:mipsel)
  [ -n "$top" ] && [ -n "$libcv" ] || { guest_why="apt knows no dnsmasq-base:mipsel or libc6:mipsel"; return 1; }
  key="dnsmasq-base=$top libc6=$libcv"
  guest_extras=$dir/dnsmasq
  guest_gconv=$dir/libc6/usr/lib/mipsel-linux-gnu/gconv
  if [ "$(cat "$dir/.key" 2>/dev/null)" = "$key" ] && [ -d "$guest_extras" ] && [ -d "$guest_gconv" ]; then
    return 0
  fi
  # The library packages dnsmasq depends on, level by level (one apt-cache
  # call per level); the C library and the C++ runtime come from the
  # cross toolchain's root, which the test programs are linked against.
  todo=dnsmasq-base seen=
  while [ -n "$todo" ]; do
    seen="$seen $todo" next=
    # shellcheck disable=SC2046,SC2086 # one word per package
    for d in $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances $(printf '%s:mipsel ' $todo) 2>/dev/null |
        sed -n 's/^ [ |]Depends: \([^:<]*\):mipsel$/\1/p' | sort -u); do
      case $d in libc6 | libgcc-s1 | libstdc++6) continue ;; lib*) ;; *) continue ;; esac
      case " $seen $next " in *" $d "*) ;; *) next="$next $d" ;; esac
    done
    todo=${next# }
  done
  rm -rf "$dir" && mkdir -p "$dir" || { guest_why="cannot create $dir"; return 1; }
  # shellcheck disable=SC2046
  guest_unpack "$guest_extras" $(printf '%s:mipsel ' $seen) || return 1
  guest_unpack "$dir/libc6" "libc6:mipsel=$libcv" || return 1
  [ -x "$guest_extras/usr/sbin/dnsmasq" ] && [ -d "$guest_gconv" ] ||
    { guest_why="dnsmasq or gconv missing from the unpacked packages"; return 1; }
  echo "$key" >"$dir/.key"
}

# guest_qemu ARCH: checks that the emulator is there; sets guest_qemu_cmd
# (an array) without the -serial, -kernel, -initrd and -append options.
guest_qemu() {
  case $1 in
    x86_64)
      command -v qemu-system-x86_64 >/dev/null || { guest_why="qemu-system-x86_64 is not installed"; return 1; }
      guest_qemu_cmd=(qemu-system-x86_64 -accel tcg -m 512 -smp 1)
      ;;
    mipsel)
      # The kernel is built for MIPS32r2 with an FPU; it has no HIGHMEM, so
      # 256 MB is all it can use, and it hangs with a second CPU. qemu's
      # 24Kf has 16 TLB entries, so programs that touch many pages spend
      # much of their time in TLB refills (34Kf has 64: the
      # replay of a large fuzz corpus runs 7 times faster there);
      # KQUIB_GUEST_MIPS_CPU picks another model.
      command -v qemu-system-mipsel >/dev/null || { guest_why="qemu-system-mipsel is not installed (qemu-system-mips)"; return 1; }
      guest_qemu_cmd=(qemu-system-mipsel -M malta -cpu "${KQUIB_GUEST_MIPS_CPU:-24Kf}" -m 256 -smp 1)
      ;;
    *) guest_why="unknown guest architecture $1"; return 1 ;;
  esac
  guest_qemu_cmd+=(-display none -monitor none -no-reboot -nic none)
}

# guest_pack ROOT OUT.gz: the initramfs (newc cpio, owned by root), packed
# by the host's busybox (there is no GNU cpio; a mipsel busybox does not
# run here).
guest_pack() {
  local host_busybox
  host_busybox=$(command -v busybox) || { guest_why="busybox is not installed"; return 1; }
  (cd "$1" && find . | "$host_busybox" cpio -o -H newc -R 0:0 2>/dev/null | gzip -1) >"$2" ||
    { guest_why="cannot pack the initramfs"; return 1; }
}

# guest_boot ARCH INITRD SERIAL-LOG TIMEOUT [QEMU-ARG...]: boots the kernel
# of the last guest_kernel with the initramfs, console on the serial log,
# with the further qemu options given; the guest powers itself off, the
# timeout only guards against a hang. Returns qemu's (or timeout's) status.
guest_boot() {
  local arch=$1 initrd=$2 log=$3 tmo=$4
  shift 4
  guest_qemu "$arch" || return 1
  timeout -k 10 "$tmo" "${guest_qemu_cmd[@]}" "$@" -serial "file:$log" \
    -kernel "$guest_vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet" </dev/null >"$log.qemu" 2>&1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  [ "${1:-}" = fetch ] && [ $# -ge 2 ] || { echo "usage: $0 fetch ARCH..." >&2; exit 2; }
  shift
  rc=0
  for a in "$@"; do
    if guest_kernel "$a" && guest_busybox "$a" && guest_kbuild "$a" &&
        { [ "$a" != mipsel ] || guest_suite_extras "$a"; }; then
      echo "guest $a: kernel $guest_kver in $guest_kimage"
    else
      echo "guest $a: $guest_why" >&2
      rc=1
    fi
  done
  exit $rc
fi
