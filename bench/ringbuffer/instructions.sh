#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Instructions per unit (callgrind, user space) handed from writer to
# reader on one thread: the ring buffer (reserve, fill, publish, take,
# read, release) and boost::lockfree::spsc_queue (fill, push, consume in
# place), for 64-byte and 1 KiB units in a queue of 64.
# Usage: bench/ringbuffer/instructions.sh BUILD-DIR [UNITS]
set -euo pipefail
bin=${1:?build dir}/bench/ringbuffer/bench_ringbuffer
n=${2:-20000}
# shellcheck source=bench/callgrind.sh
. "$(dirname "$0")/../callgrind.sh"
count() { # who unit
  callgrind_per "$n" "$bin" --count "$1" "$2" "$n"
}
printf '%-6s %10s %10s %8s\n' unit ring spsc ratio
for unit in 64 1024; do
  r=$(count ring "$unit")
  s=$(count spsc "$unit")
  printf '%-6s %10s %10s %8.2f\n' "$unit" "$r" "$s" "$(echo "$r / $s" | bc -l)"
done
