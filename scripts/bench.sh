#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Builds the benchmarks (Release) and runs them, or only those whose
# program name matches the first argument. Peers (libev, libevent, c-ares,
# Boost, iconv) are measured in the same run; see each program's header.
# Usage: scripts/bench.sh [name-regex] [benchmark args...]
#        scripts/bench.sh --report DIR [--brief] [--build BUILD] [--guest-bench FILE]...
# --report runs every benchmark once, ours and its peers interleaved, and
# writes DIR/README.md (the table of ratios, the machine, the date) with a
# chart per subsystem (DIR/*.png); --brief runs each benchmark only briefly
# (as CI does), --build uses an existing build with the benchmarks
# (SYSUTIL_BENCH=ON) as it is configured, --guest-bench adds the kquib bus
# round trips and instruction counts that a guest run measured (the
# bench.txt of tests/kquib/guest/run-guest.sh --bench, which the test
# stages guest and mipsguest make). bench_dns needs root and dnsmasq:
# run it in a network namespace of its own,
#   unshare -n bash -c 'ip link set lo up && scripts/bench.sh --report bench-report'
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$here/build-bench}
jobs=${JOBS:-$(nproc)}

report="" brief="" given_build="" guest_bench=()
if [ "${1:-}" = --report ]; then
  report=${2:?"--report needs a folder"}
  shift 2
  while [ $# -gt 0 ]; do
    case $1 in
      --brief) brief=--brief ;;
      --build) given_build=${2:?"--build needs a build folder"}; shift ;;
      --guest-bench) guest_bench+=(--guest-bench "${2:?"--guest-bench needs a file"}"); shift ;;
      *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
fi

"$here/scripts/install-deps.sh"
if [ -n "$given_build" ]; then
  build=$given_build
  grep -q '^SYSUTIL_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
    { echo "bench.sh: $build is no build with the benchmarks (SYSUTIL_BENCH=ON)" >&2; exit 2; }
else
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYSUTIL_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$jobs"

if [ -n "$report" ]; then
  exec python3 "$here/bench/report.py" run "$build" "$report" $brief "${guest_bench[@]}"
fi
pattern=${1:-.}
shift || true
find "$build/bench" -type f -executable -name 'bench_*' | sort | while read -r b; do
  if basename "$b" | grep -Eq -- "$pattern"; then
    echo "=== $(basename "$b")"
    "$b" "$@"
  fi
done
