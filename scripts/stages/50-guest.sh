# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "guest" of scripts/test.sh: the kquib module in a real kernel.
# Builds kquib.ko and its test modules warning-free (W=1) against Debian's
# linux-headers-amd64, and a module outside the kquib sources against the
# files "make -C kquib install" installs (kquib.h, Module.symvers); builds
# the static guest programs and, against the installed package, the bus
# daemon example (tests/kquib/guest/build-bus-daemons.sh); boots Debian's
# matching kernel under qemu (software emulation) and counts every check
# the guest reports. A machine without qemu, busybox-static or the kernel
# package skips it.
stage_guest() {
  local dir="$work/guest" kmod="$work/guest-kmod" out="$work/guest-run" ext="$work/guest-extmod"
  local log="$work/guest.kbuild.log" rc status name rest rtc="" f
  # The libraries and the tool too: the package is installed for the daemons.
  local targets="kquib_guest_programs sysutil kquib kquibctl" busd=() busd_out="$work/guest-busd"
  local extmod=()

  if ! deb_installed linux-headers-amd64; then
    echo "guest: skipped, linux-headers-amd64 is not installed"
    total_skip=$((total_skip + 1))
    return
  fi
  if make -C "$here/kquib" OUT="$kmod" W=1 KQUIB_TESTS=y >"$log" 2>&1; then
    if grep -E '(warning|error):' "$log"; then
      record guest-kbuild-warnings fail
    else
      record guest-kbuild pass
    fi
  else
    tail -50 "$log"
    record guest-kbuild fail
    return
  fi
  if "$here/tests/kquib/guest/build-extmod.sh" --kquib-out "$kmod" --out "$ext" W=1 KQUIB_TESTS=y; then
    if grep -E '(warning|error):' "$ext/build.log"; then
      record guest-extmod-build-warnings fail
    else
      record guest-extmod-build pass
    fi
    extmod=(--extmod "$ext/kquib_extmod.ko")
  else
    record guest-extmod-build fail
  fi

  if ! cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSYSUTIL_WERROR=ON -DSYSUTIL_KQUIB=ON >"$work/guest.configure.log" 2>&1; then
    cat "$work/guest.configure.log"
    record guest-configure fail
    return
  fi
  # The RTC check of libsysutil runs in the same guest. Read the whole
  # target list before matching: with pipefail, grep -q ending the pipe
  # early would make cmake's SIGPIPE look like "no such target".
  if cmake --build "$dir" --target help 2>/dev/null | grep '^sys_rtc_guest_check:' >/dev/null; then
    targets="$targets sys_rtc_guest_check"
  else
    echo "guest: the sys_rtc_guest_check target is missing"
    record guest-rtc-check-target fail
  fi
  # shellcheck disable=SC2086
  if ! cmake --build "$dir" -j"$jobs" --target $targets >"$work/guest.build.log" 2>&1; then
    tail -100 "$work/guest.build.log"
    record guest-build fail
    return
  fi
  case $targets in
    *sys_rtc_guest_check*)
      rtc=$(find "$dir" -name sys_rtc_guest_check -type f -perm -u+x | head -1) ;;
  esac
  if "$here/tests/kquib/guest/build-bus-daemons.sh" --build "$dir" --out "$busd_out"; then
    record guest-bus-daemons-build pass
    while read -r f; do busd+=(--bus-daemon "$f"); done <"$busd_out/daemons.txt"
    busd+=(--lib-dir "$(cat "$busd_out/libdir.txt")")
  else
    record guest-bus-daemons-build fail
  fi

  "$here/tests/kquib/guest/run-guest.sh" --modules "$kmod" --programs "$dir/tests/kquib/guest" \
    --out "$out" "${extmod[@]}" ${rtc:+--rtc-check "$rtc"} --bench "${KQUIB_GUEST_BENCH_SECONDS:-1}" \
    "${busd[@]}" 2>&1 | tee "$work/guest.log"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 77 ]; then
    echo "guest: skipped (see above)"
    total_skip=$((total_skip + 1))
    return
  fi
  if [ ! -s "$out/results.txt" ]; then
    record guest-run fail
    return
  fi
  while read -r status name rest; do
    case $status in
      PASS) record "guest:$name" pass ;;
      FAIL) record "guest:$name" fail ;;
      SKIP) total_skip=$((total_skip + 1)) ;;
    esac
  done <"$out/results.txt"
}
extra_stages+=(guest)
