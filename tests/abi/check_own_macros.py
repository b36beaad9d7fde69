#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""A daemon of a firmware tree that defines its own generic macros
(container_of, list_entry, list_for_each, LIST_POISON1, ...) before it
includes every public header, as <sysutil/NAME.h> and <kquib/NAME.h>,
builds without a warning as strict C99 and as C++ under -Werror; and the
short form <NAME.h> reaches the same headers.

Every generic macro any public header defines (a name without the
family's prefix) must appear in OWN_MACROS: the check refuses a header
that defines one it does not know, so a new one cannot slip past."""
import argparse
import glob
import os
import re
import sys

from compile_check import compiles

# The daemon's own definitions: other tokens than the library's, so that an
# unguarded definition in a header is a redefinition.
OWN_MACROS = {
    'container_of': '#define container_of(p, t, m) ((t *)(void *)((char *)(p) - offsetof(t, m)))',
    'list_entry': '#define list_entry(p, t, m) container_of((p), t, m)',
    'hlist_entry': '#define hlist_entry(p, t, m) container_of((p), t, m)',
    'list_for_each': '#define list_for_each(p, h) for (p = (h)->next; p != (h); p = p->next)',
    'list_for_each_safe':
        '#define list_for_each_safe(p, n, h) for (p = (h)->next, n = p->next; p != (h); p = n, n = p->next)',
    'hlist_for_each': '#define hlist_for_each(p, h) for (p = (h)->first; p; p = p->next)',
    'hlist_for_each_safe':
        '#define hlist_for_each_safe(p, n, h) for (p = (h)->first; p && ((n = p->next), 1); p = n)',
    'LIST_POISON1': '#define LIST_POISON1 ((void *)0x100)',
    'LIST_POISON2': '#define LIST_POISON2 ((void *)0x200)',
    'MAC_ADDR_LEN': '#define MAC_ADDR_LEN (6)',
    'DNS_PORT': '#define DNS_PORT (53)',
}

# Names with these beginnings belong to a family of the libraries.
FAMILY = re.compile(r'(SYSUTIL_|KQUIB_|BUS_|DNS_|INET_|RB_|ARMING_|ARPPING_|REGION_|CHARSET_|'
                    r'MEM_DUMP_|MAC_TEXT_|NETCHECK_|AUDIO_PCM_|ORVO_|FILE_CACHE_|INIT_)')

BODY = r'''
struct record {
    int value;
    struct list_head link;
};

int main(void)
{
    struct record r;
    struct list_head *pos;
    int n = 0;
    INIT_LIST_HEAD(&r.link);
    list_for_each(pos, &r.link)
        ++n;
    return container_of(&r.link, struct record, link) == &r && n == 0 ? 0 : 1;
}
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--cc', required=True)
    ap.add_argument('--cxx', required=True)
    ap.add_argument('--root', action='append', required=True,
                    help='a folder holding sysutil/ or kquib/ with the public headers')
    ap.add_argument('--workdir', required=True)
    a = ap.parse_args()
    os.makedirs(a.workdir, exist_ok=True)

    headers, failed = [], 0
    for root in a.root:
        for path in sorted(glob.glob(os.path.join(root, '*', '*.h'))):
            headers.append(os.path.relpath(path, root))
            with open(path) as f:
                src = f.read()
            for name in re.findall(r'^\s*#\s*define\s+(\w+)', src, flags=re.M):
                if name.endswith('_H') or FAMILY.match(name) or name in OWN_MACROS:
                    continue
                print(f'{headers[-1]}: defines {name}, a generic name this check does not know')
                failed += 1
    if not any(h.startswith('sysutil/') for h in headers):
        print('no sysutil/ headers found')
        return 1

    own = '\n'.join(OWN_MACROS.values())
    includes = '\n'.join(f'#include <{h}>' for h in headers)
    short = '\n'.join(f'#include <{os.path.basename(h)}>' for h in headers if h.startswith('sysutil/'))
    flags_of = {
        'c99': (a.cc, 'c', ['-std=c99', '-pedantic']),
        'c++': (a.cxx, 'cpp', ['-std=c++20']),
    }
    roots = [x for r in a.root for x in ('-I', r)]
    short_dirs = [x for r in a.root if os.path.isdir(os.path.join(r, 'sysutil'))
                  for x in ('-I', os.path.join(r, 'sysutil'))]
    for form, text, dirs in (('own macros first, long form', f'#include <stddef.h>\n{own}\n{includes}\n', roots),
                             ('short form', f'{short}\n', short_dirs + roots)):
        for lang, (compiler, ext, std) in flags_of.items():
            src = os.path.join(a.workdir, f"{form.replace(' ', '_').replace(',', '')}.{lang}.{ext}")
            if not compiles(f'{form} as {lang}',
                            [compiler, *std, '-Wall', '-Wextra', '-Werror', *dirs, '-c', '-o', src + '.o'],
                            src, text + BODY):
                failed += 1
    print(f'{len(headers)} headers checked')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
