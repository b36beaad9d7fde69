#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Installs what the tests need and runs every test: the plain host build,
# AddressSanitizer + UBSan, ThreadSanitizer (threaded tests), the fuzz smoke
# runs, and whatever further stages live in scripts/stages (cross build
# under emulation, the module in a real kernel).
# Usage: scripts/test.sh [work-dir]       (default: build-test)
# Stages can be picked with STAGES="host asan" scripts/test.sh (a name that
# is no stage stops the run with exit status 2); JOBS=N limits the parallel
# build and test jobs (default: every core).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# deb_installed and deb_headers_release, for the stages.
# shellcheck source=scripts/lib/debian.sh
. "$here/scripts/lib/debian.sh"
case ${1:-} in
  -h|--help)
    cat <<'EOF'
usage: scripts/test.sh [work-dir]       (default: build-test)

Installs every package the tests need (scripts/install-deps.sh) and runs
every test stage, ending with "total: N passed, N failed, N skipped";
the exit status is 0 only when nothing failed. CI (.ci/run) runs this.

  STAGES="host asan"  run only these stages (an unknown one: exit status 2)
  JOBS=N              parallel build and test jobs (default: every core)

The stages and what each needs: doc/testing.md.
EOF
    exit 0 ;;
  -*) echo "scripts/test.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
work=${1:-$here/build-test}
jobs=${JOBS:-$(nproc)}

total_pass=0
total_fail=0
total_skip=0
failed_stages=()

# run_ctest STAGE BUILD-DIR [ctest args...]: runs ctest, adds its counts.
run_ctest() {
  local stage=$1 dir=$2
  shift 2
  local log="$work/$stage.ctest.log"
  # shellcheck disable=SC2086
  (cd "$dir" && ${CTEST_WRAP:-} ctest --output-on-failure --no-tests=error -j"$jobs" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line total failed skipped
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "$stage: ctest printed no summary"
    total_fail=$((total_fail + 1))
    failed_stages+=("$stage")
    return
  fi
  failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  skipped=$(grep -c '(Skipped)' "$log" || true)
  total_fail=$((total_fail + failed))
  total_skip=$((total_skip + skipped))
  total_pass=$((total_pass + total - failed - skipped))
  if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
    failed_stages+=("$stage")
  fi
}

# record STAGE pass|fail: counts a check that is not a ctest run.
record() {
  if [ "$2" = pass ]; then
    total_pass=$((total_pass + 1))
  else
    total_fail=$((total_fail + 1))
    failed_stages+=("$1")
  fi
}

# configure_build STAGE BUILD-DIR [cmake args...]: configures and builds;
# a failed build counts as a failed stage.
configure_build() {
  local stage=$1 dir=$2
  shift 2
  if ! cmake -S "$here" -B "$dir" -G Ninja -DSYSUTIL_WERROR=ON "$@" >"$work/$stage.configure.log" 2>&1; then
    cat "$work/$stage.configure.log"
    record "$stage-configure" fail
    return 1
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$work/$stage.build.log" 2>&1; then
    tail -200 "$work/$stage.build.log"
    record "$stage-build" fail
    return 1
  fi
  return 0
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

stage_host() {
  # The benchmarks build here too and each runs briefly, against its peers.
  configure_build host "$work/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSYSUTIL_BENCH=ON -DSYSUTIL_BENCH_SMOKE=ON && run_ctest host "$work/host"
}
stage_asan() {
  configure_build asan "$work/asan" -DCMAKE_BUILD_TYPE=Debug -DSYSUTIL_SANITIZE=address &&
    run_ctest asan "$work/asan"
}
stage_tsan() {
  configure_build tsan "$work/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYSUTIL_SANITIZE=thread || return
  # setarch -R: TSan's shadow layout does not fit every mmap randomisation;
  # ctest and the tests it starts inherit the personality.
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    CTEST_WRAP="setarch $(uname -m) -R" run_ctest tsan "$work/tsan"
  else
    run_ctest tsan "$work/tsan"
  fi
}
stage_fuzz() {
  configure_build fuzz "$work/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYSUTIL_SANITIZE=fuzzer \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 &&
    run_ctest fuzz "$work/fuzz"
}

stages=${STAGES:-host asan tsan fuzz}
# Further stages: scripts/stages/*.sh each define stage_<name> and append
# <name> to extra_stages.
extra_stages=()
for f in "$here"/scripts/stages/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  . "$f"
done
if [ -z "${STAGES:-}" ]; then
  stages="$stages ${extra_stages[*]:-}"
fi
# A misspelt stage would otherwise run nothing and still pass: refuse it
# before anything is installed or built.
for s in $stages; do
  if ! declare -F "stage_$s" >/dev/null; then
    echo "unknown stage '$s'; the stages are: $(declare -F | sed -n 's/^declare -f stage_//p' | paste -sd' ')" >&2
    exit 2
  fi
done
[ -n "${stages// /}" ] || { echo "no stage to run" >&2; exit 2; }

mkdir -p "$work"
"$here/scripts/install-deps.sh" || { echo "installing the test dependencies failed"; exit 1; }

for s in $stages; do
  echo "=== stage $s ==="
  "stage_$s"
done

echo
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "failed stages: ${failed_stages[*]}"
fi
echo "total: $total_pass passed, $total_fail failed, $total_skip skipped"
[ "$total_fail" -eq 0 ] && [ ${#failed_stages[@]} -eq 0 ] && [ "$total_pass" -gt 0 ]
