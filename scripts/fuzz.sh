#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Builds the libFuzzer programs (clang-14, ASan + UBSan) and runs them.
#
#   scripts/fuzz.sh [seconds] [name-regex]
#     The smoke runs of CI: each target for the given number of seconds
#     (default 60) on a scratch copy of its corpus. New crash inputs land in
#     the build folder; copy them into the target's corpus folder to keep
#     them as regression cases.
#
#   scripts/fuzz.sh --grow [seconds] [name-regex]
#     Grows the kept corpora: each target runs for the given number of
#     seconds (default 300) from its corpus into a scratch folder, then
#     -merge=1 copies into the kept corpus only the new inputs that add
#     coverage (existing entries stay as they are). Prints entries and
#     coverage (libFuzzer's cov/ft on the whole corpus) before and after.
#     A crash stops nothing else; it is reported at the end, its input kept
#     under the build folder, and the run fails.
#     FUZZ_WORKERS targets run at a time (default 2, at most 4: the
#     machines are shared). Run it inside `unshare -n` like the tests.
#
# FUZZ_BUILD names the build folder (default build-fuzz), JOBS the parallel
# build jobs (default: every core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$here/build-fuzz}
grow=0
if [ "${1:-}" = --grow ]; then
  grow=1
  shift
fi
seconds=${1:-$([ $grow = 1 ] && echo 300 || echo 60)}
pattern=${2:-.}
jobs=${JOBS:-$(nproc)}
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSYSUTIL_SANITIZE=fuzzer \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DSYSUTIL_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" -j"$jobs"
if [ $grow = 0 ]; then
  (cd "$build" && ctest --output-on-failure -R "^fuzz\..*($pattern)")
  exit
fi

workers=${FUZZ_WORKERS:-2}
[ "$workers" -gt 4 ] && workers=4
out="$build/grow"
rm -rf "$out"
mkdir -p "$out"
# "name binary corpus" of every smoke test that has a corpus, read from
# ctest's own description of the test commands.
(cd "$build" && ctest --show-only=json-v1) | python3 -c '
import json, re, sys
pattern = re.compile(sys.argv[1])
for t in json.load(sys.stdin)["tests"]:
    name = t["name"]
    if not name.startswith("fuzz.") or not pattern.search(name):
        continue
    m = re.search(r"cp -r \x27([^\x27]+)\x27/\.", " ".join(t["command"]))
    if m:
        print(name[len("fuzz."):], t["command"][-1], m.group(1))
' "$pattern" >"$out/targets"

# grow_one NAME BINARY CORPUS: one target's run, merge and figures.
grow_one() {
  local name=$1 bin=$2 corpus=$3 dir="$out/$1" before after n0 n1
  mkdir -p "$dir/new" "$dir/artifacts"
  figures() { "$bin" -runs=0 "$1" 2>&1 | sed -nE 's/.*INITED cov: ([0-9]+) ft: ([0-9]+).*/cov \1 ft \2/p' | tail -1; }
  n0=$(find "$corpus" -type f | wc -l)
  before=$(figures "$corpus")
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/new" "$corpus" >"$dir/run.log" 2>&1 || true
  "$bin" -merge=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/artifacts/" \
    "$corpus" "$dir/new" >"$dir/merge.log" 2>&1 || true
  n1=$(find "$corpus" -type f | wc -l)
  after=$(figures "$corpus")
  printf '%-28s entries %4d -> %4d   %s -> %s   (%s new inputs found)\n' "$name" "$n0" "$n1" \
    "${before:-?}" "${after:-?}" "$(find "$dir/new" -type f | wc -l)" >"$dir/summary"
  cat "$dir/summary"
}
export -f grow_one
export out seconds
xargs -P "$workers" -L 1 bash -c 'grow_one "$@"' _ <"$out/targets"

echo
cat "$out"/*/summary
crashes=$(find "$out" -path '*/artifacts/*' -type f)
if [ -n "$crashes" ]; then
  echo "crash inputs (fix the fault, then keep each input in the target's corpus):"
  echo "$crashes"
  exit 1
fi
