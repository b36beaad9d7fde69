# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "mipsguest" of scripts/test.sh: the device's processor with real
# kernels, under qemu-system-mipsel -M malta (software emulation). One
# harness for every kernel (tests/support/guest/guest.sh), each kernel's
# checks counted under a name of its own:
#
#   mipsguest     Debian's 32-bit little-endian MIPS kernel (4kc-malta)
#   mips310       the device's Linux 3.10.14, built from shared/linux-3.10
#                 (or KQUIB_LINUX310_DIR; KQUIB_LINUX310_TARBALL may name
#                 the official tarball) and kept in the guest cache
#   mips310debug  the same kernel with the kernel's checkers (lockdep,
#                 sleeping in atomic context, kmemleak, SLUB, object, list,
#                 spinlock and mutex debugging): the bus guest only, where
#                 any checker report and any object kmemleak finds
#                 unreferenced after the modules are unloaded fail
#
# KQUIB_MIPS_KERNELS picks among them (default: "debian 3.10.14
# 3.10.14-debug"); a kernel that cannot be had here is reported skipped
# with the reason. For each kernel:
#   - kquib.ko and the test modules, cross-built warning-free (W=1)
#     against that kernel's tree (the 3.10 tree's own headers warn about
#     30 times at W=1: warnings that point into the kernel tree are
#     counted and shown, not failed; every other warning fails), and the
#     out-of-tree module built against the files "make -C kquib install"
#     installs;
#   - the bus guest (tests/kquib/guest/run-guest.sh): the bus scenario as
#     root and as uid 1000 with the load/unload storms (KQUIB_STORM_ROUNDS
#     rounds, KQUIB_DEBUG_STORM_ROUNDS under the checkers), the log
#     collector, the out-of-tree module, the bus daemon example
#     cross-built against the installed cross build, the libkquib failure
#     sweep, the RTC check, a brief round-trip benchmark, and the programs
#     other stages put in mipsguest_programs (see below);
#   - except under the checkers, the whole test suite of the mipsel cross
#     build (the one stage "mipsel" builds; built here when that stage did
#     not run), each test run natively as CTest would run it
#     (tests/support/guest/run-suite.sh).
# Every guest reports the kernel's count of emulated unaligned accesses,
# which must not grow. The cross build, the guest programs and the bus
# daemons are built once for all kernels. The guests run side by side,
# KQUIB_GUEST_JOBS at a time (default: JOBS, at most 5): each qemu uses
# one core. The few tests of the cross build that need the build machine
# itself (python, cmake, the cross compilers) run once, on the host.
#
# Further programs for the MIPS guests: a stage that runs before this one
# (its file sorts before 45-mipsguest.sh) may append to the arrays
# mipsguest_programs (programs built for mipsel, static or dynamic) and
# mipsguest_lib_dirs (folders holding the shared libraries and loader they
# need); each bus guest runs them with kquib loaded (run-guest.sh
# --program) and counts their results.
mipsguest_programs=()
mipsguest_lib_dirs=()

stage_mipsguest() {
  local start=$SECONDS dir="$work/mipsel" k kernels rtc f busd=() slots
  kernels=${KQUIB_MIPS_KERNELS:-debian 3.10.14 3.10.14-debug}
  if ! command -v mipsel-linux-gnu-g++ >/dev/null || ! command -v qemu-system-mipsel >/dev/null; then
    echo "mipsguest: skipped, mipsel-linux-gnu-g++ or qemu-system-mipsel is missing (g++-mipsel-linux-gnu, qemu-system-mips)"
    total_skip=$((total_skip + 1))
    return
  fi
  # shellcheck source=../../tests/support/guest/guest.sh
  . "$here/tests/support/guest/guest.sh"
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
  for f in ${mipsguest_programs[@]+"${mipsguest_programs[@]}"}; do busd+=(--program "$f"); done
  for f in ${mipsguest_lib_dirs[@]+"${mipsguest_lib_dirs[@]}"}; do busd+=(--lib-dir "$f"); done

  # Every kernel's modules first (the builds use every core), then the
  # guests, the longest first, side by side.
  mipsguest_runs=()
  for k in $kernels; do
    mipsguest_prepare "$k" ${rtc:+--rtc-check "$rtc"} "${busd[@]}"
  done
  slots=${KQUIB_GUEST_JOBS:-$jobs}
  [ "$slots" -gt 5 ] && slots=5
  [ "$slots" -lt 1 ] && slots=1
  mipsguest_run_all "$slots"
  for k in $kernels; do
    mipsguest_collect "$k"
  done

  # The rest of the cross build's suite, on the host (the same for every
  # kernel: from the first suite guest that listed them).
  for k in $kernels; do
    f=$work/$(mipsguest_label "$k")-suite/host-tests.txt
    [ -s "$f" ] || continue
    local re
    re=$(cut -f1 "$f" | sed 's/[][\\.^$*+?(){}|]/\\&/g; s/.*/^&$/' | paste -sd'|')
    sed 's/\t/: /; s/^/on the build machine: /' "$f"
    run_ctest mipsguest-host "$dir" -R "$re"
    break
  done
  echo "mipsguest: stage took $((SECONDS - start)) s"
}

# mipsguest_label KERNEL: the name its checks are counted under.
mipsguest_label() {
  case $1 in
    debian) echo mipsguest ;;
    3.10.14) echo mips310 ;;
    3.10.14-debug) echo mips310debug ;;
    *) echo "mips-$1" ;;
  esac
}

# mipsguest_prepare KERNEL [run-guest.sh arguments]: the kernel (built or
# from the cache), its modules and the out-of-tree module; queues its
# guests in mipsguest_runs ("label part seconds-estimate command...",
# one string each, read back by mipsguest_run_all). A kernel that cannot
# be had is one skip.
mipsguest_prepare() {
  local k=$1 label kmod klog ext extmod=() n bus_args=() storm
  shift
  label=$(mipsguest_label "$k")
  kmod=$work/$label-kmod klog=$work/$label.kbuild.log ext=$work/$label-extmod
  rm -f "$work/$label".*.rc
  if ! guest_kernel mipsel "$k" || ! guest_kbuild mipsel; then
    echo "$label: skipped, $guest_why"
    total_skip=$((total_skip + 1))
    echo skipped >"$work/$label.state"
    return
  fi
  echo "$label: kernel $guest_kver ($guest_vmlinuz)"
  if make -C "$here/kquib" "${guest_kmake[@]}" OUT="$kmod" W=1 KQUIB_TESTS=y >"$klog" 2>&1; then
    if guest_kbuild_warnings "$klog"; then
      record "$label-kbuild-warnings" fail
    else
      record "$label-kbuild" pass
    fi
    if [ -n "$guest_kwarn_tree" ]; then
      n=$(grep -cE '(warning|error):' "$klog")
      echo "$label: $n warnings at W=1 point into the kernel tree's own headers (not counted)"
    fi
  else
    tail -50 "$klog"
    record "$label-kbuild" fail
    echo failed >"$work/$label.state"
    return
  fi
  if "$here/tests/kquib/guest/build-extmod.sh" --kquib-out "$kmod" --out "$ext" "${guest_kmake[@]}" \
      W=1 KQUIB_TESTS=y; then
    if guest_kbuild_warnings "$ext/build.log"; then
      record "$label-extmod-build-warnings" fail
    else
      record "$label-extmod-build" pass
    fi
    extmod=(--extmod "$ext/kquib_extmod.ko")
  else
    record "$label-extmod-build" fail
  fi
  echo ready >"$work/$label.state"
  bus_args=(--arch mipsel --kernel "$k" --modules "$kmod" --programs "$work/mipsel/tests/kquib/guest"
            --out "$work/$label-bus" "${extmod[@]}" "$@" --bench "${KQUIB_GUEST_BENCH_SECONDS:-1}")
  if [ "$k" = 3.10.14-debug ]; then
    storm=${KQUIB_DEBUG_STORM_ROUNDS:-5}
    mipsguest_runs+=("$label bus 200 env KQUIB_GUEST_TIMEOUT=${KQUIB_GUEST_TIMEOUT:-1200} \
$here/tests/kquib/guest/run-guest.sh $(printf '%q ' "${bus_args[@]}") --storm $storm --checkers")
  else
    storm=${KQUIB_STORM_ROUNDS:-20}
    mipsguest_runs+=("$label bus 60 $here/tests/kquib/guest/run-guest.sh $(printf '%q ' "${bus_args[@]}") --storm $storm")
    mipsguest_runs+=("$label suite 240 $here/tests/support/guest/run-suite.sh --arch mipsel \
--kernel $(printf '%q' "$k") --build $(printf '%q' "$work/mipsel") --out $(printf '%q' "$work/$label-suite")")
  fi
}

# mipsguest_run_all SLOTS: runs the queued guests, the longest first, at
# most SLOTS at once; each writes $work/LABEL.PART.log, .rc and .time.
mipsguest_run_all() {
  local slots=$1 run label part cmd t0
  while read -r run; do
    read -r label part _ cmd <<<"$run"
    while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n; done
    echo "mipsguest: starting the $label $part guest"
    (
      t0=$SECONDS
      eval "$cmd" >"$work/$label.$part.log" 2>&1 </dev/null
      echo $? >"$work/$label.$part.rc"
      echo $((SECONDS - t0)) >"$work/$label.$part.time"
    ) &
  done < <(printf '%s\n' ${mipsguest_runs[@]+"${mipsguest_runs[@]}"} | sort -k3,3nr)
  wait
}

# mipsguest_collect KERNEL: prints the kernel's guest logs and counts
# their results.
mipsguest_collect() {
  local label part rc
  label=$(mipsguest_label "$1")
  [ "$(cat "$work/$label.state" 2>/dev/null)" = ready ] || return
  for part in bus suite; do
    [ -f "$work/$label.$part.rc" ] || continue
    rc=$(cat "$work/$label.$part.rc")
    echo "=== $label: the $part guest (took $(cat "$work/$label.$part.time") s, status $rc)"
    cat "$work/$label.$part.log"
    if [ "$part" = suite ] && [ -s "$work/$label-suite/failures.txt" ]; then
      cat "$work/$label-suite/failures.txt"
    fi
    mipsguest_count "$label" "$part" "$rc" "$work/$label-$part/results.txt"
  done
}

# mipsguest_count LABEL PART STATUS RESULTS: adds a guest's result lines
# to the totals; status 77 (the guest cannot run here) counts as one skip.
mipsguest_count() {
  local label=$1 part=$2 rc=$3 results=$4 status name rest
  if [ "$rc" -eq 77 ]; then
    echo "$label: the $part guest was skipped (see above)"
    total_skip=$((total_skip + 1))
    return
  fi
  if [ ! -s "$results" ]; then
    record "$label-$part-run" fail
    return
  fi
  while read -r status name rest; do
    case $status in
      PASS) record "$label:$name" pass ;;
      FAIL) record "$label:$name" fail ;;
      SKIP) total_skip=$((total_skip + 1)) ;;
    esac
  done <"$results"
  if [ "$rc" -ne 0 ] && ! grep -q '^FAIL' "$results"; then
    record "$label-$part-exit" fail
  fi
}

# Only their kernel: STAGES=mips310 or STAGES=mips310debug (CI runs them
# within mipsguest).
stage_mips310() { KQUIB_MIPS_KERNELS=3.10.14 stage_mipsguest; }
stage_mips310debug() { KQUIB_MIPS_KERNELS=3.10.14-debug stage_mipsguest; }
extra_stages+=(mipsguest)
