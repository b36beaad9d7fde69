#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""Compiles every public header on its own, as strict C99 and as C++."""
import argparse
import glob
import os
import sys

from compile_check import compiles


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cc", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--include", required=True)
    ap.add_argument("--workdir", required=True)
    a = ap.parse_args()
    os.makedirs(a.workdir, exist_ok=True)
    headers = sorted(glob.glob(os.path.join(a.include, "*.h")))
    failed = 0
    for h in headers:
        name = os.path.basename(h)
        for lang, compiler, ext, flags in (
                ("c99", a.cc, "c", ["-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic"]),
                ("c++", a.cxx, "cpp", ["-std=c++20", "-Wall", "-Wextra", "-Werror"])):
            src = os.path.join(a.workdir, f"{name}.{lang}.{ext}")
            # Twice: the include guard must hold.
            text = f'#include "{name}"\n#include "{name}"\nint main(void) {{ return 0; }}\n'
            if not compiles(f"{name} as {lang}", [compiler, *flags, "-I", a.include, "-fsyntax-only"],
                            src, text):
                failed += 1
    print(f"{len(headers)} headers checked")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
