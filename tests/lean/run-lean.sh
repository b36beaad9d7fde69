#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Runs the lean test programs from the folder this script is in (bin/ the
# programs and kquibctl, lib/ the libraries), on a build machine or in a
# system guest, with nothing but a POSIX shell (busybox's will do).
#
# Usage: run-lean.sh [--guest] [--modules DIR] [--dnsmasq PATH]
#   --guest    the machine is a system guest of its own: the clock and the
#              RTC are set too, and the bus is tested with the module
#   --modules  where kquib.ko and kquib_test.ko are (guest): loaded for the
#              bus tests and unloaded again
#   --dnsmasq  the dnsmasq for the lookups (default: the one on PATH, if any)
# Prints the programs' "PASS|FAIL|SKIP family:check" lines and ends with
# "lean: N passed, N failed"; exit status 1 when anything failed.
here=$(cd "$(dirname "$0")" && pwd)
guest='' modules='' dnsmasq=''
while [ $# -gt 0 ]; do
  case $1 in
    --guest) guest=yes; shift ;;
    --modules) modules=$2; shift 2 ;;
    --dnsmasq) dnsmasq=$2; shift 2 ;;
    *) echo "usage: $0 [--guest] [--modules DIR] [--dnsmasq PATH]" >&2; exit 2 ;;
  esac
done
[ -n "$dnsmasq" ] || dnsmasq=$(command -v dnsmasq 2>/dev/null || true)
[ -x "$dnsmasq" ] || dnsmasq=''   # the lookups are then skipped
export LD_LIBRARY_PATH="$here/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
PATH="$here/bin:$PATH"
log=${TMPDIR:-/tmp}/lean.$$
mkdir -p "$log" || exit 1

passed=0 failed=0
# run NAME COMMAND...: runs one program, echoes its lines and counts them;
# a program that ends without its closing line, or with a status its lines
# do not explain, counts as a failure of its own.
run() {
  name=$1
  shift
  "$@" >"$log/$name.out" 2>"$log/$name.err"
  rc=$?
  cat "$log/$name.out"
  p=$(grep -c '^PASS ' "$log/$name.out")
  f=$(grep -c '^FAIL ' "$log/$name.out")
  passed=$((passed + p))
  failed=$((failed + f))
  if ! grep -q "^$name: [0-9]* passed, [0-9]* failed\$" "$log/$name.out" || { [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; }; then
    echo "FAIL $name:exit: status $rc without its closing line or a failed check"
    sed 's/^/  /' "$log/$name.err" | tail -20
    failed=$((failed + 1))
  fi
}

# check NAME CONDITION-COMMAND... : a check of the runner's own.
check() {
  name=$1
  shift
  if "$@"; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}

set -- --netns
[ -n "$dnsmasq" ] && set -- "$@" --dnsmasq "$dnsmasq"
[ -n "$guest" ] && set -- "$@" --guest --set-clock
run sysutil_lean_test sysutil_lean_test "$@"

if [ -x "$here/bin/kquib_lean_test" ]; then
  if [ -n "$guest" ] && [ -n "$modules" ]; then
    check kquib:insmod insmod "$modules/kquib.ko"
    check kquib:insmod_test insmod "$modules/kquib_test.ko"
    run kquib_lean_test kquib_lean_test --bus

    # kquibctl: one frame from one tool to the other, through the kernel.
    kquibctl -n 1 -t 60 listen 4501 300 >"$log/listen.out" 2>"$log/listen.err" &
    listener=$!
    tries=0
    while ! grep -q 'listening as endpoint 4501' "$log/listen.err" && kill -0 "$listener" 2>/dev/null &&
        [ "$tries" -lt 600 ]; do
      sleep 0.1 # the listener's readiness line, polled, bounded above
      tries=$((tries + 1))
    done
    check kquibctl:listening grep -q 'listening as endpoint 4501' "$log/listen.err"
    check kquibctl:sendto kquibctl sendto 4502 4501 300 lean
    wait "$listener"
    check kquibctl:received grep -q '^from 4502 to 4501: msg 300 len 4: 6c 65 61 6e$' "$log/listen.out"
    check kquib:rmmod rmmod kquib_test
    check kquib:rmmod_core rmmod kquib
  else
    run kquib_lean_test kquib_lean_test
    check kquibctl:refused_without_module sh -c '! kquibctl sendto 4502 4501 300 lean 2>/dev/null'
  fi
fi

rm -rf "$log"
echo "lean: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
