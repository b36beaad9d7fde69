#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Boots a system guest (tests/support/guest/guest.sh) with a folder of
# programs and runs a runner script from it, whatever the programs are
# and whichever C library they were built for: the folder goes to /lean in
# an initramfs with busybox, the loader and shared libraries that its
# programs name (from the folder's lib/, then the architecture's glibc and
# musl folders), the given kernel modules in /modules, and dnsmasq in
# /usr/sbin when the guest's extra tools can be had. The runner's lines
# "PASS name", "FAIL name: why" and "SKIP name: why" go to OUT/results.txt,
# with the guest's own checks (it reached its end, the kernel reported no
# problem, no unaligned access was emulated).
#
# Usage: run-guest.sh [--arch mipsel] [--kernel KERNEL] --folder DIR
#                     --runner NAME --out DIR [--modules DIR] [-- RUNNER-ARGS...]
#   --kernel   the guest's kernel as guest.sh names it ("debian", the
#              default, or one it builds, such as 3.10.14)
#   --modules  a folder whose *.ko files go to /modules (not loaded: that
#              is the runner's business; they must be built for that kernel)
# The runner is started as /lean/NAME RUNNER-ARGS... with /tmp as its
# working folder and PATH=/bin:/sbin:/usr/sbin.
# Exit status: 0 all passed, 1 something failed, 77 the guest cannot run
# here (the reason is printed).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/guest/guest.sh
. "$here/../support/guest/guest.sh"

arch=mipsel kernel=debian folder='' runner='' out='' modules=''
usage="usage: $0 [--arch mipsel] [--kernel KERNEL] --folder DIR --runner NAME --out DIR [--modules DIR] [-- RUNNER-ARGS...]"
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --folder) folder=$2; shift 2 ;;
    --runner) runner=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --modules) modules=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ -n "$folder" ] && [ -n "$runner" ] && [ -n "$out" ] || { echo "$usage" >&2; exit 2; }
[ -x "$folder/$runner" ] || { echo "no runner $folder/$runner" >&2; exit 2; }
boot_timeout=${KQUIB_GUEST_TIMEOUT:-420}

cannot() { echo "guest cannot run: $*" >&2; exit 77; }

case $arch in
  mipsel) triple=mipsel-linux-gnu ;;
  *) cannot "no lean guest for $arch" ;;
esac
readelf=$(command -v "$triple-readelf") || cannot "$triple-readelf is missing (binutils-$triple)"
guest_qemu "$arch" || cannot "$guest_why"
guest_busybox "$arch" || cannot "$guest_why"
guest_kernel "$arch" "$kernel" || cannot "$guest_why"
[ "${guest_kname:-debian}" = "$kernel" ] || cannot "guest.sh knows no kernel $kernel"
extras=
if guest_suite_extras "$arch"; then
  extras=$guest_extras
else
  echo "lean guest: without dnsmasq ($guest_why)" >&2
fi

rm -rf "$out" && mkdir -p "$out/root"/{bin,sbin,etc,lib,modules,proc,sys,dev,tmp,usr/sbin} || exit 1
root=$out/root
cp "$guest_busybox" "$root/bin/busybox"
cp -a "$folder" "$root/lean" || exit 1
if [ -n "$modules" ]; then
  cp "$modules"/*.ko "$root/modules/" || cannot "no kernel modules in $modules"
  for f in "$root"/modules/*.ko; do
    magic=$(strings "$f" | sed -n 's/^vermagic=\([^ ]*\).*/\1/p')
    [ "$magic" = "$guest_kver" ] || cannot "${f##*/} is built for '$magic', the $kernel kernel is $guest_kver"
  done
fi

# Loaders and libraries: what each program names, from the folder's lib/,
# the extras (dnsmasq's), the cross toolchain's glibc and musl.
lib_dirs=("$folder/lib")
[ -n "$extras" ] && lib_dirs+=("$extras/lib/$triple" "$extras/usr/lib/$triple")
lib_dirs+=("/usr/$triple/lib" "/usr/lib/$arch-linux-musl" "/lib/$arch-linux-musl")
find_lib() {
  local dir
  for dir in "${lib_dirs[@]}"; do
    [ -e "$dir/$1" ] && { echo "$dir/$1"; return 0; }
  done
  return 1
}
copy_libs() {
  local file=$1 lib found interp
  interp=$("$readelf" -lW "$file" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
  if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
    if [ -e "$interp" ] && [[ $("$readelf" -h "$interp" 2>/dev/null) == *MIPS* ]]; then
      found=$interp # musl's loader, installed here under its own name
    else
      found=$(find_lib "$(basename "$interp")") || { echo "no loader $interp for $file" >&2; return 1; }
    fi
    mkdir -p "$root$(dirname "$interp")" && cp -L "$found" "$root$interp" || return 1
  fi
  for lib in $("$readelf" -dW "$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ -e "$root/lib/$lib" ] && continue
    [ -e "$root/lean/lib/$lib" ] && continue
    found=$(find_lib "$lib") || { echo "no $lib for $file" >&2; return 1; }
    cp -L "$found" "$root/lib/$lib" || return 1
    copy_libs "$root/lib/$lib" || return 1
  done
}
while IFS= read -r f; do
  if "$readelf" -h "$f" >/dev/null 2>&1; then
    copy_libs "$f" || cannot "the libraries of $f are missing"
  fi
done < <(find "$root/lean" -type f)
if [ -n "$extras" ]; then
  cp "$extras/usr/sbin/dnsmasq" "$root/usr/sbin/dnsmasq" &&
    copy_libs "$root/usr/sbin/dnsmasq" || cannot "dnsmasq's libraries are missing"
fi
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '127.0.0.1\tlocalhost\n' >"$root/etc/hosts"

args=
for a in "$@"; do
  args="$args '${a//\'/\'\\\'\'}'"
done
cat >"$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp && chmod 1777 /tmp
ip link set lo up
ua=/sys/kernel/debug/mips/unaligned_instructions
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
[ -r \$ua ] && echo "LEAN-UNALIGNED begin \$(cat \$ua)"
echo "LEAN-GUEST-BEGIN \$(uname -r)"
cd /tmp
/lean/$runner$args
echo "LEAN-RUNNER-EXIT \$?"
[ -r \$ua ] && echo "LEAN-UNALIGNED end \$(cat \$ua)"
dmesg | grep -E 'BUG|WARNING|Oops' | sed 's/^/LEAN-DMESG /'
echo "LEAN-GUEST-END"
poweroff -f
INIT
chmod +x "$root/init"
guest_pack "$root" "$out/initramfs.gz" || { echo "$guest_why" >&2; exit 1; }

start=$(date +%s)
guest_boot "$arch" "$out/initramfs.gz" "$out/serial.log" "$boot_timeout"
qemu_rc=$?
echo "lean guest ($arch, $kernel: $guest_kver) ran for $(( $(date +%s) - start )) s (qemu exit $qemu_rc)"

tr -d '\r' <"$out/serial.log" >"$out/console.log"
grep -E '^(PASS|FAIL|SKIP) ' "$out/console.log" >"$out/results.txt"
rc_line=$(sed -n 's/^LEAN-RUNNER-EXIT \([0-9]*\)$/\1/p' "$out/console.log")
if [ -n "$rc_line" ] && [ "$rc_line" != 0 ] && ! grep -q '^FAIL' "$out/results.txt"; then
  echo "FAIL guest:runner: exit status $rc_line" >>"$out/results.txt"
fi
if grep -q '^LEAN-DMESG' "$out/console.log"; then
  echo "FAIL guest:kernel_reported_a_problem: see $out/console.log" >>"$out/results.txt"
fi
ua_begin=$(sed -n 's/^LEAN-UNALIGNED begin \([0-9]*\)$/\1/p' "$out/console.log")
ua_end=$(sed -n 's/^LEAN-UNALIGNED end \([0-9]*\)$/\1/p' "$out/console.log")
if [ -n "$ua_begin" ]; then
  echo "lean guest: unaligned accesses emulated by the kernel: $ua_begin at the start, ${ua_end:-unknown} at the end"
  if [ "$ua_end" = "$ua_begin" ]; then
    echo "PASS guest:no_unaligned_access" >>"$out/results.txt"
  else
    echo "FAIL guest:no_unaligned_access: the kernel's count went from $ua_begin to ${ua_end:-unknown}" >>"$out/results.txt"
  fi
fi
if ! grep -q '^LEAN-GUEST-END' "$out/console.log"; then
  echo "FAIL guest:did_not_reach_its_end: qemu exit $qemu_rc, see $out/console.log" >>"$out/results.txt"
fi
grep -v '^PASS' "$out/results.txt"
if grep -q '^FAIL' "$out/results.txt" || ! grep -q '^PASS' "$out/results.txt"; then
  exit 1
fi
exit 0
