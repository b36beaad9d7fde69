#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Boots a kernel for the guest architecture under qemu with software
# emulation (Debian's own, or the device's 3.10.14: --kernel), with an
# initramfs holding busybox, the freshly built modules and the static
# guest programs; runs the guest scenario as root (with the load/unload
# storms) and as uid 1000, the out-of-tree module's checks and the RTC
# check if they were built, the bus daemon example, further programs if
# given, and optionally the benchmark; unloads every module again and
# writes one result line per check to OUT/results.txt ("PASS name", "FAIL
# name", "SKIP name: why"). With --bench the benchmark's round trips per
# second, and the instructions per round trip from a second, short boot
# of the same kernel under qemu -icount (one instruction, one nanosecond
# of the guest's time), go to OUT/bench.txt, headed by a "KQUIB-GUEST"
# line that names the architecture and the kernel.
#
# Usage: run-guest.sh [--arch x86_64|mipsel] [--kernel KERNEL] --modules DIR
#                     --programs DIR --out DIR [--extmod FILE] [--rtc-check FILE]
#                     [--bench SECONDS] [--bus-daemon FILE]... [--lib-dir DIR]...
#                     [--program FILE]... [--storm ROUNDS] [--checkers]
# --kernel: "debian" (the default) or a kernel guest.sh builds (3.10.14,
# 3.10.14-debug); the modules must be built against that kernel's tree.
# --program: a further program (static, or dynamically linked against
# libraries found as for --bus-daemon) run as root with kquib.ko and
# kquib_test.ko loaded, from /tmp; its exit status is its result (0 pass,
# 77 skip, anything else fail: "extra:NAME"), and each line it prints as
# "PASS CHECK" or "FAIL CHECK" is a result of its own ("extra:NAME:CHECK").
# --storm: rounds of the load/unload storms (Storm.*; default 10).
# --checkers: for a kernel with the kernel's checkers (3.10.14-debug):
# what kmemleak finds at boot is measured first (two scans some seconds
# apart) and set aside; after the run, with every module unloaded, two
# more scans must find nothing new, and any report of a checker in the
# kernel log (lockdep, sleeping in atomic context, SLUB, object and list
# debugging, any BUG: or WARNING:) is a failure.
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

arch=x86_64 kernel=debian modules='' programs='' out='' rtc='' bench='' extmod=''
storm=10 checkers=''
daemons=() lib_dirs=() extras=()
usage="usage: $0 [--arch x86_64|mipsel] [--kernel KERNEL] --modules DIR --programs DIR --out DIR [--extmod FILE] [--rtc-check FILE] [--bench SECONDS] [--bus-daemon FILE]... [--lib-dir DIR]... [--program FILE]... [--storm ROUNDS] [--checkers]"
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --program) extras+=("$2"); shift 2 ;;
    --storm) storm=$2; shift 2 ;;
    --checkers) checkers=1; shift ;;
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

guest_kernel "$arch" "$kernel" || cannot "$guest_why"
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
# Further programs, each under its own name in /extra.
extra_list=
for f in ${extras[@]+"${extras[@]}"}; do
  [ -x "$f" ] || { echo "$f was not built" >&2; exit 1; }
  n=$(basename "$f")
  [ -e "$root/extra/$n" ] && { echo "two programs named $n" >&2; exit 1; }
  mkdir -p "$root/extra" && cp "$f" "$root/extra/$n" || exit 1
  copy_libs "$f" || { echo "the libraries of $f are missing" >&2; exit 1; }
  extra_list="$extra_list $n"
done
# What the kernel's checkers print (lockdep, sleeping in atomic context,
# SLUB, object and list debugging, spinlock and mutex debugging, RCU
# proving, oopses and every BUG: and WARNING:; object debugging reports
# with a WARNING), and in any guest what tells of a kernel fault.
checker_re='(^|[^A-Z])BUG|WARNING|Oops|INFO: |Call Trace|Unable to handle|Kernel bug|possible recursive locking|circular locking|inconsistent lock state|lock held|unlock balance|lock inversion|suspicious RCU|Poison overwritten|Redzone|Object already free|list_add corruption|list_del corruption|corrupted|sleeping function|scheduling while atomic|Freeing alive|DEBUG_LOCKS_WARN_ON|turning off the locking correctness validator|kmemleak: .*(suspected|disabled|exceeded|Cannot)'
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp && chmod 1777 /tmp
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
$(guest_init_clock_check)
# A MIPS kernel counts the unaligned accesses it emulates (a board that
# traps them instead would crash there): the count must not grow.
ua=/sys/kernel/debug/mips/unaligned_instructions
[ -r \$ua ] && echo "KQUIB-UNALIGNED begin \$(cat \$ua)"
checkers=$checkers
kml=/sys/kernel/debug/kmemleak
# Two kmemleak scans some seconds apart (an object is reported only once
# it is 5 s old and a scan has found it unreferenced), then the count of
# objects reported since the last clear.
kml_scan() {
  echo scan > \$kml
  sleep 6
  echo scan > \$kml
  grep -c '^unreferenced object' \$kml
}
if [ -n "\$checkers" ]; then
  # The kernel's own reports before anything of ours ran: printed, and
  # the log cleared so that the end looks only at the run.
  dmesg -c | grep -E '$checker_re' | sed 's/^/KQUIB-BOOT-DMESG /'
  if [ -w \$kml ]; then
    echo "KQUIB-KMEMLEAK boot \$(kml_scan)"
    sed 's/^/KQUIB-KMEMLEAK-BOOT /' \$kml
    echo clear > \$kml
  else
    echo "KQUIB-ERROR no kmemleak in this kernel"
  fi
fi
echo "KQUIB-GUEST-BEGIN \$(uname -r)"
cd /tmp
export KQUIB_MODULES=/modules KQUIB_TOOL=/bin/kquibctl KQUIB_STORM_ROUNDS=$storm
echo "KQUIB-RUN load"
kquib_guest_test --gtest_color=no --gtest_filter='Load.*:Storm.*'
insmod /modules/kquib.ko && insmod /modules/kquib_test.ko || echo "KQUIB-ERROR insmod failed"
echo "KQUIB-RUN root"
kquib_guest_test --gtest_color=no --gtest_filter='Bus.*:Kernel/*:BusLibrary.*:Hostile.*'
echo "KQUIB-RUN sweep"
kquib_guest_sweep --gtest_color=no
echo "KQUIB-RUN uid1000"
kquib_guest_test --gtest_color=no --gtest_filter='Bus.*:Kernel/*:BusLibrary.*' --as-uid=1000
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
for n in $extra_list; do
  echo "KQUIB-RUN extra:\$n"
  timeout 600 /extra/\$n </dev/null
  echo "KQUIB-EXTRA \$n \$?"
done
if [ -x /bin/sys_rtc_guest_check ]; then
  echo "KQUIB-RUN rtc"
  sys_rtc_guest_check --guest
fi
if [ -n "$bench" ]; then
  insmod /modules/kquib_echo.ko && echo "KQUIB-RUN bench" && kquib_guest_bench $bench
  rmmod kquib_echo || echo "KQUIB-ERROR rmmod kquib_echo failed"
fi
rmmod kquib_test && rmmod kquib || echo "KQUIB-ERROR rmmod failed"
for m in \$(sed -n 's/^\(kquib[a-z_]*\) .*/\1/p' /proc/modules); do
  echo "KQUIB-ERROR module \$m is still loaded"
done
[ -r \$ua ] && echo "KQUIB-UNALIGNED end \$(cat \$ua)"
if [ -n "\$checkers" ]; then
  [ -w \$kml ] && echo "KQUIB-KMEMLEAK end \$(kml_scan)" && sed 's/^/KQUIB-KMEMLEAK-END /' \$kml
  # Lock proving stops at its first report: still on means none came.
  echo "KQUIB-LOCKDEP \$(sed -n 's/^ *debug_locks: *//p' /proc/lockdep_stats 2>/dev/null)"
  dmesg | grep -E 'kquib|$checker_re' | sed 's/^/KQUIB-DMESG /'
else
  dmesg | grep -E 'kquib|BUG|WARNING|Oops' | sed 's/^/KQUIB-DMESG /'
fi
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
# Not under the kernel's checkers, whose costs are no one's to count.
if [ -n "$bench" ] && [ -z "$checkers" ]; then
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
  # qemu -icount can stop a MIPS guest early in its boot, well before the
  # count register wraps: whether it does is fixed by the exact input
  # (kernel, initramfs, command line), and some inputs meet it every time
  # while a word more on the command line boots them. A boot that runs
  # into its timeout is repeated with a word of its own on the command
  # line, up to three boots, each given KQUIB_GUEST_INSNS_TIMEOUT seconds
  # (by default 150 for Debian's kernels, whose boot with the benchmark
  # takes about 45 s on a loaded machine, and 360 for the 3.10.14 ones,
  # about 140 s).
  insns_timeout=${KQUIB_GUEST_INSNS_TIMEOUT:-360}
  [ "$kernel" = debian ] && insns_timeout=${KQUIB_GUEST_INSNS_TIMEOUT:-150}
  insns_stalls=0
  if guest_pack "$iroot" "$out/insns-initramfs.gz"; then
    for try in 1 2 3; do
      append=""
      [ "$try" -gt 1 ] && append=" kquib_insns_boot=$try"
      guest_append=$append guest_clock_check=no guest_boot "$arch" "$out/insns-initramfs.gz" \
        "$out/insns-serial.log" "$insns_timeout" -icount shift=0,sleep=off -rtc clock=vm
      rc=$?
      [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] || break
      insns_stalls=$try
      echo "guest: the instruction boot stopped making progress (boot $try)" >&2
    done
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
  run ~ /^extra:/ && /^(PASS|FAIL) [^ ]+$/ { print $1 " " run ":" $2; next }
  /^KQUIB-EXTRA / {
    if ($3 == 0) print "PASS extra:" $2
    else if ($3 == 77) print "SKIP extra:" $2 ": skipped in the guest"
    else print "FAIL extra:" $2 ": exit status " $3
    next }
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
if [ -n "$bench" ] && [ -z "$checkers" ] && ! grep -q '^KQUIB-INSNS size' "$out/bench.txt"; then
  # Three stalled boots are qemu's, not the bus's: the counts are left out
  # of the report, and the run says so; a guest that ran without giving
  # them fails.
  if [ "${insns_stalls:-0}" -ge 3 ]; then
    echo "SKIP bench:instruction counts: qemu -icount stalled three boots (see $out/insns-serial.log)" >> "$out/results.txt"
  else
    echo "FAIL bench:no instruction counts (see $out/insns-serial.log)" >> "$out/results.txt"
  fi
fi
if [ -n "$checkers" ]; then
  # Every report of a checker during the run fails, and so does any object
  # kmemleak finds unreferenced after it that was not there at boot.
  if grep '^KQUIB-DMESG ' "$out/console.log" | grep -Eq "$checker_re"; then
    echo "FAIL guest:kernel_checkers: the kernel's checkers reported (KQUIB-DMESG in $out/console.log)" >> "$out/results.txt"
  else
    echo "PASS guest:kernel_checkers" >> "$out/results.txt"
  fi
  if ! grep -q '^KQUIB-LOCKDEP 1$' "$out/console.log"; then
    echo "FAIL guest:lockdep_live: lock proving was off at the end (/proc/lockdep_stats debug_locks)" >> "$out/results.txt"
  fi
  if grep -q '^KQUIB-BOOT-DMESG ' "$out/console.log"; then
    echo "FAIL guest:kernel_checkers_at_boot: the kernel reported before the module ran (KQUIB-BOOT-DMESG)" >> "$out/results.txt"
  fi
  kml_boot=$(sed -n 's/^KQUIB-KMEMLEAK boot \([0-9]*\)$/\1/p' "$out/console.log")
  kml_end=$(sed -n 's/^KQUIB-KMEMLEAK end \([0-9]*\)$/\1/p' "$out/console.log")
  echo "guest: kmemleak: ${kml_boot:-unknown} unreferenced objects at boot (the kernel's own), ${kml_end:-unknown} new after the run"
  if [ "$kml_end" = 0 ]; then
    echo "PASS guest:kmemleak_nothing_new" >> "$out/results.txt"
  else
    echo "FAIL guest:kmemleak_nothing_new: ${kml_end:-no} new unreferenced objects after the run (KQUIB-KMEMLEAK-END)" >> "$out/results.txt"
  fi
elif grep -q '^KQUIB-DMESG .*\(BUG\|WARNING\|Oops\)' "$out/console.log"; then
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
