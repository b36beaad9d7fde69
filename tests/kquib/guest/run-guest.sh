#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Boots Debian's own kernel for the guest architecture under qemu with
# software emulation, with an initramfs holding busybox, the freshly built
# modules and the static guest programs; runs the guest scenario as root
# and as uid 1000, the out-of-tree module's checks and the RTC check if
# they were built, the bus daemon example, and optionally the benchmark;
# writes one result line per check to OUT/results.txt ("PASS name", "FAIL
# name", "SKIP name: why"). With --bench the benchmark's round trips per
# second, and the instructions per round trip from a second, short boot
# of the same kernel under qemu -icount (one instruction, one nanosecond
# of the guest's time), go to OUT/bench.txt, headed by a "KQUIB-GUEST"
# line that names the architecture and the kernel.
#
# Usage: run-guest.sh [--arch x86_64|mipsel] --modules DIR --programs DIR
#                     --out DIR [--extmod FILE] [--rtc-check FILE]
#                     [--bench SECONDS] [--bus-daemon FILE]... [--lib-dir DIR]...
# --bus-daemon: a build of examples/bus_daemon (dynamically linked, see
# build-bus-daemons.sh), run against the kernel peer module; the shared
# libraries it needs come from the --lib-dir folders and the
# architecture's own library folders.
# --arch picks the kernel (tests/support/guest/guest.sh): x86_64 (the
# default) the one matching the installed linux-headers-amd64, mipsel
# Debian's 4kc-malta kernel under qemu-system-mipsel -M malta. Modules and
# programs must be built for that architecture.
# Exit status: 0 all passed, 1 something failed, 77 the guest cannot run
# here (the reason is printed).
# The kernel package is cached in $KQUIB_GUEST_CACHE (default
# /var/cache/kquib-guest, or ~/.cache/kquib-guest where that is not
# writable), outside the repository.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../support/guest/guest.sh
. "$here/../../support/guest/guest.sh"

arch=x86_64 modules='' programs='' out='' rtc='' bench='' extmod=''
daemons=() lib_dirs=()
usage="usage: $0 [--arch x86_64|mipsel] --modules DIR --programs DIR --out DIR [--extmod FILE] [--rtc-check FILE] [--bench SECONDS] [--bus-daemon FILE]... [--lib-dir DIR]..."
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --modules) modules=$2; shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --rtc-check) rtc=$2; shift 2 ;;
    --extmod) extmod=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    --bus-daemon) daemons+=("$2"); shift 2 ;;
    --lib-dir) lib_dirs+=("$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ -n "$modules" ] && [ -n "$programs" ] && [ -n "$out" ] || { echo "missing arguments" >&2; exit 2; }
boot_timeout=${KQUIB_GUEST_TIMEOUT:-420}

cannot() { echo "guest cannot run: $*" >&2; exit 77; }

guest_qemu "$arch" || cannot "$guest_why"
guest_busybox "$arch" || cannot "$guest_why"
busybox=$guest_busybox
for f in kquib.ko kquib_test.ko kquib_echo.ko kquib_example_peer.ko; do
  [ -f "$modules/$f" ] || cannot "$modules/$f was not built (make -C kquib KQUIB_TESTS=y)"
done
for f in kquib_guest_test kquib_guest_sweep kquib_guest_bench kquibctl_static; do
  [ -x "$programs/$f" ] || cannot "$programs/$f was not built"
done
# Asked for, the out-of-tree module must be there: a missing one is a failure.
[ -z "$extmod" ] || [ -f "$extmod" ] || { echo "$extmod was not built" >&2; exit 1; }

guest_kernel "$arch" || cannot "$guest_why"
kver=$guest_kver
magic=$(strings "$modules/kquib.ko" | sed -n 's/^vermagic=\([^ ]*\).*/\1/p')
[ "$magic" = "$kver" ] || cannot "kquib.ko is built for '$magic', the $arch guest kernel is $kver"

# The initramfs.
rm -rf "$out" && mkdir -p "$out/root"/{bin,modules,proc,sys,dev,tmp} || exit 1
root=$out/root
cp "$busybox" "$root/bin/busybox"
cp "$modules"/kquib.ko "$modules"/kquib_test.ko "$modules"/kquib_echo.ko \
  "$modules"/kquib_example_peer.ko "$root/modules/"
[ -z "$extmod" ] || cp "$extmod" "$root/modules/kquib_extmod.ko"
cp "$programs/kquib_guest_test" "$programs/kquib_guest_sweep" "$programs/kquib_guest_bench" "$root/bin/"
cp "$programs/kquibctl_static" "$root/bin/kquibctl"
if [ -n "$rtc" ] && [ -x "$rtc" ]; then
  cp "$rtc" "$root/bin/sys_rtc_guest_check"
fi

# The bus daemons, dynamically linked as on a device: their libraries and
# loader go to the root's /lib (which the loader searches) and to the path
# the program names for its loader.
system_lib_dirs() {
  case $arch in
    mipsel) echo /usr/mipsel-linux-gnu/lib ;;
    *) echo /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu ;;
  esac
}
find_lib() {
  local dir
  for dir in "${lib_dirs[@]}" $(system_lib_dirs); do
    [ -e "$dir/$1" ] && { echo "$dir/$1"; return 0; }
  done
  return 1
}
copy_libs() {
  local file=$1 lib found interp
  interp=$(readelf -lW "$file" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
  if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
    found=$(find_lib "$(basename "$interp")") || { echo "no loader $interp for $file" >&2; return 1; }
    mkdir -p "$root$(dirname "$interp")" && cp -L "$found" "$root$interp" || return 1
  fi
  for lib in $(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ -e "$root/lib/$lib" ] && continue
    found=$(find_lib "$lib") || { echo "no $lib for $file" >&2; return 1; }
    mkdir -p "$root/lib" && cp -L "$found" "$root/lib/$lib" || return 1
    copy_libs "$root/lib/$lib" || return 1
  done
}
daemon_list=
for i in "${!daemons[@]}"; do
  f=${daemons[$i]}
  [ -x "$f" ] || cannot "$f was not built"
  cp "$f" "$root/bin/bus_daemon_$i" || exit 1
  copy_libs "$f" || cannot "the libraries of $f are missing"
  daemon_list="$daemon_list /bin/bus_daemon_$i"
done
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp && chmod 1777 /tmp
# A MIPS kernel counts the unaligned accesses it emulates (a board that
# traps them instead would crash there): the count must not grow.
ua=/sys/kernel/debug/mips/unaligned_instructions
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
[ -r \$ua ] && echo "KQUIB-UNALIGNED begin \$(cat \$ua)"
echo "KQUIB-GUEST-BEGIN"
cd /tmp
export KQUIB_MODULES=/modules KQUIB_TOOL=/bin/kquibctl
echo "KQUIB-RUN load"
kquib_guest_test --gtest_color=no --gtest_filter='Load.*'
insmod /modules/kquib.ko && insmod /modules/kquib_test.ko || echo "KQUIB-ERROR insmod failed"
echo "KQUIB-RUN root"
kquib_guest_test --gtest_color=no --gtest_filter='Bus.*:BusLibrary.*:Hostile.*'
echo "KQUIB-RUN sweep"
kquib_guest_sweep --gtest_color=no
echo "KQUIB-RUN uid1000"
kquib_guest_test --gtest_color=no --gtest_filter='Bus.*:BusLibrary.*' --as-uid=1000
if [ -f /modules/kquib_extmod.ko ]; then
  echo "KQUIB-RUN extmod"
  if insmod /modules/kquib_extmod.ko; then
    dmesg | sed -n 's/.*kquib_extmod: //p'
    rmmod kquib_extmod || echo "KQUIB-ERROR rmmod kquib_extmod failed"
  else
    echo "KQUIB-ERROR insmod kquib_extmod failed"
    dmesg | tail -5
  fi
fi
echo "KQUIB-RUN example"
KQUIB_BUS_DAEMONS="$daemon_list" kquib_guest_test --gtest_color=no --gtest_filter='ExampleDaemon.*'
if [ -x /bin/sys_rtc_guest_check ]; then
  echo "KQUIB-RUN rtc"
  sys_rtc_guest_check --guest
fi
if [ -n "$bench" ]; then
  insmod /modules/kquib_echo.ko && echo "KQUIB-RUN bench" && kquib_guest_bench $bench
fi
rmmod kquib_test && rmmod kquib || echo "KQUIB-ERROR rmmod failed"
[ -r \$ua ] && echo "KQUIB-UNALIGNED end \$(cat \$ua)"
dmesg | grep -E 'kquib|BUG|WARNING|Oops' | sed 's/^/KQUIB-DMESG /'
echo "KQUIB-GUEST-END"
poweroff -f
INIT
chmod +x "$root/init"
guest_pack "$root" "$out/initramfs.gz" || { echo "$guest_why" >&2; exit 1; }

# Boot. The guest powers itself off; timeout only guards against a hang.
start=$(date +%s)
guest_boot "$arch" "$out/initramfs.gz" "$out/serial.log" "$boot_timeout"
qemu_rc=$?
echo "guest ($arch, $kver) ran for $(( $(date +%s) - start )) s (qemu exit $qemu_rc)"

# Instructions per round trip: the modules and the benchmark alone, in a
# guest whose clock runs on instructions executed (-icount shift=0, the
# RTC on the same clock so that the kernel's timer calibration agrees):
# the counts do not move with the load on this machine. The boot stays
# short in guest time: under -icount qemu's MIPS guests stop making
# progress when their count register wraps (2^32 counts, about 26 s).
if [ -n "$bench" ]; then
  iroot=$out/insns-root
  mkdir -p "$iroot"/{bin,modules,proc,sys,dev,tmp}
  cp "$busybox" "$iroot/bin/busybox"
  cp "$modules"/kquib.ko "$modules"/kquib_test.ko "$modules"/kquib_echo.ko "$iroot/modules/"
  cp "$programs/kquib_guest_bench" "$iroot/bin/"
  cat > "$iroot/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
cd /tmp
insmod /modules/kquib.ko && insmod /modules/kquib_test.ko && insmod /modules/kquib_echo.ko &&
  kquib_guest_bench --instructions ${KQUIB_GUEST_INSNS_SECONDS:-0.3}
poweroff -f
INIT
  chmod +x "$iroot/init"
  if guest_pack "$iroot" "$out/insns-initramfs.gz"; then
    guest_boot "$arch" "$out/insns-initramfs.gz" "$out/insns-serial.log" "$boot_timeout" \
      -icount shift=0,sleep=off -rtc clock=vm
  fi
fi

# Results: gtest lines per run, the RTC check's own lines, the benchmark.
tr -d '\r' < "$out/serial.log" > "$out/console.log"
awk '
  /^KQUIB-RUN / { run = $2; next }
  /^\[       OK \] .* \([0-9]+ ms\)$/ { print "PASS " run ":" $4; next }
  /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { print "FAIL " run ":" $4; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print "SKIP " run ":" $4 ": skipped in the guest"; next }
  run == "rtc" && /^PASS / { sub(/^PASS /, ""); print "PASS rtc:" $0; next }
  run == "extmod" && /^(PASS|FAIL) [^ ]+$/ { print $1 " extmod:" $2; next }
  run == "rtc" && /^FAIL / { sub(/^FAIL /, ""); print "FAIL rtc:" $0; next }
  /^KQUIB-ERROR / { print "FAIL guest:" substr($0, 13); next }
' "$out/console.log" > "$out/results.txt"
if [ -n "$bench" ]; then
  {
    echo "KQUIB-GUEST arch $arch kernel $kver"
    grep '^KQUIB-BENCH' "$out/console.log"
    tr -d '\r' < "$out/insns-serial.log" 2>/dev/null | grep '^KQUIB-INSNS'
  } > "$out/bench.txt"
fi
if [ -s "$rtc" ] && grep -q '^KQUIB-RUN rtc' "$out/console.log" && ! grep -q '^rtc-guest-check done' "$out/console.log"; then
  echo "FAIL rtc:did not finish" >> "$out/results.txt"
fi
if [ -n "$extmod" ] && ! grep -Eq '^[0-9]+ checks, [0-9]+ failed$' "$out/console.log"; then
  echo "FAIL extmod:did not report its checks" >> "$out/results.txt"
fi
if [ -n "$bench" ] && ! grep -q '^KQUIB-BENCH size' "$out/bench.txt"; then
  echo "FAIL bench:no result" >> "$out/results.txt"
fi
if [ -n "$bench" ] && ! grep -q '^KQUIB-INSNS size' "$out/bench.txt"; then
  echo "FAIL bench:no instruction counts (see $out/insns-serial.log)" >> "$out/results.txt"
fi
if grep -q '^KQUIB-DMESG .*\(BUG\|WARNING\|Oops\)' "$out/console.log"; then
  echo "FAIL guest:kernel reported a problem (see $out/console.log)" >> "$out/results.txt"
fi
ua_begin=$(sed -n 's/^KQUIB-UNALIGNED begin \([0-9]*\)$/\1/p' "$out/console.log")
ua_end=$(sed -n 's/^KQUIB-UNALIGNED end \([0-9]*\)$/\1/p' "$out/console.log")
if [ -n "$ua_begin" ]; then
  echo "guest: unaligned accesses emulated by the kernel: $ua_begin at the start, ${ua_end:-unknown} at the end"
  if [ "$ua_end" = "$ua_begin" ]; then
    echo "PASS guest:no_unaligned_access" >> "$out/results.txt"
  else
    echo "FAIL guest:no_unaligned_access: the kernel's count went from $ua_begin to ${ua_end:-unknown}" >> "$out/results.txt"
  fi
fi
if ! grep -q '^KQUIB-GUEST-END' "$out/console.log"; then
  echo "FAIL guest:did not reach its end (qemu exit $qemu_rc, see $out/console.log)" >> "$out/results.txt"
fi
cat "$out/results.txt"
[ -s "$out/bench.txt" ] && cat "$out/bench.txt"
if grep -q '^FAIL' "$out/results.txt" || ! grep -q '^PASS' "$out/results.txt"; then
  exit 1
fi
exit 0
