#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""Fails when the shared object needs anything but the C library, or when its
SONAME is not the expected one."""
import argparse
import re
import subprocess
import sys

# The C library: glibc's libc.so.N (with its loader, which holds the
# thread-local storage calls), or musl's libc.so, its own loader.
ALLOWED = re.compile(r"^(libc\.so(\.\d+)?|libpthread\.so\.\d+|ld-linux.*|ld\.so\.\d+)$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--soname", default=r"^libsysutil\.so\.\d+$",
                    help="regular expression the SONAME must match")
    ap.add_argument("--libc-only", action="store_true",
                    help="not even libpthread (its functions are in libc since glibc 2.34)")
    a = ap.parse_args()
    allowed = re.compile(r"^libc\.so(\.\d+)?$") if a.libc_only else ALLOWED
    out = subprocess.run([a.readelf, "-d", "-W", a.library], check=True,
                         capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    print("NEEDED:", " ".join(needed))
    print("SONAME:", " ".join(soname))
    bad = [n for n in needed if not allowed.match(n)]
    for n in bad:
        print(f"unexpected dependency: {n}")
    if not soname or not re.match(a.soname, soname[0]):
        print("missing or unexpected SONAME")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
