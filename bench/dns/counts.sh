#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Instructions (callgrind, user space of the whole process) and system
# calls (strace, every thread of the process, dnsmasq left out) per lookup
# for the resolver and c-ares at the same loopback dnsmasq: one at a time
# and 200 together, the resolver's lookups started from another thread and
# from the loop thread; and the context switches per lookup of the
# process's threads in a run pinned as bench/compare.sh pins it (clients
# on one CPU, dnsmasq on another), without a tracer that would change the
# scheduling. Needs root, dnsmasq, valgrind and strace; run it inside a
# network namespace of its own (unshare -n, lo up).
# Usage: bench/dns/counts.sh BUILD-DIR [uncached-lookups [batch-lookups]]
#        (CPU=n, DNSMASQ_CPU=m as for bench/compare.sh)
set -euo pipefail
bin=${1:?build dir}/bench/dns/bench_dns
n_one=${2:-400}
n_batch=${3:-2000}
cpus=$(nproc)
cpu=${CPU:-$((cpus - 1))}
dnsmasq_cpu=${DNSMASQ_CPU:-$((cpus > 1 ? cpus - 2 : 0))}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=bench/callgrind.sh
. "$(dirname "$0")/../callgrind.sh"
instructions() { # who case n
  callgrind_per "$3" "$bin" --count "$1" "$2" "$3"
}

# Every thread's calls between the two getppid() marks of the main
# thread, by name; dnsmasq (a child with a file of its own) is left out.
syscalls() { # who case n
  local dir="$tmp/st.$1.$2"
  mkdir -p "$dir"
  strace -f -ff -ttt -qq -o "$dir/t" "$bin" --count "$1" "$2" "$3" >/dev/null 2>"$tmp/st.log" ||
    { cat "$tmp/st.log" >&2; return 1; }
  python3 - "$dir" "$3" <<'PY'
import glob, re, sys
d, n = sys.argv[1], int(sys.argv[2])
files = {f: open(f, errors='replace').read().splitlines() for f in glob.glob(d + '/t.*')}
own = {f: l for f, l in files.items() if not any('execve(' in x and 'dnsmasq' in x for x in l)}
marks = sorted(float(x.split()[0]) for l in own.values() for x in l if ' getppid(' in x)
if len(marks) < 2:
    sys.exit('no window marks')
lo, hi = marks[-2], marks[-1]
counts = {}
for l in own.values():
    for x in l:
        m = re.match(r'(\d+\.\d+) (?:<\.\.\. )?(\w+)', x)
        if not m or 'resumed>' in x or not lo < float(m.group(1)) < hi:
            continue
        counts[m.group(2)] = counts.get(m.group(2), 0) + 1
total = sum(counts.values())
detail = ' '.join(f'{k}={v / n:.2f}' for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))
print(f'{total / n:.2f}  {detail}')
PY
}

# Voluntary and involuntary switches per lookup, pinned.
switches() { # who case n
  BENCH_DNSMASQ_CPU=$dnsmasq_cpu taskset -c "$cpu" "$bin" --count "$1" "$2" "$3" 2>"$tmp/cs.log" |
    sed -n 's/^context switches per lookup: \([0-9.]*\) voluntary, \([0-9.]*\) involuntary$/\1+\2/p' |
    grep . || { cat "$tmp/cs.log" >&2; return 1; }
}

rows=("sysutil-thread uncached $n_one" "sysutil-loop uncached $n_one" "cares uncached $n_one"
      "sysutil-thread batch $n_batch" "sysutil-loop batch $n_batch" "cares batch $n_batch")
printf '%-15s %-9s %10s  %s\n' who case instr/lookup 'syscalls/lookup (by name)'
for row in "${rows[@]}"; do
  set -- $row
  printf '%-15s %-9s %10s  %s\n' "$1" "$2" "$(instructions "$1" "$2" "$3")" "$(syscalls "$1" "$2" "$3")"
done
echo
printf '%-15s %-9s  %s\n' who case "context switches/lookup, pinned (voluntary+involuntary)"
for row in "${rows[@]}"; do
  set -- $row
  printf '%-15s %-9s  %s\n' "$1" "$2" "$(switches "$1" "$2" "$3")"
done
