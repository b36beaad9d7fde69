#!/bin/bash
# Builds the benchmarks (Release) and runs them, or only those whose
# program name matches the first argument. Peers (libev, libevent, c-ares,
# Boost, iconv) are measured in the same run; see each program's header.
# Usage: scripts/bench.sh [name-regex] [benchmark args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$here/build-bench}
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYSUTIL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
pattern=${1:-.}
shift || true
find "$build/bench" -type f -executable -name 'bench_*' | sort | while read -r b; do
  if basename "$b" | grep -Eq -- "$pattern"; then
    echo "=== $(basename "$b")"
    "$b" "$@"
  fi
done
