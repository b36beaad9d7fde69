#!/bin/bash
# Times of the event loop and the resolver against their peers, as ratios
# of medians: bench_inetd (libsysutil, libev, libevent on their select
# backends; CPU time of the loop's thread per event) and bench_dns (the
# resolver and c-ares at one loopback dnsmasq; wall time). Every benchmark
# runs ROUNDS times, the rounds of all of them shuffled together, with the
# clients pinned to one CPU and dnsmasq to another, so that ours and the
# peers meet the same conditions. Needs root and dnsmasq: run it inside a
# network namespace of its own.
#   unshare -n bash -c 'ip link set lo up && bench/compare.sh build-bench'
# Usage: bench/compare.sh BUILD-DIR [ROUNDS]   (CPU=n, DNSMASQ_CPU=m)
set -euo pipefail
build=${1:?build dir}
rounds=${2:-9}
cpus=$(nproc)
cpu=${CPU:-$((cpus - 1))}
dnsmasq_cpu=${DNSMASQ_CPU:-$((cpus > 1 ? cpus - 2 : 0))}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() { # program json-out [args...]
  local prog=$1 out=$2
  shift 2
  taskset -c "$cpu" "$prog" --benchmark_repetitions="$rounds" \
    --benchmark_enable_random_interleaving=true --benchmark_out_format=json \
    --benchmark_out="$out" "$@" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
}
run "$build/bench/inetd/bench_inetd" "$tmp/inetd.json" --benchmark_filter='socket'
BENCH_DNSMASQ_CPU=$dnsmasq_cpu run "$build/bench/dns/bench_dns" "$tmp/dns.json"

python3 - "$tmp/inetd.json" "$tmp/dns.json" "$rounds" "$cpu" "$dnsmasq_cpu" <<'PY'
import json, statistics, sys
from collections import defaultdict

def runs(path):
    by = defaultdict(list)
    for b in json.load(open(path))['benchmarks']:
        if b.get('run_type') != 'iteration':
            continue
        name = b['run_name'].split('/iterations')[0].replace('/real_time', '')
        if 'per_lookup' in b:  # a chain: seconds per lookup in it
            by[name].append(b['per_lookup'] * 1e6)
        elif 'items_per_second' in b:  # the loops: per event
            by[name].append(1e6 / b['items_per_second'])
        else:
            by[name].append(b['real_time'] * {'ns': 1e-3, 'us': 1, 'ms': 1e3}[b['time_unit']])
    return by

def show(by, ours, peer, label):
    a, b = by.get(ours), by.get(peer)
    if not a or not b:
        return
    ma, mb = statistics.median(a), statistics.median(b)
    spread = lambda v: (max(v) - min(v)) / statistics.median(v) * 100
    print(f'{label:<34} {ma:11.2f} {mb:11.2f} {ma / mb:6.2f}   +-{spread(a) / 2:3.0f}% +-{spread(b) / 2:3.0f}%')

inetd, dns, rounds, cpu, dcpu = runs(sys.argv[1]), runs(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
print(f'medians of {rounds} shuffled rounds; clients on CPU {cpu}, dnsmasq on CPU {dcpu}')
print(f'{"case":<34} {"ours us":>11} {"peer us":>11} {"ratio":>6}   spread (half range of the rounds)')
for n in (1, 10, 100, 400, 1000):
    show(inetd, f'BM_sysutil_socket/{n}', f'BM_libev_socket/{n}', f'loop, {n} sockets, per event vs libev')
    show(inetd, f'BM_sysutil_socket/{n}', f'BM_libevwake_socket/{n}', f'loop, {n} sockets, vs libev+ev_async')
    show(inetd, f'BM_sysutil_socket/{n}', f'BM_libevent_socket/{n}', f'loop, {n} sockets, vs libevent')
show(dns, 'BM_Uncached_sysutil', 'BM_Uncached_cares', 'uncached, other thread')
show(dns, 'BM_UncachedChain_sysutil', 'BM_UncachedChain_cares', 'uncached, loop thread (per lookup)')
show(dns, 'BM_Batch200_sysutil', 'BM_Batch200_cares', '200 together, other thread')
show(dns, 'BM_Batch200Loop_sysutil', 'BM_Batch200_cares', '200 together, loop thread')
show(dns, 'BM_Uncached_raw', 'BM_Uncached_cares', 'uncached, bare socket per query')
show(dns, 'BM_Batch200_raw', 'BM_Batch200_cares', '200 together, bare socket per query')
a, b = dns.get('BM_CachedStart_sysutil'), dns.get('BM_CachedStart_cares')
if a and b:
    ma, mb = statistics.median(a), statistics.median(b)
    print(f'cached start {ma:.3f} us, a c-ares query {mb:.2f} us: {mb / ma:.0f} times as fast')
PY
