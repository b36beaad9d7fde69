#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Instructions per unit (callgrind, user space) handed from writer to
# reader on one thread: the ring buffer (reserve, fill, publish, take,
# read, release), the same with the ring buffer's code from before the
# writer kept an index of its units (scan), and boost::lockfree::spsc_queue
# (fill, push, consume in place), for 64-byte and 1 KiB units in a queue
# of 64. The ratios are the others' counts divided by the ring buffer's.
# Usage: bench/ringbuffer/instructions.sh BUILD-DIR [UNITS]
set -euo pipefail
bin=${1:?build dir}/bench/ringbuffer/bench_ringbuffer
n=${2:-20000}
# shellcheck source=bench/callgrind.sh
. "$(dirname "$0")/../callgrind.sh"
count() { # who unit
  callgrind_per "$n" "$bin" --count "$1" "$2" "$n"
}
printf '%-6s %10s %10s %10s %8s %8s\n' unit ring scan spsc scan/ring spsc/ring
for unit in 64 1024; do
  r=$(count ring "$unit")
  c=$(count scan "$unit")
  s=$(count spsc "$unit")
  printf '%-6s %10s %10s %10s %8.2f %8.2f\n' "$unit" "$r" "$c" "$s" \
    "$(echo "$c / $r" | bc -l)" "$(echo "$s / $r" | bc -l)"
done
