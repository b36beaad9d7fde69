#!/bin/sh
# Boots a kernel under qemu with a busybox initramfs that runs the real-RTC
# check (sys_rtc_guest_check --guest) against the guest's /dev/rtc0, and
# reports its lines. The guest's clock is its own: the host's is untouched.
#
#   run_rtc_guest.sh <vmlinuz> <sys_rtc_guest_check> [busybox]
#
# Exit status 0 when every check passed, 1 on a failed check, 77 when a
# needed program is missing (the test is skipped).
set -eu
kernel=$1
check=$2
busybox=${3:-$(command -v busybox || true)}
for need in "$kernel" "$check" "$busybox"; do
    if [ ! -e "$need" ]; then
        echo "SKIP rtc guest check: missing $need" >&2
        exit 77
    fi
done
if ! command -v qemu-system-x86_64 >/dev/null; then
    echo "SKIP rtc guest check: no qemu-system-x86_64" >&2
    exit 77
fi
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
(cd "$work/root" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initrd.gz")
timeout 180 qemu-system-x86_64 -accel tcg -m 256 -smp 1 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet" < /dev/null > "$work/serial.log" 2>&1 || true
tr -d '\r' < "$work/serial.log" | grep -aoE '(PASS|FAIL) .*|rtc-guest-check done' > "$work/result" || true
cat "$work/result"
grep -q '^rtc-guest-check done' "$work/result" || { echo "FAIL rtc guest check: the guest did not finish" >&2; exit 1; }
if grep -q '^FAIL ' "$work/result"; then exit 1; fi
exit 0
