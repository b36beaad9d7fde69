#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# A throwaway Debian root for the package tests: a minbase debootstrap of
# this machine's Debian release from its configured mirror, with what the
# tests need inside (a C compiler, pkg-config, dkms and Debian's kernel
# headers), cached once and then used fresh for every run through an
# overlay that is thrown away.
#
#   debroot.sh fetch [CACHE]          make the cached root (needs the mirror;
#                                     run it outside any network namespace)
#   debroot.sh run CACHE WORK INPUTS COMMAND...
#                                     run COMMAND in a fresh root made from
#                                     CACHE, with INPUTS bound read-only at
#                                     /mnt; WORK holds the overlay's layers
#   debroot.sh mounts WORK            the mounts under WORK left on this
#                                     machine (none, after a run)
#
# CACHE defaults to /var/cache/sysutil-debroot. Every mount of a run lives
# in a mount namespace of its own (unshare -m, private propagation), so it
# is gone when the run ends, whatever happens inside; processes inside also
# get a network namespace of their own with loopback only.
set -euo pipefail

# What the package tests need in the root besides minbase.
ROOT_PACKAGES="gcc libc6-dev make pkg-config dkms linux-headers-amd64 kmod binutils"

default_cache=/var/cache/sysutil-debroot
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
arch=$(dpkg --print-architecture)

# The Debian archives apt uses here ("deb SITE RELEASE main" lines): the
# release itself, its updates and its security archive.
debian_sources() {
  apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT) $(ARCHITECTURE)' 'Created-By: Packages' |
    awk -v s="$suite" -v a="$arch" '$3 == "main" && $4 == a &&
      ($2 == s || $2 == s "-updates" || $2 == s "-security") { print "deb " $1 " " $2 " main" }' | sort -u
}

# The cached root is remade when what it should hold changes.
stamp() {
  printf 'suite=%s arch=%s packages=%s\n' "$suite" "$arch" "$ROOT_PACKAGES"
  debian_sources
}

# in_root ROOT COMMAND...: COMMAND in ROOT with /proc, in a private mount
# namespace (the mounts vanish with it).
in_root() {
  local root=$1
  shift
  unshare -m --propagation private -- sh -c 'root=$1; shift
    mount -t proc proc "$root/proc" && exec chroot "$root" "$@"' sh "$root" "$@"
}

fetch() {
  local cache=${1:-$default_cache} mirror new
  [ -n "$suite" ] || { echo "debroot: cannot tell this machine's Debian release" >&2; exit 1; }
  if [ -f "$cache/stamp" ] && [ -d "$cache/root" ] && stamp | cmp -s - "$cache/stamp"; then
    echo "debroot: $cache/root is up to date"
    return
  fi
  mirror=$(debian_sources | awk -v s="$suite" '$3 == s { print $2; exit }')
  [ -n "$mirror" ] || { echo "debroot: apt names no mirror for $suite main $arch" >&2; exit 1; }
  command -v debootstrap >/dev/null || { echo "debroot: debootstrap is not installed" >&2; exit 1; }
  mkdir -p "$cache"
  new=$cache/root.new
  rm -rf "$new"
  echo "debroot: debootstrap --variant=minbase $suite from $mirror"
  debootstrap --variant=minbase --arch="$arch" "$suite" "$new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log"; rm -rf "$new"; exit 1; }
  debian_sources >"$new/etc/apt/sources.list"
  # No service may start from a maintainer script inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod 755 "$new/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$new/etc/resolv.conf" 2>/dev/null || true
  echo "debroot: installing $ROOT_PACKAGES"
  # shellcheck disable=SC2086
  if ! in_root "$new" sh -c "export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq && apt-get install -y -qq --no-install-recommends $ROOT_PACKAGES &&
      apt-get clean" >"$cache/install.log" 2>&1; then
    tail -30 "$cache/install.log"
    rm -rf "$new"
    exit 1
  fi
  rm -rf "$new/var/lib/apt/lists/"* "$new/etc/resolv.conf"
  rm -rf "$cache/root"
  mv "$new" "$cache/root"
  stamp >"$cache/stamp"
  echo "debroot: $cache/root is ready ($(du -sm "$cache/root" | cut -f1) MB)"
}

# run CACHE WORK INPUTS COMMAND...
run() {
  local cache=$1 work=$2 inputs=$3
  shift 3
  if ! [ -f "$cache/stamp" ] || ! stamp | cmp -s - "$cache/stamp"; then
    echo "debroot: no up-to-date root in $cache: run '$0 fetch $cache' where the mirror can be reached" >&2
    return 3
  fi
  rm -rf "$work"
  mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
  # The overlay keeps the cached root untouched; where this kernel cannot
  # stack one here, a copy does the same, more slowly.
  unshare -m -n --propagation private -- sh -c '
    cache=$1 work=$2 inputs=$3; shift 3
    root=$work/root
    if ! mount -t overlay overlay \
        -o "lowerdir=$cache/root,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>/dev/null; then
      cp -a "$cache/root/." "$root/"
    fi
    ip link set lo up 2>/dev/null || true
    mount -t proc proc "$root/proc" &&
      mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" &&
      mount --bind "$inputs" "$root/mnt" && mount -o remount,bind,ro "$root/mnt" || exit 1
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
  ' sh "$cache" "$work" "$inputs" "$@"
}

mounts() {
  local work
  work=$(cd "$1" 2>/dev/null && pwd -P) || return 0
  awk -v w="$work" 'index($5, w) == 1 { print $5 }' /proc/self/mountinfo
}

case ${1:-} in
  fetch) shift; fetch "$@" ;;
  run) shift; [ $# -ge 4 ] || { echo "usage: $0 run CACHE WORK INPUTS COMMAND..." >&2; exit 2; }; run "$@" ;;
  mounts) shift; mounts "${1:?usage: $0 mounts WORK}" ;;
  *) echo "usage: $0 fetch [CACHE] | run CACHE WORK INPUTS COMMAND... | mounts WORK" >&2; exit 2 ;;
esac
