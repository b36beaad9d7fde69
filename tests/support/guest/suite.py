#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""The CTest suite of a cross build, made ready to run inside a system guest.

  suite.py plan CTEST_JSON OUT_DIR
      Reads `ctest --show-only=json-v1` of the cross build and writes
      OUT_DIR/suite.sh, one `run_test` line per test that runs in the guest
      (the emulator prefix dropped: the guest runs the programs natively),
      OUT_DIR/host-tests.txt, the tests that need the build machine
      itself (name, tab, why), and OUT_DIR/paths.txt, every program and
      data path the guest lines name.

  suite.py root BUILD_DIR PATHS ROOT SYSROOT_LIB READELF STRIP [LIB_TREE...]
      Copies into ROOT, each at its own path so that the lines need no
      rewriting: every target program and shared library of BUILD_DIR
      (stripped), the data paths of PATHS, and, into ROOT/lib, the C and
      C++ runtime those programs need from the toolchain's SYSROOT_LIB.
      Each LIB_TREE (an unpacked package tree) is copied whole, and its
      programs' libraries are looked up in it as well. Fails when a
      needed library is found nowhere.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys

# Test programs that drive the build machine's own tools: they cannot run
# on a device.
HOST_PROGRAMS = {
    'examples_package_test': 'builds the installed package with cmake and the cross compilers',
}
EMULATORS = ('qemu-mipsel-static', 'qemu-mipsel')


def plan(ctest_json, out_dir):
    tests = json.load(open(ctest_json))['tests']
    guest, host, paths = [], [], set()
    for t in tests:
        name = t['name'].split(' #')[0].strip()  # "... # GetParam() = 15"
        cmd = t.get('command') or []
        props = {p['name']: p['value'] for p in t.get('properties', [])}
        if not cmd or os.path.basename(cmd[0]) not in EMULATORS:
            host.append((name, 'runs a build-machine program (%s)' % os.path.basename(cmd[0] if cmd else '?')))
            continue
        cmd = cmd[1:]
        while cmd and cmd[0] == '-L':  # the emulator's -L ROOT
            cmd = cmd[2:]
        prog = os.path.basename(cmd[0])
        if prog in HOST_PROGRAMS:
            host.append((name, HOST_PROGRAMS[prog]))
            continue
        workdir = props.get('WORKING_DIRECTORY', '/')
        timeout = int(float(props.get('TIMEOUT', 1500)))
        skip_rc = props.get('SKIP_RETURN_CODE', '')
        skip_re = props.get('SKIP_REGULAR_EXPRESSION', [])
        if isinstance(skip_re, str):
            skip_re = [skip_re]
        guest.append('run_test %s %s %d %s %s %s' % (
            shlex.quote(name), shlex.quote(workdir), timeout, shlex.quote(str(skip_rc)),
            shlex.quote('|'.join(skip_re)), ' '.join(shlex.quote(c) for c in cmd)))
        paths.add(workdir)
        for a in cmd:
            if a.startswith('/') and os.path.exists(a):
                paths.add(a)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, 'suite.sh'), 'w') as f:
        f.write(''.join(line + '\n' for line in guest))
    with open(os.path.join(out_dir, 'host-tests.txt'), 'w') as f:
        f.write(''.join('%s\t%s\n' % h for h in host))
    with open(os.path.join(out_dir, 'paths.txt'), 'w') as f:
        f.write(''.join(p + '\n' for p in sorted(paths)))
    print('%d tests for the guest, %d on the build machine' % (len(guest), len(host)))


def elf_kind(path):
    """'exec', 'dyn' for a 32-bit little-endian MIPS program or library, else None."""
    try:
        with open(path, 'rb') as f:
            h = f.read(20)
    except OSError:
        return None
    if len(h) < 20 or h[:4] != b'\x7fELF' or h[4] != 1 or h[5] != 1:
        return None
    if int.from_bytes(h[18:20], 'little') != 8:  # EM_MIPS
        return None
    return {2: 'exec', 3: 'dyn'}.get(int.from_bytes(h[16:18], 'little'))


def needed(readelf, path):
    out = subprocess.run([readelf, '-d', path], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        if '(NEEDED)' in line and '[' in line:
            libs.append(line.split('[', 1)[1].split(']', 1)[0])
    return libs


def copy_file(src, dst, strip=None):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if strip:
        subprocess.run([strip, '-o', dst, src], check=True)
        shutil.copymode(src, dst)
    else:
        shutil.copy2(src, dst)


def root(build, paths_file, root_dir, sysroot_lib, readelf, strip, lib_trees):
    build = os.path.realpath(build)
    elves = []
    for d, dirs, files in os.walk(build):
        dirs[:] = [x for x in dirs if x != 'CMakeFiles']
        for f in files:
            src = os.path.join(d, f)
            if os.path.islink(src):
                continue
            if elf_kind(src):
                copy_file(src, root_dir + src, strip)
                elves.append(src)
        for f in files:  # library links (libsysutil.so.1 -> ...) once their targets are there
            src = os.path.join(d, f)
            if os.path.islink(src) and os.path.exists(root_dir + os.path.realpath(src)):
                dst = root_dir + src
                if not os.path.lexists(dst):
                    os.symlink(os.readlink(src), dst)
    for p in open(paths_file).read().split():
        if not os.path.exists(root_dir + p):
            if os.path.isdir(p):
                shutil.copytree(p, root_dir + p, symlinks=True, dirs_exist_ok=True)
            else:
                copy_file(p, root_dir + p)
    search = []
    for tree in lib_trees:
        shutil.copytree(tree, root_dir, symlinks=True, dirs_exist_ok=True)
        for d, _, files in os.walk(tree):
            for f in files:
                if elf_kind(os.path.join(d, f)):
                    elves.append(os.path.join(d, f))
            if any('.so' in f for f in files):
                search.append(d)
    # The C and C++ runtime: what the programs need, and what glibc opens
    # at run time (name service modules).
    todo = elves + [os.path.join(sysroot_lib, x) for x in ('libnss_files.so.2', 'libnss_dns.so.2')]
    copy_file(os.path.join(sysroot_lib, 'ld.so.1'), os.path.join(root_dir, 'lib', 'ld.so.1'))
    # The project's own libraries are in the build tree, copied above.
    have = set()
    for d in ('libsysutil', 'kquib/user'):
        if os.path.isdir(os.path.join(build, d)):
            have.update(os.listdir(os.path.join(build, d)))
    done, missing = set(), set()
    while todo:
        path = todo.pop()
        if path.startswith(sysroot_lib) and os.path.exists(path):
            name = os.path.basename(path)
            if name in done:
                continue
            done.add(name)
            copy_file(os.path.realpath(path), os.path.join(root_dir, 'lib', name))
        for lib in needed(readelf, path):
            if lib in done or lib in have:
                continue
            if os.path.exists(os.path.join(sysroot_lib, lib)):
                todo.append(os.path.join(sysroot_lib, lib))
                continue
            found = [os.path.join(d, lib) for d in search + [os.path.dirname(path)] if os.path.exists(os.path.join(d, lib))]
            if found:
                done.add(lib)
                todo.append(os.path.realpath(found[0]))
            else:
                missing.add('%s (for %s)' % (lib, path))
    if missing:
        print('libraries found nowhere: ' + ', '.join(sorted(missing)), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == 'plan':
        plan(argv[2], argv[3])
        return 0
    if len(argv) >= 8 and argv[1] == 'root':
        return root(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
