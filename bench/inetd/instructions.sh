#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Instructions per event (callgrind, user space only) for the dispatch
# cycle of libsysutil, libev (plain, and with an ev_async watcher: woken
# by other threads as ours can be) and libevent on their select backends.
# Usage: bench/inetd/instructions.sh BUILD-DIR
set -euo pipefail
bin=${1:?build dir}/bench/inetd/bench_inetd
# shellcheck source=bench/callgrind.sh
. "$(dirname "$0")/../callgrind.sh"
count() { # lib mode n events
  callgrind_per "$4" "$bin" --count "$1" "$2" "$3" "$4"
}
printf '%-8s %6s %10s %10s %10s %10s %8s %8s %8s\n' mode n sysutil libev ev+async libevent vs_ev vs_ev+a vs_event
for row in "socket 1 2000" "socket 10 2000" "socket 100 1000" "socket 400 500" "socket 1000 200" \
            "timer 1 200" "timer 100 2000" "timer 1000 20000"; do
  set -- $row
  s=$(count sysutil "$1" "$2" "$3")
  e=$(count libev "$1" "$2" "$3")
  a=$(count libevwake "$1" "$2" "$3")
  v=$(count libevent "$1" "$2" "$3")
  printf '%-8s %6s %10s %10s %10s %10s %8.2f %8.2f %8.2f\n' "$1" "$2" "$s" "$e" "$a" "$v" \
    "$(echo "$s / $e" | bc -l)" "$(echo "$s / $a" | bc -l)" "$(echo "$s / $v" | bc -l)"
done
