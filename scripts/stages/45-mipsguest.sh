# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "mipsguest" of scripts/test.sh: the device's processor with a real
# kernel. Boots Debian's 32-bit little-endian MIPS kernel (4kc-malta) under
# qemu-system-mipsel -M malta (software emulation) twice:
#   - with kquib.ko and the test modules, cross-built warning-free (W=1)
#     against that kernel's headers, and the out-of-tree module built
#     against the files "make -C kquib install" installs: the same bus
#     scenario as the x86_64 guest (tests/kquib/guest/run-guest.sh --arch
#     mipsel), the bus daemon example cross-built against the installed
#     cross build, the RTC check and a brief round-trip benchmark;
#   - with the whole test suite of the mipsel cross build (the one stage
#     "mipsel" builds; built here when that stage did not run), each test
#     run natively on the MIPS kernel as CTest would run it
#     (tests/support/guest/run-suite.sh).
# Both guests report the kernel's count of emulated unaligned accesses,
# which must not grow. The few tests of the cross build that need the build
# machine itself (python, cmake, the cross compilers) run here on the host.
stage_mipsguest() {
  local start=$SECONDS dir="$work/mipsel" kmod="$work/mipsguest-kmod"
  local klog="$work/mipsguest.kbuild.log" rc re rtc ext="$work/mipsguest-extmod"
  local extmod=() f busd=()
  if ! command -v mipsel-linux-gnu-g++ >/dev/null || ! command -v qemu-system-mipsel >/dev/null; then
    echo "mipsguest: skipped, mipsel-linux-gnu-g++ or qemu-system-mipsel is missing (g++-mipsel-linux-gnu, qemu-system-mips)"
    total_skip=$((total_skip + 1))
    return
  fi
  # shellcheck source=../../tests/support/guest/guest.sh
  . "$here/tests/support/guest/guest.sh"
  if ! guest_kernel mipsel || ! guest_kbuild mipsel; then
    echo "mipsguest: skipped, $guest_why"
    total_skip=$((total_skip + 1))
    return
  fi

  if make -C "$here/kquib" KVER="$guest_kver" KDIR="$guest_kdir" OUT="$kmod" \
      CROSS_COMPILE="$guest_cross" W=1 KQUIB_TESTS=y >"$klog" 2>&1; then
    if grep -E '(warning|error):' "$klog"; then
      record mipsguest-kbuild-warnings fail
    else
      record mipsguest-kbuild pass
    fi
  else
    tail -50 "$klog"
    record mipsguest-kbuild fail
    return
  fi
  if "$here/tests/kquib/guest/build-extmod.sh" --kquib-out "$kmod" --out "$ext" KVER="$guest_kver" \
      KDIR="$guest_kdir" CROSS_COMPILE="$guest_cross" W=1 KQUIB_TESTS=y; then
    if grep -E '(warning|error):' "$ext/build.log"; then
      record mipsguest-extmod-build-warnings fail
    else
      record mipsguest-extmod-build pass
    fi
    extmod=(--extmod "$ext/kquib_extmod.ko")
  else
    record mipsguest-extmod-build fail
  fi
  mipsel_build || return

  rtc=$dir/tests/sys/sys_rtc_guest_check
  [ -x "$rtc" ] || { echo "mipsguest: $rtc was not built"; record mipsguest-rtc-check-built fail; rtc=; }
  if "$here/tests/kquib/guest/build-bus-daemons.sh" --build "$dir" --out "$work/mipsguest-busd" \
      --toolchain "$here/cmake/toolchain-mipsel.cmake" --cc mipsel-linux-gnu-gcc; then
    record mipsguest-bus-daemons-build pass
    while read -r f; do busd+=(--bus-daemon "$f"); done <"$work/mipsguest-busd/daemons.txt"
    busd+=(--lib-dir "$(cat "$work/mipsguest-busd/libdir.txt")")
  else
    record mipsguest-bus-daemons-build fail
  fi
  "$here/tests/kquib/guest/run-guest.sh" --arch mipsel --modules "$kmod" \
    --programs "$dir/tests/kquib/guest" --out "$work/mipsguest-bus" "${extmod[@]}" ${rtc:+--rtc-check "$rtc"} \
    --bench "${KQUIB_GUEST_BENCH_SECONDS:-1}" "${busd[@]}" 2>&1 | tee "$work/mipsguest.bus.log"
  rc=${PIPESTATUS[0]}
  mipsguest_count bus "$rc" "$work/mipsguest-bus/results.txt"

  "$here/tests/support/guest/run-suite.sh" --arch mipsel --build "$dir" \
    --out "$work/mipsguest-suite" 2>&1 | tee "$work/mipsguest.suite.log"
  rc=${PIPESTATUS[0]}
  if [ -s "$work/mipsguest-suite/results.txt" ]; then
    cat "$work/mipsguest-suite/results.txt"
    [ -s "$work/mipsguest-suite/failures.txt" ] && cat "$work/mipsguest-suite/failures.txt"
  fi
  mipsguest_count suite "$rc" "$work/mipsguest-suite/results.txt"

  # The rest of the cross build's suite, on the host.
  if [ -s "$work/mipsguest-suite/host-tests.txt" ]; then
    re=$(cut -f1 "$work/mipsguest-suite/host-tests.txt" | sed 's/[][\\.^$*+?(){}|]/\\&/g; s/.*/^&$/' | paste -sd'|')
    sed 's/\t/: /; s/^/on the build machine: /' "$work/mipsguest-suite/host-tests.txt"
    run_ctest mipsguest-host "$dir" -R "$re"
  fi
  echo "mipsguest: stage took $((SECONDS - start)) s"
}

# mipsguest_count PART STATUS RESULTS: adds a guest's result lines to the
# totals; status 77 (the guest cannot run here) counts as one skip.
mipsguest_count() {
  local part=$1 rc=$2 results=$3 status name rest
  if [ "$rc" -eq 77 ]; then
    echo "mipsguest: the $part guest was skipped (see above)"
    total_skip=$((total_skip + 1))
    return
  fi
  if [ ! -s "$results" ]; then
    record "mipsguest-$part-run" fail
    return
  fi
  while read -r status name rest; do
    case $status in
      PASS) record "mipsguest:$name" pass ;;
      FAIL) record "mipsguest:$name" fail ;;
      SKIP) total_skip=$((total_skip + 1)) ;;
    esac
  done <"$results"
  if [ "$rc" -ne 0 ] && ! grep -q '^FAIL' "$results"; then
    record "mipsguest-$part-exit" fail
  fi
}
extra_stages+=(mipsguest)
