#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Times of the event loop and the resolver against their peers:
# bench_inetd (libsysutil, libev plain and with an ev_async watcher,
# libevent, all on their select backends; CPU time of the loop's thread per
# event) and bench_dns (the resolver and c-ares at one loopback dnsmasq;
# wall time). In every round each group of cases that are compared runs
# once, in one program run, in shuffled order, so that the cases of a ratio
# meet the same moment of a shared machine; a ratio is taken per round and
# the median of the rounds is printed with the spread of the rounds. The
# clients are pinned to one CPU and dnsmasq to another. Needs root and
# dnsmasq: run it inside a network namespace of its own:
#   unshare -n bash -c 'ip link set lo up && bench/compare.sh build-bench'
# Usage: bench/compare.sh BUILD-DIR [ROUNDS]   (CPU=n, DNSMASQ_CPU=m)
set -euo pipefail
build=${1:?build dir}
rounds=${2:-11}
cpus=$(nproc)
cpu=${CPU:-$((cpus - 1))}
dnsmasq_cpu=${DNSMASQ_CPU:-$((cpus > 1 ? cpus - 2 : 0))}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() { # out program [args...]: one run, its results as JSON in out
  local out=$1 prog=$2
  shift 2
  taskset -c "$cpu" "$prog" --benchmark_enable_random_interleaving=true \
    --benchmark_out_format=json --benchmark_out="$out" "$@" >"$out.log" 2>&1 ||
    { cat "$out.log"; exit 1; }
}
for r in $(seq "$rounds"); do
  for n in 1 10 100 400 1000; do
    run "$tmp/inetd.$r.$n.json" "$build/bench/inetd/bench_inetd" --benchmark_filter="socket/$n/"
  done
  BENCH_DNSMASQ_CPU=$dnsmasq_cpu run "$tmp/dns.$r.json" "$build/bench/dns/bench_dns" \
    --benchmark_min_time=0.2
done

python3 - "$tmp" "$rounds" "$cpu" "$dnsmasq_cpu" <<'PY'
import glob, json, statistics, sys

tmp, rounds, cpu, dcpu = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def values(path):
    out = {}
    for b in json.load(open(path))['benchmarks']:
        name = b['run_name'].split('/iterations')[0].replace('/real_time', '')
        if 'per_lookup' in b:  # a chain: seconds per lookup in it
            out[name] = b['per_lookup'] * 1e6
        elif 'items_per_second' in b:  # the loops: per event
            out[name] = 1e6 / b['items_per_second']
        else:
            out[name] = b['real_time'] * {'ns': 1e-3, 'us': 1, 'ms': 1e3}[b['time_unit']]
    return out

per_round = []
for r in range(1, rounds + 1):
    v = {}
    for f in glob.glob(f'{tmp}/inetd.{r}.*.json') + [f'{tmp}/dns.{r}.json']:
        v.update(values(f))
    per_round.append(v)

def show(ours, peer, label, times_as_fast=False):
    pairs = [(v[ours], v[peer]) for v in per_round if ours in v and peer in v]
    if not pairs:
        return
    ratios = sorted(a / b for a, b in pairs)
    med = statistics.median(ratios)
    lo, hi = ratios[len(ratios) // 4], ratios[(3 * len(ratios)) // 4]
    ma = statistics.median(a for a, _ in pairs)
    mb = statistics.median(b for _, b in pairs)
    if times_as_fast:
        print(f'{label:<40} {ma:10.3f} {mb:10.2f}  {1 / med:.0f} times as fast ({1 / hi:.0f}-{1 / lo:.0f})')
        return
    print(f'{label:<40} {ma:10.2f} {mb:10.2f}  {med:5.2f}  {lo:5.2f}-{hi:.2f}')

print(f'{rounds} rounds; clients on CPU {cpu}, dnsmasq on CPU {dcpu}')
print(f'{"case":<40} {"ours us":>10} {"peer us":>10}  ratio  quartiles of the round ratios')
for n in (1, 10, 100, 400, 1000):
    show(f'BM_sysutil_socket/{n}', f'BM_libev_socket/{n}', f'loop, {n} sockets, per event, vs libev')
    show(f'BM_sysutil_socket/{n}', f'BM_libevwake_socket/{n}', f'loop, {n} sockets, vs libev+ev_async')
    show(f'BM_sysutil_socket/{n}', f'BM_libevent_socket/{n}', f'loop, {n} sockets, vs libevent')
show('BM_Uncached_sysutil', 'BM_Uncached_cares', 'uncached, from another thread')
show('BM_UncachedChain_sysutil', 'BM_UncachedChain_cares', 'uncached, on the loop thread')
show('BM_Batch200_sysutil', 'BM_Batch200_cares', '200 together, from another thread')
show('BM_Batch200Loop_sysutil', 'BM_Batch200_cares', '200 together, on the loop thread')
show('BM_Uncached_raw', 'BM_Uncached_cares', 'uncached, bare socket per query')
show('BM_Batch200_raw', 'BM_Batch200_cares', '200 together, bare socket per query')
show('BM_CachedStart_sysutil', 'BM_CachedStart_cares', 'cached start vs a c-ares query', True)
PY
