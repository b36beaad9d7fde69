#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Runs the whole CTest suite of a cross build natively on the device's
# architecture: boots a kernel for it under qemu (software emulation;
# Debian's, or the device's 3.10.14, see --kernel) with an initramfs that holds busybox as the shell and tools,
# as on a device, the test programs at their build paths, the C and C++
# runtime of the cross toolchain, dnsmasq and the C library's GB 2312
# converter (for the tests that use them), veth for the namespace tests
# and an ext4 disk for TMPDIR (the page-cache tests need a real file
# system). Every test runs as CTest would run it, one process per test;
# a test that CTest reports as skipped is reported skipped with the
# reason the test printed.
#
# Usage: run-suite.sh --arch mipsel [--kernel KERNEL] --build DIR --out DIR
# --kernel: Debian's kernel for the architecture ("debian", the default) or
# one that guest.sh builds (3.10.14, 3.10.14-debug).
# Writes OUT/results.txt ("PASS suite:NAME", "FAIL suite:NAME",
# "SKIP suite:NAME: why") for the tests that run in the guest, and
# OUT/host-tests.txt for those that need the build machine (its compilers,
# cmake or python; name, tab, why): the caller runs them there.
# Exit status: 0 all passed, 1 something failed, 77 the guest cannot run
# here (the reason is printed).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=guest.sh
. "$here/guest.sh"

arch='' build='' out='' kernel=debian
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 --arch mipsel [--kernel KERNEL] --build DIR --out DIR" >&2; exit 2 ;;
  esac
done
[ -n "$arch" ] && [ -n "$build" ] && [ -n "$out" ] || { echo "missing arguments" >&2; exit 2; }
build=$(cd "$build" && pwd) || exit 2
boot_timeout=${SUITE_GUEST_TIMEOUT:-1800}

cannot() { echo "suite guest cannot run: $*" >&2; exit 77; }

case $arch in
  mipsel) triple=mipsel-linux-gnu ;;
  *) cannot "the $arch suite runs on the build machine itself" ;;
esac
sysroot_lib=/usr/$triple/lib
command -v "$triple-readelf" >/dev/null && command -v "$triple-strip" >/dev/null ||
  cannot "$triple-readelf or $triple-strip is missing (binutils-$triple)"
[ -e "$sysroot_lib/ld.so.1" ] || cannot "no C library for $triple in $sysroot_lib"
command -v python3 >/dev/null || cannot "python3 is missing"
guest_qemu "$arch" || cannot "$guest_why"
guest_busybox "$arch" || cannot "$guest_why"
guest_kernel "$arch" "$kernel" || cannot "$guest_why"
extras=() gconv=
if guest_suite_extras "$arch"; then
  extras=("$guest_extras")
  gconv=$guest_gconv
else
  echo "suite guest: without dnsmasq and the gconv modules ($guest_why): the tests that need them skip" >&2
fi

rm -rf "$out" && mkdir -p "$out" || exit 1
root=$out/root
(cd "$build" && ctest --show-only=json-v1) >"$out/ctest.json" 2>"$out/ctest.err" ||
  { cat "$out/ctest.err"; echo "ctest cannot list the tests of $build" >&2; exit 1; }
python3 "$here/suite.py" plan "$out/ctest.json" "$out" || exit 1

mkdir -p "$root"/{bin,sbin,etc,lib,modules,proc,sys,dev,tmp,mnt/disk,suite} || exit 1
cp "$guest_busybox" "$root/bin/busybox"
python3 "$here/suite.py" root "$build" "$out/paths.txt" "$root" "$sysroot_lib" \
  "$(command -v "$triple-readelf")" "$(command -v "$triple-strip")" "${extras[@]}" || exit 1
rm -rf "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/locale"
if [ -n "$gconv" ]; then
  # The converter folder compiled into the C library, and only what the
  # GB 2312 comparison needs.
  mkdir -p "$root/usr/lib/$triple/gconv"
  cp -a "$gconv/EUC-CN.so" "$gconv/libGB.so" "$gconv/gconv-modules" "$gconv/gconv-modules.d" \
    "$root/usr/lib/$triple/gconv/" || exit 1
fi

# Kernel modules, each after those it depends on: veth for the namespace
# tests, loop and ext4 (with crc32c, which ext4 asks for at mount) for the
# disk, by the kernel's own names (guest_kernel).
modtree=$guest_kimage/lib/modules/$guest_kver
declare -A modpath=() modseen=()
while IFS= read -r f; do
  m=$(basename "$f" .ko)
  modpath[${m//-/_}]=$f
done < <(find "$modtree" -name '*.ko')
order=()
add_module() {
  local m=${1//-/_} d
  [ -n "${modseen[$m]:-}" ] && return 0
  modseen[$m]=1
  [ -n "${modpath[$m]:-}" ] || { echo "no module $m in $modtree" >&2; return 1; }
  for d in $(strings -a "${modpath[$m]}" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$d" || return 1
  done
  cp "${modpath[$m]}" "$root/modules/$m.ko"
  order+=("$m")
}
for m in $guest_suite_modules; do
  add_module "$m" || cannot "the kernel package lacks a module the suite needs"
done
printf '%s\n' "${order[@]}" >"$root/modules/order"

# Names and hosts as a device has them.
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
# The sample daemon's test starts it through the emulator named at build
# time; here the program runs as it is.
cat >"$root/bin/qemu-$arch-static" <<'EOF'
#!/bin/sh
[ "$1" = -L ] && shift 2
exec "$@"
EOF
chmod +x "$root/bin/qemu-$arch-static"
cp "$out/suite.sh" "$root/suite/suite.sh"

cat >"$root/suite/lib.sh" <<'EOF'
# run_test NAME WORKDIR TIMEOUT SKIP-RC SKIP-REGEX PROGRAM ARGS...: runs one
# test as CTest does (skipped when the output matches SKIP-REGEX or the
# status is SKIP-RC) and prints its result line.
npass=0 nfail=0 nskip=0
run_test() {
  name=$1 wd=$2 tmo=$3 skip_rc=$4 skip_re=$5
  shift 5
  cd "$wd" 2>/dev/null || cd /
  t0=$(cut -d' ' -f1 /proc/uptime)
  timeout "$tmo" "$@" >/tmp/suite.out 2>&1 </dev/null
  rc=$?
  t1=$(cut -d' ' -f1 /proc/uptime)
  cd /
  if [ -n "$skip_re" ] && grep -Eq "$skip_re" /tmp/suite.out; then
    st=SKIP
  elif [ -n "$skip_rc" ] && [ "$rc" = "$skip_rc" ]; then
    st=SKIP
  elif [ "$rc" = 0 ]; then
    st=PASS
  else
    st=FAIL
  fi
  case $st in PASS) npass=$((npass + 1)) ;; FAIL) nfail=$((nfail + 1)) ;; SKIP) nskip=$((nskip + 1)) ;; esac
  echo "T-RESULT $st $name rc=$rc t=$(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }")"
  if [ $st = SKIP ]; then
    why=$(grep -A1 -m1 ': Skipped$' /tmp/suite.out | sed -n 2p)
    echo "T-WHY ${why:-$(tail -1 /tmp/suite.out)}"
  elif [ $st = FAIL ]; then
    tail -40 /tmp/suite.out | sed 's/^/T-OUT /'
  fi
}
EOF

{
cat <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/root
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
EOF
guest_init_clock_check
cat <<'EOF'
mkdir -p /dev/pts /dev/shm /root
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm
chmod 1777 /tmp
# A MIPS kernel counts the unaligned accesses it emulates (a board that
# traps them instead would crash there): the count must not grow.
ua=/sys/kernel/debug/mips/unaligned_instructions
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
[ -r $ua ] && echo "SUITE-UNALIGNED begin $(cat $ua)"
ip link set lo up
for m in $(cat /modules/order); do
  insmod /modules/$m.ko || echo "SUITE-NOTE insmod $m failed"
done
# TMPDIR on a real file system: ext4 on a loop device. Its image lives in
# a tmpfs of its own: the root file system's size limit (half the memory)
# is nearly taken by the suite itself.
mkdir -p /img
if mount -t tmpfs -o size=56m img /img &&
    dd if=/dev/zero of=/img/disk.img bs=1M count=48 2>/dev/null && losetup /dev/loop0 /img/disk.img &&
    mke2fs -q /dev/loop0 && mount -t ext4 /dev/loop0 /mnt/disk; then
  chmod 1777 /mnt/disk
  export TMPDIR=/mnt/disk
else
  echo "SUITE-NOTE no disk for TMPDIR"
fi
echo "SUITE-BEGIN $(uname -r) $(uname -m)"
. /suite/lib.sh
. /suite/suite.sh
echo "SUITE-TOTAL pass=$npass fail=$nfail skip=$nskip"
[ -r $ua ] && echo "SUITE-UNALIGNED end $(cat $ua)"
dmesg | grep -E 'BUG|WARNING|Oops|segfault|unaligned' | sed 's/^/SUITE-DMESG /'
echo "SUITE-END"
poweroff -f
EOF
} >"$root/init"
chmod +x "$root/init"
guest_pack "$root" "$out/initramfs.gz" || { echo "$guest_why" >&2; exit 1; }
echo "suite guest: $(wc -l <"$out/suite.sh") tests, initramfs $(($(stat -c %s "$out/initramfs.gz") / 1048576)) MB"

start=$(date +%s)
guest_boot "$arch" "$out/initramfs.gz" "$out/serial.log" "$boot_timeout"
qemu_rc=$?
echo "suite guest ($arch, $guest_kver) ran for $(($(date +%s) - start)) s (qemu exit $qemu_rc)"

tr -d '\r' <"$out/serial.log" >"$out/console.log"
awk '
  function flush() { if (pending != "") { print pending; pending = "" } }
  /^T-RESULT / { flush(); name = $3
    if ($2 == "SKIP") pending = "SKIP suite:" name ": skipped in the guest"
    else print $2 " suite:" name
    next }
  /^T-WHY / && pending != "" { why = substr($0, 7); if (why != "") pending = "SKIP suite:" name ": " why; flush(); next }
  END { flush() }
' "$out/console.log" >"$out/results.txt"
grep -E '^(T-RESULT FAIL|T-OUT|SUITE-NOTE|SUITE-DMESG)' "$out/console.log" >"$out/failures.txt" || true
ua_begin=$(sed -n 's/^SUITE-UNALIGNED begin \([0-9]*\)$/\1/p' "$out/console.log")
ua_end=$(sed -n 's/^SUITE-UNALIGNED end \([0-9]*\)$/\1/p' "$out/console.log")
if [ -n "$ua_begin" ]; then
  echo "suite guest: unaligned accesses emulated by the kernel: $ua_begin at the start, ${ua_end:-unknown} at the end"
  if [ "$ua_end" = "$ua_begin" ]; then
    echo "PASS suite:no_unaligned_access" >>"$out/results.txt"
  else
    echo "FAIL suite:no_unaligned_access: the kernel's count went from $ua_begin to ${ua_end:-unknown}" >>"$out/results.txt"
  fi
fi
if grep -q '^SUITE-DMESG .*\(BUG\|WARNING\|Oops\)' "$out/console.log"; then
  echo "FAIL suite:kernel_log: the kernel reported a problem (see $out/console.log)" >>"$out/results.txt"
fi
want=$(wc -l <"$out/suite.sh")
got=$(grep -c '^T-RESULT ' "$out/console.log")
if ! grep -q '^SUITE-END' "$out/console.log" || [ "$got" -ne "$want" ]; then
  echo "FAIL suite:complete: $got of $want tests reported, qemu exit $qemu_rc (see $out/console.log)" >>"$out/results.txt"
fi
grep -q '^FAIL' "$out/results.txt" && exit 1
exit 0
