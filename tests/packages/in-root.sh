#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Runs inside the fresh Debian root (tests/packages/debroot.sh run), with
# the inputs at /mnt: the native packages in /mnt/debs and the examples'
# sources in /mnt/examples. Prints one line per check,
# "PASS name" or "FAIL name: why", and details before a failure.
#
# The packages are installed with dpkg as a user would (kquib-dkms's
# postinst runs dkms build and dkms install for Debian's kernel headers
# here), the sample daemon is built against the installed -dev package
# with pkg-config alone and run, the bus daemon is built against both
# libraries' -dev packages, a module that calls kquib's exports (/mnt/extmod)
# is built against kquib-dkms's kquib.h and the Module.symvers dkms kept,
# the tree's own installs refuse the package's folder, and kquib-dkms is
# purged again.
set -u
# deb_installed, deb_headers_release: copied here by the packages stage.
# shellcheck source=scripts/lib/debian.sh
. /mnt/debian.sh

pass() { echo "PASS $1"; }
fail() { echo "FAIL $1: $2"; }
check() { # name why command...
  name=$1 why=$2
  shift 2
  if "$@" >/tmp/check.log 2>&1; then pass "$name"; else cat /tmp/check.log; fail "$name" "$why"; fi
}

debs=$(ls /mnt/debs/*.deb 2>/dev/null)
version=$(dpkg-deb -f /mnt/debs/libsysutil1_*.deb Version 2>/dev/null)
kver=$(deb_headers_release)

if [ -z "$debs" ] || [ -z "$version" ]; then
  fail install "no packages in /mnt/debs"
  exit 1
fi
# shellcheck disable=SC2086
if ! dpkg -i $debs >/tmp/install.log 2>&1; then
  cat /tmp/install.log
  fail install "dpkg -i of the packages failed"
  exit 1
fi
pass install
for p in $(for d in $debs; do dpkg-deb -f "$d" Package; done); do
  check "installed-$p" "$p is not installed" deb_installed "$p"
done

# The library as a program finds it: pkg-config only, no path given.
check pkg-config "pkg-config does not know sysutil $version" \
  sh -c "test \"\$(pkg-config --modversion sysutil)\" = '${version%%-*}'"
mkdir -p /tmp/sample
check sample-build "the sample daemon does not build against libsysutil-dev" \
  sh -c 'cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags sysutil) /mnt/examples/*.c \
           -o /tmp/sample/sample_daemon $(pkg-config --libs sysutil) -pthread'
check sample-links "the sample daemon does not load the installed libsysutil.so.1" \
  sh -c 'LD_TRACE_LOADED_OBJECTS=1 /tmp/sample/sample_daemon |
           grep -E "libsysutil\.so\.1 => (/usr)?/lib/[^/]+/libsysutil\.so\.1 "'

# The bus daemon example: both libraries through pkg-config.
check pkg-config-kquib "pkg-config does not know kquib $version" \
  sh -c "test \"\$(pkg-config --modversion kquib)\" = '${version%%-*}'"
check bus-daemon-build "the bus daemon does not build against libkquib-dev and libsysutil-dev" \
  sh -c 'cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags sysutil kquib) \
           /mnt/examples/bus_daemon/bus_daemon.c -o /tmp/sample/bus_daemon \
           $(pkg-config --libs sysutil kquib) -pthread'
check bus-daemon-links "the bus daemon does not load the installed libkquib.so.1 and libsysutil.so.1" \
  sh -c 'LD_TRACE_LOADED_OBJECTS=1 /tmp/sample/bus_daemon >/tmp/sample/bus.ldd &&
         grep -E "libkquib\.so\.1 => (/usr)?/lib/[^/]+/libkquib\.so\.1 " /tmp/sample/bus.ldd &&
         grep -E "libsysutil\.so\.1 => (/usr)?/lib/[^/]+/libsysutil\.so\.1 " /tmp/sample/bus.ldd'

# A run with every part but the resolver (no names to resolve, so no
# query is made): stopped by SIGTERM once the text round trip is done.
grep -v '^resolve' /mnt/examples/sample.conf >/tmp/sample/run.conf
( cd /tmp/sample && exec timeout -s KILL 120 ./sample_daemon run.conf >out.txt 2>&1 ) &
pid=$!
i=0
while [ $i -lt 600 ] && ! grep -q 'osd: round trip ok' /tmp/sample/out.txt 2>/dev/null; do
  sleep 0.1
  i=$((i + 1))
done
kill -TERM $pid 2>/dev/null
wait $pid
rc=$?
if [ $rc -eq 0 ] && grep -q 'osd: round trip ok' /tmp/sample/out.txt &&
  grep -q 'sample_daemon: stopped' /tmp/sample/out.txt; then
  pass sample-run
else
  cat /tmp/sample/out.txt
  fail sample-run "the sample daemon did not run and stop cleanly (exit status $rc)"
fi

check kquibctl "kquibctl --help does not print its usage" \
  sh -c 'kquibctl --help >/tmp/kq.out && grep -q "^usage: kquibctl" /tmp/kq.out'

# dkms: the postinst built and installed kquib.ko for Debian's kernel.
if [ -z "$kver" ]; then
  fail dkms-build "linux-headers-amd64 names no kernel"
else
  ko=/lib/modules/$kver/updates/dkms/kquib.ko
  if dkms status -m kquib -v "${version%%-*}" -k "$kver" | grep -q ': installed' && [ -f "$ko" ] &&
    [ "$(strings "$ko" | sed -n 's/^vermagic=\([^ ]*\).*/\1/p')" = "$kver" ]; then
    pass dkms-build
  else
    dkms status
    find /var/lib/dkms -name make.log -exec tail -30 {} \;
    fail dkms-build "no kquib.ko for $kver from dkms"
  fi

  # A module of one's own, built as doc/kernel-builds.md says against the package's
  # files only: kquib.h from /usr/src/kquib-<version>/include, the exports'
  # symbol versions from the Module.symvers that dkms kept for this kernel.
  kqdir=/usr/src/kquib-${version%%-*}
  syms=/var/lib/dkms/kquib/${version%%-*}/$kver/$(uname -m)/Module.symvers
  check dkms-symvers "dkms kept no Module.symvers with kquib's ten exports at $syms" \
    sh -c "test \"\$(awk -F'\t' '\$3 == \"kquib\"' $syms | wc -l)\" -eq 10"
  rm -rf /tmp/extmod && cp -r /mnt/extmod /tmp/extmod
  check extmod-build "a module calling the exports does not build against kquib-dkms's files" \
    sh -c "make -C /usr/src/linux-headers-$kver M=/tmp/extmod KQUIB_DIR=$kqdir \
             KBUILD_EXTRA_SYMBOLS=$syms modules >/tmp/extmod/build.log 2>&1 &&
           ! grep -E 'undefined!|WARNING' /tmp/extmod/build.log &&
           test \"\$(modinfo -F depends /tmp/extmod/kquib_extmod.ko)\" = kquib ||
           { cat /tmp/extmod/build.log; false; }"

  # The tree's own installs leave the package's folder alone: both refuse
  # before writing, and dpkg finds every file as the package put it.
  for target in install install-dkms; do
    check "tree-$target-refused" "make $target writes into the folder kquib-dkms owns" \
      sh -c "! make -C $kqdir OUT=/tmp/kq-tree $target >/tmp/kq-tree.log 2>&1 &&
             grep -q 'belongs to the package kquib-dkms' /tmp/kq-tree.log &&
             test -z \"\$(dpkg --verify kquib-dkms)\" && ! test -e $kqdir/$kver ||
             { cat /tmp/kq-tree.log; dpkg --verify kquib-dkms; false; }"
  done

  check dkms-purge "purging kquib-dkms leaves dkms state or the module behind" \
    sh -c "dpkg --purge kquib-dkms && ! test -e /var/lib/dkms/kquib && ! test -e $ko"
fi
