# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""The kquib bus in the qemu guests, for the benchmark report: what
tests/kquib/guest/run-guest.sh --bench wrote to its bench.txt (copied into
the report's json/ folder as guest-*.txt), read into rows of the report's
table and a section of instruction counts.

A bench.txt holds

  KQUIB-GUEST arch ARCH kernel RELEASE
  KQUIB-BENCH size N bus B/s bare E/s ratio R (...)   round trips per second
  KQUIB-INSNS size N bus B bare E ratio R             instructions per round trip

"bus" is a round trip through libkquib (kquib_sendto to a kernel handler
of the test module, which answers with msg_sendto, and kquib_dispatch),
"bare" the same bytes through a bare netlink socket to kquib_echo.ko.
"""
import glob
import os
import re

PREFIX = 'guest-'
GUEST = re.compile(r'^KQUIB-GUEST arch (\S+) kernel (\S+)')
RATE = re.compile(r'^KQUIB-BENCH size (\d+) bus ([0-9.]+)/s bare ([0-9.]+)/s')
INSNS = re.compile(r'^KQUIB-INSNS size (\d+) bus ([0-9.]+) bare ([0-9.]+)')
PEER = 'bare netlink echo (kquib_echo.ko), same guest'


def save(json_dir, files):
    """Copies the bench.txt files named into json_dir; the problems."""
    problems = []
    for i, path in enumerate(files):
        try:
            with open(path) as f:
                text = f.read()
        except OSError as e:
            problems.append(f'guest bench {path}: {e.strerror}')
            continue
        with open(os.path.join(json_dir, f'{PREFIX}{i}.txt'), 'w') as f:
            f.write(text)
    return problems


def load(json_dir):
    """[(arch, kernel, {size: (bus/s, bare/s)}, {size: (bus, bare)})]
    from the guest files in json_dir, in the order they were given."""
    guests = []
    paths = sorted(glob.glob(os.path.join(json_dir, PREFIX + '*.txt')),
                   key=lambda p: int(re.sub(r'\D', '', os.path.basename(p)) or 0))
    for path in paths:
        arch, kernel, rates, insns = '?', '?', {}, {}
        with open(path) as f:
            for line in f:
                if m := GUEST.match(line):
                    arch, kernel = m.groups()
                elif m := RATE.match(line):
                    rates[int(m[1])] = (float(m[2]), float(m[3]))
                elif m := INSNS.match(line):
                    insns[int(m[1])] = (float(m[2]), float(m[3]))
        guests.append((arch, kernel, rates, insns))
    return guests


def rows(json_dir, subsystem):
    """Rows of the report's table (subsystem, work, peer, ours s, peer s,
    ratio, problem, order key): the time per round trip against the bare
    echo's, so the ratio is the share of the bus's time that the echo
    takes. A guest file without round trips is a problem."""
    out, problems = [], []
    for n, (arch, kernel, rates, _) in enumerate(load(json_dir)):
        if not rates:
            problems.append(f'guest bench {arch} {kernel}: no round trips')
        for size in sorted(rates):
            bus, bare = rates[size]
            work = f'round trip of {size} bytes through libkquib to a kernel handler, {arch} guest, Linux {kernel}'
            out.append((subsystem, work, PEER, 1 / bus, 1 / bare, bus / bare, None, (1e9, n, size)))
    return out, problems


def section(json_dir):
    """The Markdown lines of the guests' own table: per round trip the
    bus's time and instructions as multiples of the echo's; none without
    guest files."""
    guests = load(json_dir)
    if not guests:
        return []
    lines = ['## kquib bus in the guests: time and instructions per round trip', '',
             'The bus round trip goes through libkquib and the test module; the echo moves the same '
             'bytes through a bare netlink socket. Times are round trips per second measured side by '
             'side (best of five short runs each, under software emulation, so they move with the '
             'machine\'s load). Instructions are counted in a second boot under `qemu -icount shift=0`, '
             'whose clock advances one nanosecond per instruction executed: everything the guest runs '
             'for one round trip (both programs, the kernel, interrupts), the same on every run.', '',
             '| Guest | Payload | Bus time | Echo time | Bus / echo, time | Bus instructions | '
             'Echo instructions | Bus / echo, instructions |',
             '|---|---:|---:|---:|---:|---:|---:|---:|']
    for arch, kernel, rates, insns in guests:
        for size in sorted(set(rates) | set(insns)):
            cells = [f'{arch}, Linux {kernel}', f'{size} B']
            if size in rates:
                bus, bare = rates[size]
                cells += [f'{1e6 / bus:.3g} µs', f'{1e6 / bare:.3g} µs', f'{bare / bus:.2f}']
            else:
                cells += ['', '', 'not measured']
            if size in insns:
                bus, bare = insns[size]
                cells += [f'{bus:,.0f}', f'{bare:,.0f}', f'{bus / bare:.2f}']
            else:
                cells += ['', '', 'not counted']
            lines.append('| ' + ' | '.join(cells) + ' |')
    return lines + ['']
