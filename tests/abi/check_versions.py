#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""Every place that states a version states the one of the version
headers: the headers' own string and number, the build's (given here),
dkms.conf, debian/changelog and the newest entry of CHANGELOG.md."""
import argparse
import os
import re
import sys


def header_version(path, prefix):
    with open(path) as f:
        src = f.read()
    parts = []
    for part in ('MAJOR', 'MINOR', 'PATCH'):
        m = re.search(rf'^#define {prefix}_VERSION_{part} (\d+)$', src, flags=re.M)
        if not m:
            return None, [f'{path}: no {prefix}_VERSION_{part}']
        parts.append(int(m.group(1)))
    errors = []
    version = '.'.join(map(str, parts))
    m = re.search(rf'^#define {prefix}_VERSION_STRING "([^"]*)"$', src, flags=re.M)
    if not m or m.group(1) != version:
        errors.append(f'{path}: {prefix}_VERSION_STRING is not "{version}"')
    if not re.search(rf'^#define {prefix}_VERSION_NUMBER \\\n\s*\({prefix}_VERSION_MAJOR \* 10000 \+ '
                     rf'{prefix}_VERSION_MINOR \* 100 \+ {prefix}_VERSION_PATCH\)$', src, flags=re.M):
        errors.append(f'{path}: {prefix}_VERSION_NUMBER is not major * 10000 + minor * 100 + patch')
    return version, errors


def first_match(path, pattern):
    with open(path) as f:
        m = re.search(pattern, f.read(), flags=re.M)
    return m.group(1) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--source', required=True)
    ap.add_argument('--sysutil', required=True, help="the build's libsysutil version")
    ap.add_argument('--kquib', help="the build's kquib version (when it builds kquib)")
    a = ap.parse_args()
    src = a.source
    errors = []
    sysutil, e = header_version(os.path.join(src, 'libsysutil/include/sysutil_version.h'), 'SYSUTIL')
    errors += e
    kquib, e = header_version(os.path.join(src, 'kquib/include/kquib/kquib_version.h'), 'KQUIB')
    errors += e
    found = {
        'the build (libsysutil)': (a.sysutil, sysutil),
        'kquib/dkms.conf': (first_match(os.path.join(src, 'kquib/dkms.conf'), r'^PACKAGE_VERSION="([^"]*)"$'),
                            kquib),
        # A Debian revision (-1) may follow the upstream version.
        'debian/changelog': (first_match(os.path.join(src, 'debian/changelog'), r'^\S+ \(([^)-]+)'), sysutil),
        'CHANGELOG.md': (first_match(os.path.join(src, 'CHANGELOG.md'), r'^## \[?(\d+\.\d+\.\d+)\]?'), sysutil),
    }
    if a.kquib:
        found['the build (kquib)'] = (a.kquib, kquib)
    for where, (have, want) in found.items():
        status = 'ok' if have == want else 'FAILED'
        print(f'{where}: {have} (want {want}) {status}')
        if have != want:
            errors.append(f'{where} says {have}, the header {want}')
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
