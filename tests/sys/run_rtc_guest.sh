#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Boots a kernel under qemu with a busybox initramfs that runs the real-RTC
# check (sys_rtc_guest_check --guest) against the guest's /dev/rtc0, and
# reports its lines. The guest's clock is its own: the host's is untouched.
#
#   run_rtc_guest.sh <vmlinuz> <sys_rtc_guest_check> [busybox]
#
# The check's architecture picks the guest: x86_64 (qemu-system-x86_64) or
# 32-bit little-endian MIPS (qemu-system-mipsel -M malta, with Debian's
# 4kc-malta kernel); busybox must be a static one of the same architecture
# (by default the host's, or for MIPS the one tests/support/guest/guest.sh
# fetches). Exit status 0 when every check passed, 1 on a failed check, 77
# when a needed program is missing (the test is skipped).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../support/guest/guest.sh
. "$here/../support/guest/guest.sh"
kernel=$1
check=$2
skip() { echo "SKIP rtc guest check: $*" >&2; exit 77; }
case $(file -L "$check" 2>/dev/null) in
  *MIPS*) arch=mipsel ;;
  *x86-64*) arch=x86_64 ;;
  *) skip "cannot tell the architecture of $check" ;;
esac
if [ -n "${3:-}" ]; then
  busybox=$3
else
  guest_busybox "$arch" || skip "$guest_why"
  busybox=$guest_busybox
fi
for need in "$kernel" "$check" "$busybox"; do
    [ -e "$need" ] || skip "missing $need"
done
guest_qemu "$arch" || skip "$guest_why"
work=$(mktemp -d "${TMPDIR:-/tmp}/rtc-guest.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/bin" "$work/root/dev" "$work/root/proc"
cp "$busybox" "$work/root/bin/busybox"
cp "$check" "$work/root/bin/sys_rtc_guest_check"
cat > "$work/root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox mount -t proc proc /proc
/bin/sys_rtc_guest_check --guest
/bin/busybox poweroff -f
INIT
chmod +x "$work/root/init"
guest_pack "$work/root" "$work/initrd.gz" || { echo "$guest_why" >&2; exit 1; }
guest_vmlinuz=$kernel
guest_boot "$arch" "$work/initrd.gz" "$work/serial.log" 180 || true
tr -d '\r' < "$work/serial.log" | grep -aoE '(PASS|FAIL) .*|rtc-guest-check done' > "$work/result" || true
cat "$work/result"
grep -q '^rtc-guest-check done' "$work/result" || { echo "FAIL rtc guest check: the guest did not finish" >&2; exit 1; }
if grep -q '^FAIL ' "$work/result"; then exit 1; fi
exit 0
