#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""The benchmark report: every benchmark program run once, ours and its
peers interleaved in that run, and a Markdown page with a table of ratios
and one chart (PNG, drawn by gnuplot) per subsystem.

  report.py run BUILD DIR [--brief] [--guest-bench FILE]...
                                      run every bench_* of BUILD/bench (and the instruction
                                      counts under callgrind), write DIR; with the kquib bus
                                      measured in qemu guests (bench/kquib/guest_report.py)
  report.py render DIR                write the page and charts from DIR/json
  report.py check DIR                 the page and every chart exist, every ratio is a number

A ratio says how many times as fast ours is as the peer: the peer's time
per operation divided by ours. Above 1.0 ours is faster.

PAIRS below names, for each program, which of our benchmarks meets which
peer on the same work. A pair that matches no benchmark of a program that
ran is an error (the table went stale); a benchmark that no pair names is
listed on the page as measured without a peer.
"""
import json
import math
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'kquib'))
import guest_report  # noqa: E402

# How one operation's time is read from a Google Benchmark JSON entry:
#   time      real (or manual) time per iteration
#   per_item  1 / items_per_second (for the loop: CPU time of its thread per event)
#   <counter> a counter that already holds seconds per operation
TIME, PER_ITEM = 'time', 'per_item'


class Pair:
    """Ours against one peer. `ours` is a regular expression over a
    benchmark's name (without the /real_time, /iterations:N suffixes); the
    peer's name is `peer` with \\1... filled in from it, and `work` is the
    description with {1}... filled in the same way; `args` may map a group's
    number to a function that words its value. `peer_metric` reads the
    peer's figure another way than ours, for a benchmark that measures both
    in one entry (the ring buffer's rounds)."""

    def __init__(self, subsystem, program, ours, peer, peer_name, work, metric=TIME, args=None,
                 peer_metric=None):
        self.subsystem, self.program = subsystem, program
        self.ours, self.peer = re.compile(ours + '$'), peer
        self.peer_name, self.work, self.metric = peer_name, work, metric
        self.peer_metric = peer_metric or metric  # a benchmark may hold both figures
        self.args = args or {}

    def describe(self, m):
        groups = {str(i): self.args.get(i, str)(g) for i, g in enumerate(m.groups(), 1)}
        return re.sub(r'\{(\d+)\}', lambda x: groups[x.group(1)], self.work)


LOOP = 'Event loop'
DNS = 'DNS resolver'
RING = 'Ring buffer'
TEXT = 'Text conversion'
SHELL = 'Shell runner'
DATA = 'Data utilities'
BUS = 'kquib bus frames'

LIMIT = {1: {'0': 'RLIMIT_NOFILE 1024', '1': 'RLIMIT_NOFILE at the hard limit'}.get}


def count(word):
    return lambda n: f'{n} {word}' + ('' if n == '1' else 's')


READERS = {2: count('reader')}
# The ring buffer's own code from before its writer kept an index of its
# units, built into bench_ringbuffer under other names.
SCANNING = 'the ring buffer before the writer\'s index of units (commit ab86891)'
SOCKETS = {1: count('descriptor')}
TIMERS = {1: count('periodic 1 ms timer')}

PAIRS = [
    Pair(LOOP, 'bench_inetd', r'BM_sysutil_socket/(\d+)', r'BM_libev_socket/\1',
         'libev, select backend', 'dispatch cycle, {1}, one active (CPU per event)', PER_ITEM, args=SOCKETS),
    Pair(LOOP, 'bench_inetd', r'BM_sysutil_socket/(\d+)', r'BM_libevwake_socket/\1',
         'libev with a cross-thread wake-up (ev_async), select backend',
         'dispatch cycle, {1}, one active (CPU per event)', PER_ITEM, args=SOCKETS),
    Pair(LOOP, 'bench_inetd', r'BM_sysutil_socket/(\d+)', r'BM_libevent_socket/\1',
         'libevent, select backend', 'dispatch cycle, {1}, one active (CPU per event)', PER_ITEM, args=SOCKETS),
    Pair(LOOP, 'bench_inetd', r'BM_sysutil_timer/(\d+)', r'BM_libev_timer/\1',
         'libev, select backend', '{1} (CPU per timer served)', PER_ITEM, args=TIMERS),
    Pair(LOOP, 'bench_inetd', r'BM_sysutil_timer/(\d+)', r'BM_libevent_timer/\1',
         'libevent, select backend', '{1} (CPU per timer served)', PER_ITEM, args=TIMERS),

    Pair(DNS, 'bench_dns', r'BM_Uncached_sysutil', 'BM_Uncached_cares',
         'c-ares', 'uncached name from another thread, start to address (waiting on a condition variable)'),
    Pair(DNS, 'bench_dns', r'BM_UncachedSpin_sysutil', 'BM_Uncached_cares',
         'c-ares', 'uncached name from another thread, start to address (spinning)'),
    Pair(DNS, 'bench_dns', r'BM_UncachedChain_sysutil', 'BM_UncachedChain_cares',
         'c-ares', 'uncached names one after another on the loop thread (per lookup)', 'per_lookup'),
    Pair(DNS, 'bench_dns', r'BM_Batch200_sysutil', 'BM_Batch200_cares',
         'c-ares', '200 uncached names started together from another thread, until all have an address'),
    Pair(DNS, 'bench_dns', r'BM_Batch200Loop_sysutil', 'BM_Batch200_cares',
         'c-ares', '200 uncached names started together on the loop thread, until all have an address'),
    Pair(DNS, 'bench_dns', r'BM_CachedStart_sysutil', 'BM_CachedStart_cares',
         'c-ares (no cache: a query)', 'cached name, start to address'),

    Pair(RING, 'bench_ringbuffer', r'BM_ring_rounds/unit:(\d+)/readers:(\d+)',
         r'BM_ring_rounds/unit:\1/readers:\2', SCANNING,
         '{1}-byte units, one writer, {2}, interleaved rounds (median)', 'current_s', args=READERS,
         peer_metric='scan_s'),
    Pair(RING, 'bench_ringbuffer', r'BM_ring_rounds/unit:(\d+)/readers:1', r'BM_ring_rounds/unit:\1/readers:1',
         'boost::lockfree::spsc_queue, consumed in place (one copy)',
         '{1}-byte units, one writer, 1 reader, interleaved rounds (median)', 'current_s',
         peer_metric='spsc_s'),
    Pair(RING, 'bench_ringbuffer', r'BM_ringbuffer/unit:(\d+)/readers:(\d+)', r'BM_mutex_copy/unit:\1/readers:\2',
         'mutex queue, one copy per unit', '{1}-byte units, one writer, {2}', PER_ITEM, args=READERS),
    Pair(RING, 'bench_ringbuffer', r'BM_ringbuffer/unit:(\d+)/readers:1', r'BM_spsc_pop/unit:\1',
         'boost::lockfree::spsc_queue, popped (two copies)', '{1}-byte units, one writer, 1 reader', PER_ITEM),
    Pair(RING, 'bench_ringbuffer', r'BM_ringbuffer/unit:(\d+)/readers:1', r'BM_spsc_inplace/unit:\1',
         'boost::lockfree::spsc_queue, consumed in place (one copy)', '{1}-byte units, one writer, 1 reader',
         PER_ITEM),

    Pair(TEXT, 'bench_charset', r'utf8_to_ucs2_sysutil', 'utf8_to_ucs2_iconv',
         'glibc iconv', 'UTF-8 to UCS-2, 4 KiB of mixed text'),
    Pair(TEXT, 'bench_charset', r'ucs2_to_utf8_sysutil', 'ucs2_to_utf8_iconv',
         'glibc iconv', 'UCS-2 to UTF-8, 4 KiB of mixed text'),
    Pair(TEXT, 'bench_charset', r'gb2312_to_ucs2_sysutil', 'gb2312_to_ucs2_iconv',
         'glibc iconv', 'GB2312 to UCS-2, 4 KiB of mixed text'),
    Pair(TEXT, 'bench_charset', r'ucs2_to_gb2312_sysutil', 'ucs2_to_gb2312_iconv',
         'glibc iconv', 'UCS-2 to GB2312, 4 KiB of mixed text'),

    Pair(SHELL, 'bench_sys_system', r'orvo_system/hard_limit:(\d)', r'libc_system/hard_limit:\1',
         'glibc system()', 'run "true" through /bin/sh, {1}', args=LIMIT),
    Pair(SHELL, 'bench_sys_system', r'orvo_system_fd_dir/hard_limit:(\d)', r'libc_system/hard_limit:\1',
         'glibc system()', 'run "true", descriptors closed from /proc/self/fd (no close_range), {1}',
         args=LIMIT),
    Pair(SHELL, 'bench_sys_system', r'orvo_system_loop/hard_limit:(\d)', r'libc_system/hard_limit:\1',
         'glibc system()', 'run "true", descriptors closed one by one (no close_range, no /proc), {1}',
         args=LIMIT),

    Pair(DATA, 'bench_util', r'BM_crc16/(\d+)', r'BM_boost_crc_16/\1',
         'boost::crc_16_type', 'crc16 over {1} bytes'),
    Pair(DATA, 'bench_util', r'BM_checksum/(\d+)', r'BM_plain_checksum/\1',
         'a plain 32-bit summing loop', 'checksum over {1} bytes'),

    Pair(BUS, 'bench_kquib_bus_frame', r'BM_bus_crc32/(\d+)', r'BM_boost_crc_optimal/\1',
         'Boost crc_optimal (CRC-32/BZIP2)', 'frame CRC over {1} bytes'),
    Pair(BUS, 'bench_kquib_library', r'BM_library_sendto_dispatch/(\d+)',
         r'BM_core_sendto_receive/\1', 'the bare bus core (bus_sendto, bus_receive)',
         'libkquib: a {1}-byte message sent to an endpoint and dispatched'),
]

SUBSYSTEMS = [LOOP, DNS, RING, TEXT, SHELL, DATA, BUS]

# Instructions per operation under callgrind, which do not move with the
# machine's load: (subsystem, program, work, peer name, our --count
# arguments, the peer's, operations counted). The program measures the
# window between its callgrind requests "measured".
INSTRUCTIONS = [
    (RING, 'bench_ringbuffer', '64-byte units, writer and reader on one thread (per unit)',
     'boost::lockfree::spsc_queue, consumed in place', ['ring', '64'], ['spsc', '64'], 20000),
    (RING, 'bench_ringbuffer', '1 KiB units, writer and reader on one thread (per unit)',
     'boost::lockfree::spsc_queue, consumed in place', ['ring', '1024'], ['spsc', '1024'], 20000),
    (RING, 'bench_ringbuffer', '64-byte units, writer and reader on one thread (per unit)',
     SCANNING, ['ring', '64'], ['scan', '64'], 20000),
    (RING, 'bench_ringbuffer', '1 KiB units, writer and reader on one thread (per unit)',
     SCANNING, ['ring', '1024'], ['scan', '1024'], 20000),
]
INSTRUCTIONS_FILE = 'instructions.counts'  # JSON; not .json, which would be a program's output


def count_instructions(build, json_dir, brief):
    """Runs the INSTRUCTIONS cases under callgrind into json_dir; nothing
    without valgrind."""
    if not shutil.which('valgrind'):
        print('report: no valgrind, no instruction counts', file=sys.stderr)
        return
    found = {}
    for d, _, files in os.walk(os.path.join(build, 'bench')):
        for f in files:
            found.setdefault(f, os.path.join(d, f))
    results = []
    for sub, program, work, peer_name, ours, peer, n in INSTRUCTIONS:
        n = n // 10 if brief else n
        figures = []
        for args in (ours, peer):
            out = os.path.join(json_dir, 'callgrind.out')
            figure = None
            if program in found:
                subprocess.run(['valgrind', '--tool=callgrind', '--instr-atstart=no',
                                f'--callgrind-out-file={out}', found[program], '--count', *args, str(n)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
                for dump in sorted(f for f in os.listdir(json_dir) if f.startswith('callgrind.out')):
                    path = os.path.join(json_dir, dump)
                    with open(path) as f:
                        text = f.read()
                    os.unlink(path)
                    total = re.search(r'^totals: (\d+)', text, re.M)
                    if 'Trigger: Client Request: measured' in text and total:
                        figure = int(total.group(1)) / n
            figures.append(figure)
        results.append({'subsystem': sub, 'work': work, 'peer': peer_name,
                        'ours': figures[0], 'peers': figures[1]})
    with open(os.path.join(json_dir, INSTRUCTIONS_FILE), 'w') as f:
        json.dump(results, f)


def instruction_lines(json_dir):
    """The page's table of instruction counts, if they were taken."""
    try:
        with open(os.path.join(json_dir, INSTRUCTIONS_FILE)) as f:
            results = json.load(f)
    except OSError:
        return []
    lines = ['## Instructions per operation (callgrind)', '',
             'User-space instructions counted by callgrind, which do not move with the machine\'s load. '
             'Ratio: the peer\'s count divided by ours; above 1.0 ours takes fewer.', '',
             '| Subsystem | Work | Peer | Ours | Peer\'s | Ratio |', '|---|---|---|---:|---:|---:|']
    for r in results:
        ours, peers = r['ours'], r['peers']
        ratio = f'{peers / ours:.2f}' if ours and peers else 'n/a (not counted)'
        num = lambda v: f'{v:.0f}' if v else 'n/a'
        lines.append(f'| {r["subsystem"]} | {r["work"]} | {r["peer"]} | {num(ours)} | {num(peers)} | {ratio} |')
    return lines + ['']
def rounds_lines(json_dir):
    """The ring buffer's interleaved rounds with their quartiles, if they ran:
    per round the time per unit of the current code, of its code before the
    writer's index (scan) and of spsc_queue; the ratios are the medians over
    the iterations of the other's time divided by the current one's in the
    same iteration."""
    loaded = load(json_dir, 'bench_ringbuffer')
    if loaded is None:
        return []
    rows = []
    for name in sorted(loaded[0], key=natural):
        b = loaded[0][name]
        m = re.match(r'BM_ring_rounds/unit:(\d+)/readers:(\d+)$', name)
        if not m or b.get('error_occurred'):
            continue

        def spread(who):
            if f'{who}_s' not in b:
                return 'n/a'
            return (f'{fmt_time(b[who + "_s"])} ({fmt_time(b[who + "_q1_s"])} to '
                    f'{fmt_time(b[who + "_q3_s"])})')
        ratio = lambda who: f'{b[who + "_ratio"]:.2f}' if f'{who}_ratio' in b else 'n/a'
        rows.append(f'| {m.group(1)} B, {count("reader")(m.group(2))} | {spread("current")} | '
                    f'{spread("scan")} | {spread("spsc")} | {ratio("scan")} | {ratio("spsc")} | '
                    f'{b.get("rounds", 0):.0f} |')
    if not rows:
        return []
    return ['## Ring buffer: interleaved rounds', '',
            'One writer and its readers on the same threads for every variant of an iteration, '
            'the variants\' order turning from one iteration to the next: the time per unit, median '
            'with the quartiles, of the current code, of its code before the writer\'s index of units '
            '(scan, commit ab86891) and of boost::lockfree::spsc_queue consumed in place (one reader). '
            'Ratios: the other\'s time divided by the current code\'s in the same iteration, median '
            'over the iterations; above 1.0 the current code is faster.', '',
            '| Units, readers | Current | Scan | spsc_queue | Scan / current | spsc / current | Rounds |',
            '|---|---:|---:|---:|---:|---:|---:|'] + rows + ['']


FULL_ARGS = ['--benchmark_repetitions=3', '--benchmark_enable_random_interleaving=true']
BRIEF_ARGS = ['--benchmark_min_time=0.01']
PAGE = 'README.md'
LABEL_WIDTH = 60  # characters of a chart's row label per line


def slug(name):
    return re.sub(r'[^a-z0-9]+', '-', name.lower()).strip('-')


def short_name(b):
    """A benchmark's name without the suffixes that Google Benchmark adds."""
    name = b.get('run_name', b['name'])
    return re.sub(r'/(iterations:\d+|real_time|manual_time|min_time:[0-9.]+|repeats:\d+|threads:\d+)', '', name)


def seconds(b, metric):
    if b.get('error_occurred'):
        return None
    if metric == TIME:
        scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b['time_unit']]
        return b['real_time'] * scale
    if metric == PER_ITEM:
        rate = b.get('items_per_second')
        return 1.0 / rate if rate else None
    return b.get(metric)


def load(json_dir, program):
    """{short name: [entries]} of one program's JSON; the median aggregate
    stands for its repetitions where there were several."""
    path = os.path.join(json_dir, program + '.json')
    if not os.path.exists(path):
        return None
    with open(path) as f:
        data = json.load(f)
    runs, medians = {}, {}
    for b in data.get('benchmarks', []):
        name = short_name(b)
        if b.get('run_type') == 'aggregate':
            if b.get('aggregate_name') == 'median':
                medians[name] = b
        else:
            runs.setdefault(name, []).append(b)
    # Errors are reported per run (no aggregate is made for them).
    result = {}
    for name, entries in runs.items():
        bad = [e for e in entries if e.get('error_occurred')]
        result[name] = bad[0] if bad else medians.get(name, entries[0])
    return result, data.get('context', {})


def fmt_time(s):
    if s is None:
        return 'n/a'
    for unit, scale in (('s', 1.0), ('ms', 1e-3), ('µs', 1e-6)):
        if s >= scale:
            return f'{s / scale:.3g} {unit}'
    return f'{s / 1e-9:.3g} ns'


def compare(json_dir):
    """Rows of (subsystem, work, peer name, ours s, peer s, ratio or None,
    problem), the benchmarks no pair names, the programs' contexts and
    the problems that make the report incomplete."""
    programs = sorted({p.program for p in PAIRS})
    present = sorted(f[:-5] for f in os.listdir(json_dir) if f.endswith('.json'))
    rows, alone, contexts, problems = [], [], {}, []
    # Rows of one benchmark of ours stand together, whatever its peers.
    for program in sorted(set(programs) | set(present)):
        loaded = load(json_dir, program)
        if loaded is None:
            problems.append(f'{program}: did not run (not built?)')
            for p in PAIRS:
                if p.program == program:
                    rows.append((p.subsystem, p.ours.pattern[:-1], p.peer_name, None, None, None, 'not run',
                                 (PAIRS.index(p), [], PAIRS.index(p))))
            continue
        benches, contexts[program] = loaded
        used = set()
        for p in (p for p in PAIRS if p.program == program):
            matched = False
            for name in sorted(benches, key=natural):
                m = p.ours.match(name)
                if not m:
                    continue
                matched = True
                peer = m.expand(p.peer)
                ours_b, peer_b = benches[name], benches.get(peer)
                used.update({name, peer})
                ours_s = seconds(ours_b, p.metric)
                peer_s = seconds(peer_b, p.peer_metric) if peer_b else None
                problem = None
                if peer_b is None:
                    problem = f'no benchmark {peer}'
                elif ours_b.get('error_occurred') or peer_b.get('error_occurred'):
                    problem = (ours_b if ours_b.get('error_occurred') else peer_b).get('error_message', 'error')
                elif not ours_s or not peer_s:
                    problem = f'no {p.metric} figure'
                ratio = peer_s / ours_s if not problem else None
                if problem:
                    problems.append(f'{program}: {name} against {peer}: {problem}')
                order = (min(i for i, q in enumerate(PAIRS) if q.program == program and q.ours.match(name)),
                         natural(name), PAIRS.index(p))
                rows.append((p.subsystem, p.describe(m), p.peer_name, ours_s, peer_s, ratio, problem, order))
            if not matched:
                problems.append(f'{program}: no benchmark matches {p.ours.pattern[:-1]}')
        for name in sorted(set(benches) - used, key=natural):
            alone.append((program, name, benches[name]))
    guest_rows, guest_problems = guest_report.rows(json_dir, BUS)
    rows += guest_rows
    problems += guest_problems
    rows.sort(key=lambda r: r[7])
    return rows, alone, contexts, problems


def natural(s):
    return [int(t) if t.isdigit() else t for t in re.split(r'(\d+)', s)]


def machine():
    cpus = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    model = ''
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    model = line.split(':', 1)[1].strip()
                    break
    except OSError:
        pass
    return cpus, usable, model or platform.processor() or platform.machine()


def chart(path, title, rows):
    """Horizontal ratio bars on a logarithmic axis, each drawn from 1.0 to
    its ratio, in the order of the table, with 1.0 marked."""
    data = path[:-4] + '.dat'
    good = [r for r in rows if r[5] is not None]
    n = len(good)
    lines = 2
    with open(data, 'w') as f:
        for i, r in enumerate(good):
            label = textwrap.wrap(r[1], LABEL_WIDTH) + textwrap.wrap(f'vs {r[2]}', LABEL_WIDTH)
            lines = max(lines, len(label))
            text = '\\n'.join(label).replace('"', "'")
            f.write(f'{n - 1 - i}\t{r[5]:.6g}\t"{text}"\n')
    lo = min([r[5] for r in good] + [1.0])
    hi = max([r[5] for r in good] + [1.0])
    lo, hi = 10 ** math.floor(math.log10(lo) - 0.1), 10 ** math.ceil(math.log10(hi) + 0.1)
    lo, hi = min(lo, 0.1), max(hi, 10)
    height = max(240, 80 + (14 * lines + 16) * n)
    script = f'''
set terminal pngcairo noenhanced size 1200,{height} font "DejaVu Sans,9"
set output "{path}"
set title "{title}: how many times as fast as the peer (above 1.0: ours is faster)"
set logscale x
set xrange [{lo}:{hi}]
set yrange [-0.7:{n - 0.3}]
set format x "%g"
set xtics nomirror add ("1.0" 1)
set ytics nomirror
set grid xtics
set key off
set style fill solid 0.85 border -1
set lmargin {LABEL_WIDTH + 4}
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "black" front
plot "{data}" using (1):1:(1):2:($1-0.35):($1+0.35):($2 >= 1 ? 0x2e7d32 : 0xc62828):ytic(3) \\
       with boxxyerror lc rgb variable, \\
     "{data}" using ($2 >= 1 ? $2 * 1.04 : NaN):1:(sprintf("%.2f", $2)) with labels left, \\
     "{data}" using ($2 < 1 ? $2 / 1.04 : NaN):1:(sprintf("%.2f", $2)) with labels right
'''
    subprocess.run(['gnuplot'], input=script, text=True, check=True)
    os.unlink(data)


def render(out):
    json_dir = os.path.join(out, 'json')
    rows, alone, contexts, problems = compare(json_dir)
    try:
        with open(os.path.join(json_dir, 'settings.json')) as f:
            settings = json.load(f)
    except OSError:
        settings = {}
    brief = settings.get('brief', False)
    cpus, usable, model = machine()
    ctx = next(iter(contexts.values()), {})
    date = ctx.get('date') or datetime.now(timezone.utc).isoformat(timespec='seconds')
    lines = ['# Benchmarks: sysutil and kquib against their peers', '',
             f'- Date: {date}',
             f'- Machine: {model}, {cpus} cores ({usable} usable by this run)'
             + (f', {ctx["mhz_per_cpu"]} MHz' if ctx.get('mhz_per_cpu') else ''),
             f'- System: {platform.system()} {platform.release()} {platform.machine()}',
             f'- Build: {settings.get("build_type") or "unknown"}; benchmark options: '
             + (' '.join(f'`{a}`' for a in settings.get('args', [])) or 'none')]
    if brief:
        lines.append('- **Brief run**: each benchmark ran only briefly; the figures show that '
                     'everything runs, not how fast.')
    lines += ['',
              'Ratio: how many times as fast ours is as the peer on the same work, the peer\'s time per '
              'operation divided by ours, in the same run of the same program. Above 1.0 ours is '
              'faster. Times are medians of the repetitions.', '',
              '| Subsystem | Work | Peer | Ours | Peer\'s | Ratio |',
              '|---|---|---|---:|---:|---:|']
    for sub in SUBSYSTEMS:
        for r in (r for r in rows if r[0] == sub):
            ratio = f'{r[5]:.2f}' if r[5] is not None else f'n/a ({r[6]})'
            lines.append(f'| {r[0]} | {r[1]} | {r[2]} | {fmt_time(r[3])} | {fmt_time(r[4])} | {ratio} |')
    lines += [''] + instruction_lines(json_dir) + rounds_lines(json_dir) + guest_report.section(json_dir)
    lines += ['## Charts', '']
    os.makedirs(out, exist_ok=True)
    for sub in SUBSYSTEMS:
        sub_rows = [r for r in rows if r[0] == sub]
        if not sub_rows:
            continue
        png = f'{slug(sub)}.png'
        if any(r[5] is not None for r in sub_rows):
            chart(os.path.join(out, png), sub, sub_rows)
            lines += [f'### {sub}', '', f'![{sub}]({png})', '']
        else:
            lines += [f'### {sub}', '', 'No ratio: ' + '; '.join(sorted({r[6] for r in sub_rows})), '']
    if alone:
        lines += ['## Measured without a peer', '', '| Program | Benchmark | Time per operation |',
                  '|---|---|---:|']
        for program, name, b in alone:
            lines.append(f'| {program} | {name} | {fmt_time(seconds(b, TIME))} |')
        lines.append('')
    if problems:
        lines += ['## Incomplete', ''] + [f'- {p}' for p in problems] + ['']
    lines += ['Made with `scripts/bench.sh --report DIR` (see doc/testing.md); the programs\' own output '
              'is in `json/`.', '']
    with open(os.path.join(out, PAGE), 'w') as f:
        f.write('\n'.join(lines))
    for p in problems:
        print(f'report: {p}', file=sys.stderr)
    print(f'report: {len([r for r in rows if r[5] is not None])} ratios, page {os.path.join(out, PAGE)}')
    return 0 if not problems else 1


def run(build, out, brief, guest_bench=()):
    json_dir = os.path.join(out, 'json')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(json_dir)
    for p in guest_report.save(json_dir, guest_bench):
        print(f'report: {p}', file=sys.stderr)
    bench_dir = os.path.join(build, 'bench')
    programs = sorted(os.path.join(d, f) for d, _, files in os.walk(bench_dir) for f in files
                      if f.startswith('bench_') and os.access(os.path.join(d, f), os.X_OK)
                      and os.path.isfile(os.path.join(d, f)))
    if not programs:
        print(f'report: no benchmark programs under {bench_dir}', file=sys.stderr)
        return 1
    args = BRIEF_ARGS if brief else FULL_ARGS
    build_type = ''
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            for line in f:
                if line.startswith('CMAKE_BUILD_TYPE:'):
                    build_type = line.split('=', 1)[1].strip()
    except OSError:
        pass
    with open(os.path.join(json_dir, 'settings.json'), 'w') as f:
        json.dump({'brief': brief, 'args': args, 'build_type': build_type}, f)
    for prog in programs:
        name = os.path.basename(prog)
        start = time.monotonic()
        with open(os.path.join(json_dir, name + '.log'), 'w') as log:
            rc = subprocess.run([prog, f'--benchmark_out={os.path.join(json_dir, name + ".json")}',
                                 '--benchmark_out_format=json'] + args,
                                stdout=log, stderr=subprocess.STDOUT, timeout=3600).returncode
        print(f'report: {name} {time.monotonic() - start:.1f} s' + (f', exit status {rc}' if rc else ''))
    count_instructions(build, json_dir, brief)
    return render(out)


def check(out):
    """The page exists with a table whose every ratio is a positive number,
    and every chart it names is a PNG."""
    page = os.path.join(out, PAGE)
    errors = []
    if not os.path.exists(page):
        print(f'check: no page {page}', file=sys.stderr)
        return 1
    text = open(page).read()
    ratios = 0
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if len(cells) != 6 or cells[0] in ('Subsystem', '---') or not line.startswith('|'):
            continue
        try:
            value = float(cells[5])
            if not (math.isfinite(value) and value > 0):
                raise ValueError
            ratios += 1
        except ValueError:
            errors.append(f'ratio is not a number: {line}')
    if ratios == 0:
        errors.append('the table holds no ratio')
    charts = re.findall(r'!\[[^]]*\]\(([^)]+\.png)\)', text)
    missing = [s for s in SUBSYSTEMS if f'{slug(s)}.png' not in charts]
    if missing:
        errors.append('no chart for ' + ', '.join(missing))
    for png in charts:
        path = os.path.join(out, png)
        try:
            with open(path, 'rb') as f:
                head = f.read(8)
            if head != b'\x89PNG\r\n\x1a\n' or os.path.getsize(path) < 1000:
                errors.append(f'{png} is not a PNG image')
        except OSError:
            errors.append(f'{png} is missing')
    for e in errors:
        print(f'check: {e}', file=sys.stderr)
    if not errors:
        print(f'check: {ratios} ratios, {len(charts)} charts')
    return 1 if errors else 0


def main(argv):
    if len(argv) >= 3 and argv[0] == 'run':
        rest = argv[3:]
        guests = [rest[i + 1] for i, a in enumerate(rest[:-1]) if a == '--guest-bench']
        return run(argv[1], argv[2], '--brief' in rest, guests)
    if len(argv) == 2 and argv[0] == 'render':
        return render(argv[1])
    if len(argv) == 2 and argv[0] == 'check':
        return check(argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
