#!/bin/bash
# Boots Debian's own kernel (the one matching the installed
# linux-headers-amd64) under qemu with software emulation, with an
# initramfs holding busybox, the freshly built modules and the static guest
# programs; runs the guest scenario as root and as uid 1000, the RTC check
# if it was built, and optionally the benchmark; writes one result line per
# check to OUT/results.txt ("PASS name", "FAIL name", "SKIP name: why").
#
# Usage: run-guest.sh --modules DIR --programs DIR --out DIR
#                     [--rtc-check FILE] [--bench SECONDS]
# Exit status: 0 all passed, 1 something failed, 77 the guest cannot run
# here (the reason is printed).
# The kernel package is cached in $KQUIB_GUEST_CACHE (default
# /var/cache/kquib-guest, or ~/.cache/kquib-guest where that is not
# writable), outside the repository.
set -uo pipefail

modules= programs= out= rtc= bench=
while [ $# -gt 0 ]; do
  case $1 in
    --modules) modules=$2; shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --rtc-check) rtc=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    *) echo "usage: $0 --modules DIR --programs DIR --out DIR [--rtc-check FILE] [--bench SECONDS]" >&2; exit 2 ;;
  esac
done
[ -n "$modules" ] && [ -n "$programs" ] && [ -n "$out" ] || { echo "missing arguments" >&2; exit 2; }
if [ -z "${KQUIB_GUEST_CACHE:-}" ]; then
  if mkdir -p /var/cache/kquib-guest 2>/dev/null && [ -w /var/cache/kquib-guest ]; then
    KQUIB_GUEST_CACHE=/var/cache/kquib-guest
  else
    KQUIB_GUEST_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/kquib-guest
  fi
fi
cache=$KQUIB_GUEST_CACHE
boot_timeout=${KQUIB_GUEST_TIMEOUT:-420}

cannot() { echo "guest cannot run: $*" >&2; exit 77; }

command -v qemu-system-x86_64 >/dev/null || cannot "qemu-system-x86_64 is not installed"
busybox=$(command -v busybox) || cannot "busybox is not installed"
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' || cannot "$busybox is not static (busybox-static)"
for f in kquib.ko kquib_test.ko kquib_echo.ko; do
  [ -f "$modules/$f" ] || cannot "$modules/$f was not built"
done
for f in kquib_guest_test kquib_guest_bench kquibctl_static; do
  [ -x "$programs/$f" ] || cannot "$programs/$f was not built"
done

# The kernel: the version the headers package depends on, never uname -r.
dep=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null) || cannot "linux-headers-amd64 is not installed"
kver=$(echo "$dep" | sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p')
pkgver=$(echo "$dep" | sed -n 's/.*(= \([^)]*\)).*/\1/p')
[ -n "$kver" ] && [ -n "$pkgver" ] || cannot "cannot read the kernel version from '$dep'"
magic=$(strings "$modules/kquib.ko" | sed -n 's/^vermagic=\([^ ]*\).*/\1/p')
[ "$magic" = "$kver" ] || cannot "kquib.ko is built for '$magic', the headers are $kver"

kdir=$cache/$kver
vmlinuz=$kdir/boot/vmlinuz-$kver
if [ ! -f "$vmlinuz" ]; then
  mkdir -p "$cache" || cannot "cannot create $cache"
  ( cd "$cache" && rm -f linux-image-"$kver"_*.deb &&
    apt-get download -q "linux-image-$kver=$pkgver" >/dev/null 2>&1 ) ||
    cannot "apt-get download linux-image-$kver=$pkgver failed"
  rm -rf "$kdir.tmp" && mkdir -p "$kdir.tmp" &&
    dpkg-deb -x "$cache"/linux-image-"$kver"_*.deb "$kdir.tmp" &&
    rm -rf "$kdir" && mv "$kdir.tmp" "$kdir" || cannot "cannot unpack the kernel package"
  rm -f "$cache"/linux-image-"$kver"_*.deb
fi
[ -f "$vmlinuz" ] || cannot "no $vmlinuz in the kernel package"

# The initramfs.
rm -rf "$out" && mkdir -p "$out/root"/{bin,modules,proc,sys,dev,tmp} || exit 1
root=$out/root
cp "$busybox" "$root/bin/busybox"
cp "$modules"/kquib.ko "$modules"/kquib_test.ko "$modules"/kquib_echo.ko "$root/modules/"
cp "$programs/kquib_guest_test" "$programs/kquib_guest_bench" "$root/bin/"
cp "$programs/kquibctl_static" "$root/bin/kquibctl"
if [ -n "$rtc" ] && [ -x "$rtc" ]; then
  cp "$rtc" "$root/bin/sys_rtc_guest_check"
fi
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp && chmod 1777 /tmp
echo "KQUIB-GUEST-BEGIN"
cd /tmp
export KQUIB_MODULES=/modules KQUIB_TOOL=/bin/kquibctl
echo "KQUIB-RUN load"
kquib_guest_test --gtest_color=no --gtest_filter='Load.*'
insmod /modules/kquib.ko && insmod /modules/kquib_test.ko || echo "KQUIB-ERROR insmod failed"
echo "KQUIB-RUN root"
kquib_guest_test --gtest_color=no --gtest_filter='Bus.*'
echo "KQUIB-RUN uid1000"
kquib_guest_test --gtest_color=no --gtest_filter='Bus.*' --as-uid=1000
if [ -x /bin/sys_rtc_guest_check ]; then
  echo "KQUIB-RUN rtc"
  sys_rtc_guest_check --guest
fi
if [ -n "$bench" ]; then
  insmod /modules/kquib_echo.ko && echo "KQUIB-RUN bench" && kquib_guest_bench $bench
fi
rmmod kquib_test && rmmod kquib || echo "KQUIB-ERROR rmmod failed"
dmesg | grep -E 'kquib|BUG|WARNING|Oops' | sed 's/^/KQUIB-DMESG /'
echo "KQUIB-GUEST-END"
poweroff -f
INIT
chmod +x "$root/init"
( cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 ) > "$out/initramfs.gz" ||
  { echo "cannot build the initramfs" >&2; exit 1; }

# Boot. The guest powers itself off; timeout only guards against a hang.
start=$(date +%s)
timeout "$boot_timeout" qemu-system-x86_64 -accel tcg -m 512 -smp 1 \
  -display none -monitor none -no-reboot -nic none \
  -serial "file:$out/serial.log" \
  -kernel "$vmlinuz" -initrd "$out/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet" </dev/null >"$out/qemu.log" 2>&1
qemu_rc=$?
echo "guest ran for $(( $(date +%s) - start )) s (qemu exit $qemu_rc)"

# Results: gtest lines per run, the RTC check's own lines, the benchmark.
tr -d '\r' < "$out/serial.log" > "$out/console.log"
awk '
  /^KQUIB-RUN / { run = $2; next }
  /^\[       OK \] .* \([0-9]+ ms\)$/ { print "PASS " run ":" $4; next }
  /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { print "FAIL " run ":" $4; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print "SKIP " run ":" $4 ": skipped in the guest"; next }
  run == "rtc" && /^PASS / { sub(/^PASS /, ""); print "PASS rtc:" $0; next }
  run == "rtc" && /^FAIL / { sub(/^FAIL /, ""); print "FAIL rtc:" $0; next }
  /^KQUIB-ERROR / { print "FAIL guest:" substr($0, 13); next }
' "$out/console.log" > "$out/results.txt"
grep '^KQUIB-BENCH' "$out/console.log" > "$out/bench.txt" || true
if [ -s "$rtc" ] && grep -q '^KQUIB-RUN rtc' "$out/console.log" && ! grep -q '^rtc-guest-check done' "$out/console.log"; then
  echo "FAIL rtc:did not finish" >> "$out/results.txt"
fi
if [ -n "$bench" ] && [ ! -s "$out/bench.txt" ]; then
  echo "FAIL bench:no result" >> "$out/results.txt"
fi
if grep -q '^KQUIB-DMESG .*\(BUG\|WARNING\|Oops\)' "$out/console.log"; then
  echo "FAIL guest:kernel reported a problem (see $out/console.log)" >> "$out/results.txt"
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
