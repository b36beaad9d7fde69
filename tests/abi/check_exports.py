#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""Compares the dynamic symbols a shared object defines with the expected names.

Every name in the given lists must be exported, and nothing else may be:
no C++ mangled name, no internal helper, no runtime symbol.

With --absent (repeated), the named functions (a trailing * matches a prefix) must not
be in the object at all, not even as hidden or local symbols: code that
only tests need stays out of what ships.
"""
import argparse
import subprocess
import sys

# Defined by the toolchain in every shared object, not by the library.
TOOLCHAIN = {"_init", "_fini", "_edata", "_end", "__bss_start", "_ftext", "_fdata", "_fbss",
             "_gp_disp", "__RLD_MAP", "_DYNAMIC_LINKING"}


def defined(readelf, lib, table):
    """(bind, name) of every symbol the object defines in `table`
    (--dyn-syms, or --syms for .symtab and .dynsym both)."""
    out = subprocess.run([readelf, table, "-W", lib], check=True,
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) < 8 or not f[0].endswith(":") or not f[0][:-1].isdigit():
            continue
        typ, bind, ndx, name = f[3], f[4], f[6], f[7].split("@")[0]
        if ndx != "UND" and typ not in ("SECTION", "FILE") and name:
            found.append((bind, name))
    return found


def exported(readelf, lib):
    return {name for bind, name in defined(readelf, lib, "--dyn-syms")
            if bind != "LOCAL" and name not in TOOLCHAIN}


def defined_anywhere(readelf, lib):
    """Every symbol the object defines, local and hidden ones included
    (from .symtab, or .dynsym alone when the object is stripped)."""
    return {name for _, name in defined(readelf, lib, "--syms")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--absent", action="append", default=[],
                    help="a name (or a prefix ending in *) the object must not define")
    ap.add_argument("lists", nargs="*")
    a = ap.parse_args()
    want = set()
    for path in a.lists:
        with open(path) as f:
            for line in f:
                line = line.split("#")[0].strip()
                if line:
                    want.add(line)
    have = exported(a.readelf, a.library)
    missing = sorted(want - have)
    extra = sorted(have - want)
    for n in missing:
        print(f"missing export: {n}")
    for n in extra:
        print(f"unexpected export: {n}")
    present = []
    if a.absent:
        defined = defined_anywhere(a.readelf, a.library)
        for pat in a.absent:
            if pat.endswith("*"):
                present += sorted(n for n in defined if n.startswith(pat[:-1]))
            elif pat in defined:
                present.append(pat)
        for n in present:
            print(f"test-only code in the shipped object: {n}")
    print(f"{len(have)} exported, {len(want)} expected")
    return 1 if missing or extra or present else 0


if __name__ == "__main__":
    sys.exit(main())
