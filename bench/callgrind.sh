# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Sourced by the instruction scripts of bench/ (bash): the user-space
# instructions of a benchmark program's measured window under callgrind.
#
# callgrind_per N PROGRAM ARGS...: runs PROGRAM ARGS under callgrind,
# instrumented only where the program turns it on, and prints the
# instructions of the dump it takes as "measured" (CALLGRIND_DUMP_STATS_AT
# at the end of its window) divided by N, the operations in that window.
# The program's output is dropped; valgrind's messages are shown when the
# run fails or took no such dump.
callgrind_per() {
  local n=$1 dir ir
  shift
  dir=$(mktemp -d) || return 1
  if ! valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$dir/cg" "$@" \
      >/dev/null 2>"$dir/log"; then
    cat "$dir/log" >&2
    rm -rf "$dir"
    return 1
  fi
  ir=$(grep -l '^desc: Trigger: Client Request: measured' "$dir"/cg* | head -1 |
       xargs grep -E '^totals:' | head -1 | awk '{print $2}')
  if [ -z "$ir" ]; then
    cat "$dir/log" >&2
    echo "callgrind_per: $1 took no dump named measured" >&2
    rm -rf "$dir"
    return 1
  fi
  rm -rf "$dir"
  echo $((ir / n))
}
