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
# Besides Debian's kernel ("debian", the default), a mipsel guest can run
# the device's own kernel, Linux 3.10.14 for qemu's malta board, built here
# from the linux-3.10 folder (build-kernel.sh, its patches and malta.config)
# that sits in shared/ beside the checkout, or in $KQUIB_LINUX310_DIR:
#
#   3.10.14        malta.config
#   3.10.14-debug  malta.config plus debug.config (the kernel's checkers:
#                  lockdep, sleeping in atomic context, kmemleak, SLUB,
#                  list and object debugging); its release is
#                  3.10.14-debug, so no module built for the other one
#                  loads there
#
# $KQUIB_LINUX310_TARBALL may name the official linux-3.10.14.tar.xz, which
# is then unpacked instead of the folder's trimmed copy. Each built tree
# (the kernel, the tree modules are built against, and its modules
# installed) is kept in the cache under a name that holds a checksum of
# the tarball, the patches, the configuration and the compiler, and is
# built again only when one of them changes.
#
# Every function returns non-zero with the reason in guest_why when the
# guest cannot be had here. Run as a program, `guest.sh fetch ARCH...`
# fills the cache, so that later runs need no network; `guest.sh build
# KERNEL...` builds the 3.10.14 kernels into it.
#
# The cache is $KQUIB_GUEST_CACHE, by default /var/cache/kquib-guest, or
# ~/.cache/kquib-guest where that is not writable.

guest_why=
guest_sh_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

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

# guest_linux310 NAME [FRAGMENT...]: the Linux 3.10.14 malta kernel built with
# build-kernel.sh and the fragments merged after malta.config (names in
# the linux-3.10 folder, or absolute paths), from the cache or built into
# it, as NAME-<checksum>. Sets guest_l310 to that folder: linux-3.10.14/ (the built
# tree, with vmlinux) and root/lib/modules/<release>/ (its modules).
guest_linux310() {
  local name=$1 top dir tarball key f frags=() tmp lockfd rc release
  shift
  top=$(cd "$guest_sh_dir/../../.." && pwd)
  dir=
  for f in ${KQUIB_LINUX310_DIR:-} "$top/../shared/linux-3.10" "$top/../../shared/linux-3.10"; do
    if [ -x "$f/build-kernel.sh" ] && [ -d "$f/patches" ]; then
      dir=$(cd "$f" && pwd)
      break
    fi
  done
  if [ -z "$dir" ]; then
    if [ -n "${KQUIB_LINUX310_DIR:-}" ]; then
      guest_why="no build-kernel.sh and patches/ in KQUIB_LINUX310_DIR=$KQUIB_LINUX310_DIR"
    else
      guest_why="no Linux 3.10.14 sources: neither shared/linux-3.10 (build-kernel.sh, patches/) beside the checkout nor KQUIB_LINUX310_DIR"
    fi
    return 1
  fi
  tarball=${KQUIB_LINUX310_TARBALL:-$dir/linux-3.10.14-mips.tar.xz}
  [ -f "$tarball" ] || { guest_why="no kernel tarball $tarball (KQUIB_LINUX310_TARBALL)"; return 1; }
  for f in make bc xz patch mipsel-linux-gnu-gcc; do
    command -v "$f" >/dev/null || { guest_why="$f is missing, which build-kernel.sh needs"; return 1; }
  done
  for f in "$@"; do
    case $f in /*) ;; *) f=$dir/$f ;; esac
    [ -f "$f" ] || { guest_why="no kernel configuration fragment $f"; return 1; }
    frags+=("$f")
  done
  guest_cache || return 1
  key=$({ sha256sum "$tarball" "$dir/build-kernel.sh" "$dir"/patches/* "$dir/malta.config" \
            ${frags[@]+"${frags[@]}"} | cut -d' ' -f1
          mipsel-linux-gnu-gcc --version | head -1; } | sha256sum | cut -c1-16)
  guest_l310=$guest_cache_dir/$name-$key
  [ -f "$guest_l310/.complete" ] && return 0
  # One build at a time: other runs wait for it and take its result.
  exec {lockfd}>>"$guest_cache_dir/.linux-3.10.14.lock" || { guest_why="cannot lock $guest_cache_dir"; return 1; }
  flock "$lockfd"
  rc=0
  if [ ! -f "$guest_l310/.complete" ]; then
    echo "guest: building $name (once; kept as $guest_l310)"
    tmp=$(mktemp -d "$guest_cache_dir/.build.XXXXXX")
    if EXTRA_CONFIG="${frags[*]}" JOBS=${JOBS:-$(nproc)} nice "$dir/build-kernel.sh" "$tmp" "$tarball" \
        >"$tmp/build.log" 2>&1 &&
        release=$(make -s -C "$tmp/linux-3.10.14" ARCH=mips kernelrelease) &&
        make -s -C "$tmp/linux-3.10.14" ARCH=mips CROSS_COMPILE=mipsel-linux-gnu- DEPMOD=true \
          INSTALL_MOD_PATH="$tmp/root" modules_install >>"$tmp/build.log" 2>&1 &&
        [ -d "$tmp/root/lib/modules/$release" ]; then
      echo "$release" >"$tmp/release"
      touch "$tmp/.complete"
      mv "$tmp" "$guest_l310" || rc=1
    else
      tail -20 "$tmp/build.log"
      rc=1
    fi
    [ $rc -eq 0 ] || { guest_why="building $name failed (see $tmp/build.log)"; }
  fi
  flock -u "$lockfd"
  exec {lockfd}>&-
  return $rc
}

# guest_kernel ARCH [KERNEL]: sets guest_kver (the kernel release),
# guest_vmlinuz, guest_kimage (a tree with lib/modules/$guest_kver) and
# guest_suite_modules (what the suite guest loads, by this kernel's module
# names) for Debian's kernel of ARCH ("debian", the default) or, for
# mipsel, one of the 3.10.14 kernels (see the top of this file).
guest_kernel() {
  local arch=$1 dep pkgver
  guest_kname=${2:-debian}
  guest_cache || return 1
  # The modules the suite guest loads: veth for the namespace tests, loop
  # and ext4 for its disk, and the CRC32C that ext4 asks for at mount,
  # named crc32c_generic since 4.x and crc32c before.
  guest_suite_modules="veth loop crc32c_generic ext4"
  case $guest_kname in
    debian) ;;
    3.10.14 | 3.10.14-debug)
      [ "$arch" = mipsel ] || { guest_why="the $guest_kname kernel is built for mipsel only"; return 1; }
      if [ "$guest_kname" = 3.10.14 ]; then
        guest_linux310 linux-3.10.14 || return 1
      else
        guest_linux310 linux-3.10.14-debug debug.config "$guest_sh_dir/linux-3.10.14-debug.config" || return 1
      fi
      guest_kver=$(cat "$guest_l310/release")
      guest_kimage=$guest_l310/root
      guest_vmlinuz=$guest_l310/linux-3.10.14/vmlinux
      guest_suite_modules="veth loop crc32c ext4"
      [ -f "$guest_vmlinuz" ] || { guest_why="no $guest_vmlinuz"; return 1; }
      return 0
      ;;
    *) guest_why="unknown guest kernel $guest_kname (debian, 3.10.14 or 3.10.14-debug)"; return 1 ;;
  esac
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
# tree), guest_cross (CROSS_COMPILE for make, empty for x86_64),
# guest_kmake (the make variables a module build for this kernel needs:
# KDIR, KVER, CROSS_COMPILE and, where the tree does not set it, ARCH) and
# guest_kwarn_tree: non-empty when the tree's own headers warn at W=1 (3.10
# does, about 30 times), so that a build log's warnings count only where
# they point outside the kernel tree (guest_kbuild_warnings).
guest_kbuild() {
  local arch=$1 hdr ver dep common kbuild
  guest_kwarn_tree=
  if [ "${guest_kname:-debian}" != debian ]; then
    guest_kdir=$guest_l310/linux-3.10.14
    guest_cross=mipsel-linux-gnu-
    guest_kwarn_tree=$guest_kdir
    guest_kmake=(KVER="$guest_kver" KDIR="$guest_kdir" ARCH=mips CROSS_COMPILE="$guest_cross")
    return 0
  fi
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
  guest_kmake=(KVER="$guest_kver" KDIR="$guest_kdir")
  [ -z "$guest_cross" ] || guest_kmake+=(CROSS_COMPILE="$guest_cross")
}

# guest_kbuild_warnings LOG: prints the compiler warnings and errors of a
# module build log made with guest_kmake; with guest_kwarn_tree set, only
# those that point outside the kernel tree (its headers name themselves
# relative to it, or by its absolute path). Status 0 when it printed any.
guest_kbuild_warnings() {
  if [ -z "${guest_kwarn_tree:-}" ]; then
    grep -E '(warning|error):' "$1"
    return
  fi
  grep -E '(warning|error):' "$1" | grep -v -e "^$guest_kwarn_tree/" -e '^[^/][^:]*:[0-9]*:[0-9]*: warning:' \
    -e '^cc1: some warnings being treated as errors'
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

# guest_init_clock_check: shell text for a guest's /init, after /proc,
# /sys and /dev are mounted. 3.10's malta code measures the timer's
# frequency against the RTC's update flag at boot, a window of a quarter
# of a millisecond: a qemu that the host keeps waiting there misses it,
# and the kernel takes its timer for two, three or four times as fast as
# it is, so that its clock and every timeout run that much slow (a guest
# run then takes several times as long). For the 3.10.14 kernels the text
# compares the kernel's clock with the RTC over three RTC seconds and,
# when the kernel's clock went less than three quarters of that, prints
# GUEST-CLOCK-WRONG and powers the guest off; guest_boot then boots
# again. Only the first two boots check (kquib_clockcheck=1 on the
# command line): on a host so busy that the guest loses timer ticks the
# check cannot tell, and the third boot runs as it comes. Debian's kernel
# calibrates otherwise and needs no check.
guest_init_clock_check() {
  case ${guest_kname:-debian} in debian) return 0 ;; esac
  cat <<'EOF'
# The RTC's time of day in seconds (3.10's malta kernel has /dev/rtc0
# but no RTC files in sysfs or /proc).
rtc_now() { hwclock -r -u -f /dev/rtc0 2>/dev/null | awk '{ split($4, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3] }'; }
r0=
grep -q 'kquib_clockcheck=1' /proc/cmdline && r0=$(rtc_now)
if [ -n "$r0" ]; then
  while [ "$(rtc_now)" = "$r0" ]; do :; done
  u0=$(awk '{ printf "%d", $1 * 100 }' /proc/uptime)
  r1=$(rtc_now)
  while [ $((($(rtc_now) - r1 + 86400) % 86400)) -lt 3 ]; do :; done
  u1=$(awk '{ printf "%d", $1 * 100 }' /proc/uptime)
  if [ $((u1 - u0)) -lt 225 ]; then
    echo "GUEST-CLOCK-WRONG $((u1 - u0)) centiseconds of the kernel's clock in 3 RTC seconds ($(dmesg | grep -m1 -o 'CPU frequency.*'))"
    poweroff -f
  fi
fi
EOF
}

# guest_boot ARCH INITRD SERIAL-LOG TIMEOUT [QEMU-ARG...]: boots the kernel
# of the last guest_kernel with the initramfs, console on the serial log,
# with the further qemu options given; the guest powers itself off, the
# timeout only guards against a hang. A guest whose clock came up wrong
# (guest_init_clock_check) is booted again, up to three times; the check
# is asked for only of the kernels that need it, and not at all with
# guest_clock_check=no (an init that runs no check, a guest whose clock
# qemu drives by instructions). Returns qemu's (or timeout's) status.
# guest_append: further words for the kernel's command line (with a
# leading space).
guest_boot() {
  local arch=$1 initrd=$2 log=$3 tmo=$4 try rc check
  shift 4
  guest_qemu "$arch" || return 1
  for try in 1 2 3; do
    check=
    if [ "$try" -lt 3 ] && [ "${guest_kname:-debian}" != debian ] && [ "${guest_clock_check:-}" != no ]; then
      check=" kquib_clockcheck=1"
    fi
    timeout -k 10 "$tmo" "${guest_qemu_cmd[@]}" "$@" -serial "file:$log" \
      -kernel "$guest_vmlinuz" -initrd "$initrd" \
      -append "console=ttyS0 panic=-1 quiet$check${guest_append:-}" </dev/null >"$log.qemu" 2>&1
    rc=$?
    grep -aq '^GUEST-CLOCK-WRONG' "$log" || break
    echo "guest: $(tr -d '\r' <"$log" | grep -a -m1 '^GUEST-CLOCK-WRONG' | cut -d' ' -f2-) (boot $try): booting again" >&2
  done
  return $rc
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ "${1:-}" = build ] && [ $# -ge 2 ]; then
    shift
    rc=0
    for k in "$@"; do
      if guest_kernel mipsel "$k"; then
        echo "guest kernel $k: $guest_kver in $guest_l310"
      else
        echo "guest kernel $k: $guest_why" >&2
        rc=1
      fi
    done
    exit $rc
  fi
  [ "${1:-}" = fetch ] && [ $# -ge 2 ] || { echo "usage: $0 fetch ARCH... | $0 build KERNEL..." >&2; exit 2; }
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
