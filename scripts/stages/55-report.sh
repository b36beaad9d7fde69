# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "report" of scripts/test.sh: the benchmark report made with the
# brief settings (scripts/bench.sh --report DIR --brief), then checked: the
# page and a chart per subsystem were written and every ratio in its table
# is a number. It uses the host stage's build when that holds the
# benchmarks (nothing is built twice) and otherwise makes a Release build
# of its own. bench_dns needs root and dnsmasq on loopback, as in the host
# stage: run it in a network namespace of its own (see doc/testing.md).
# The kquib bus round trips and instruction counts that the guest stages
# of this run measured (bench.txt files written since this run started,
# not those an earlier run left in the same folder) go into the report
# too: Debian's x86_64 and MIPS kernels and the device's 3.10.14.
report_run_start=$(date +%s)
stage_report() {
  local d="$work/report" build="$work/host" f guests=()
  for f in "$work/guest-run/bench.txt" "$work/mipsguest-bus/bench.txt" "$work/mips310-bus/bench.txt"; do
    [ -s "$f" ] && [ "$(stat -c %Y "$f")" -ge "$report_run_start" ] && guests+=(--guest-bench "$f")
  done
  if ! grep -q '^SYSUTIL_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    build="$work/report-build"
    configure_build report "$build" -DCMAKE_BUILD_TYPE=Release -DSYSUTIL_BENCH=ON || return
  fi
  if JOBS=$jobs "$here/scripts/bench.sh" --report "$d" --brief --build "$build" "${guests[@]}" \
      >"$work/report.log" 2>&1; then
    record report-run pass
  else
    tail -40 "$work/report.log"
    record report-run fail
  fi
  grep '^report: ' "$work/report.log"
  if python3 "$here/bench/report.py" check "$d"; then
    record report-check pass
  else
    record report-check fail
  fi
}
extra_stages+=(report)
