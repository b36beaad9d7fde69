#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""Runs gcc's static analyzer (-fanalyzer) over the C sources of a compile
database and compares its findings with a suppressions file.

Usage: fanalyzer.py COMPILE_DB SUPPRESSIONS JOBS [KBUILD_LOG KBUILD_OUT]

Each source is compiled with its own command plus -fanalyzer, into
/dev/null. KBUILD_LOG, if given, is the output of the module's Kbuild
build made with KCFLAGS=-fanalyzer in the mirror folder KBUILD_OUT
(kquib/Makefile's OUT); its diagnostics count the same, their paths taken
as kquib/... . Every diagnostic is a finding unless the suppressions file
holds its source file, function and warning option:

    # Why it is suppressed (at least one comment line before the entries).
    tests/kquib/standin/kstub.c peer_queue -Wanalyzer-malloc-leak

Paths are relative to the source tree. Exits 1 on any finding that is not
suppressed, on a suppression that matched nothing (it would hide the next
real one), and on an entry without a reason.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

HEAD_RE = re.compile(r"^(?P<file>[^:\s][^:]*): In function [\u2018'](?P<func>[^\u2019']+)[\u2019']:$")
DIAG_RE = re.compile(
    r"^(?P<file>[^:\s][^:]*):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): "
    r"(?P<msg>.*?)(?: \[(?P<opt>-W[^\]]+)\])?$")


def read_suppressions(path, root):
    """Returns {(file, func, option): line number} and a list of errors."""
    entries, errors = {}, []
    reason = False
    with open(path, encoding="utf-8") as f:
        for no, raw in enumerate(f, 1):
            line = raw.strip()
            if not line:
                reason = False
                continue
            if line.startswith("#"):
                reason = reason or len(line.lstrip("#").strip()) > 0
                continue
            fields = line.split()
            if len(fields) != 3 or not fields[2].startswith("-W"):
                errors.append(f"{path}:{no}: expected 'file function -Woption': {line}")
                continue
            if not reason:
                errors.append(f"{path}:{no}: suppression without a reason comment above it")
            if not os.path.exists(os.path.join(root, fields[0])):
                errors.append(f"{path}:{no}: no such source file: {fields[0]}")
            entries[tuple(fields)] = no
    return entries, errors


def parse(output, directory, to_tree):
    """The findings in gcc's output; to_tree maps a path to the tree's."""
    findings, func = [], None
    for line in output.splitlines():
        m = HEAD_RE.match(line)
        if m:
            func = m.group("func")
            continue
        m = DIAG_RE.match(line)
        if m:
            path = to_tree(os.path.normpath(os.path.join(directory, m.group("file"))))
            findings.append((path, func or "-", m.group("opt") or "-",
                             f"{path}:{m.group('line')}:{m.group('col')}: {m.group('msg')}"))
        elif line.endswith(": At top level:"):
            func = None
    return findings


def analyse(entry, root):
    """Compiles one source with -fanalyzer; returns its findings."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    args += ["-fanalyzer", "-Wno-error", "-fdiagnostics-color=never",
             "-fno-diagnostics-show-caret", "-o", os.devnull]
    env = dict(os.environ, LC_ALL="C")
    proc = subprocess.run(args, cwd=entry["directory"], env=env, capture_output=True, text=True)
    findings = parse(proc.stderr, entry["directory"], lambda p: os.path.relpath(p, root))
    if proc.returncode != 0:
        findings.append((entry["file"], "-", "-", f"{entry['file']}: the compiler failed:\n{proc.stderr}"))
    return findings


def kbuild_findings(log, out):
    """The findings of a Kbuild build log, paths mapped from OUT to kquib/."""
    out = os.path.normpath(out)

    def to_tree(p):
        if p == out or p.startswith(out + os.sep):
            return os.path.join("kquib", os.path.relpath(p, out))
        return p
    with open(log, encoding="utf-8", errors="replace") as f:
        return parse(f.read(), out, to_tree)


def main():
    db_path, supp_path, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(db_path, encoding="utf-8") as f:
        db = [e for e in json.load(f) if e["file"].endswith(".c")]
    suppressions, errors = read_suppressions(supp_path, root)
    used = set()
    new = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        results = list(pool.map(lambda e: analyse(e, root), db))
    if len(sys.argv) > 5:
        results.append(kbuild_findings(sys.argv[4], sys.argv[5]))
    for findings in results:
        for path, func, opt, text in findings:
            key = (path, func, opt)
            if key in suppressions:
                used.add(key)
            else:
                new.append(f"{text} [{opt}] (in {func})")
    for text in sorted(set(new)):
        print(text)
    for key, no in sorted(suppressions.items(), key=lambda kv: kv[1]):
        if key not in used:
            errors.append(f"{supp_path}:{no}: suppression matched nothing (remove it): {' '.join(key)}")
    for e in errors:
        print(e)
    where = " and the module's Kbuild build" if len(sys.argv) > 5 else ""
    print(f"gcc -fanalyzer: {len(db)} C sources{where}, {len(set(new))} findings, "
          f"{len(used)} of {len(suppressions)} suppressions used")
    return 1 if new or errors else 0


if __name__ == "__main__":
    sys.exit(main())
