#!/bin/bash
# Builds the libFuzzer programs (clang-14, ASan + UBSan) and runs each for
# the given number of seconds on a scratch copy of its corpus. New crash
# inputs land in the build folder; copy them into the target's corpus
# folder to keep them as regression cases.
# Usage: scripts/fuzz.sh [seconds] [name-regex]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$here/build-fuzz}
seconds=${1:-60}
pattern=${2:-.}
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYSUTIL_SANITIZE=fuzzer \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DSYSUTIL_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -R "^fuzz\..*($pattern)")
