#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""Checks of the manual pages as they are installed (the build's staging
folders, laid out as man1/, man3/ under each --stage).

  check_man.py format --stage DIR...
      Every page formats with groff -ww -man without a single warning, is
      plain ASCII, has no placeholder left from the configure step, and its
      formatted lines fit 80 columns.

  check_man.py names --stage DIR... --include DIR... --exports FILE...
      Every exported name (the export lists, one name a line, '#' starts a
      comment) is listed in the NAME section of exactly one section 3 page
      and declared in its SYNOPSIS; every function or object a SYNOPSIS
      declares is exported, and every macro it shows is not but is defined
      by the header the page includes; every declaration, type and
      structure of a SYNOPSIS reads as in that header. Each NAME entry but
      the page's own has a link page (.so) to its page, and there is no
      other link page.

  check_man.py lookup --stage DIR... --exports FILE...
      man finds every exported name and every NAME entry in the staging
      folders, formats a page through a link without warnings, and
      lexgrog (what mandb indexes) reads each page's NAME as its entries.

  check_man.py contract --stage DIR... --include DIR...
      The results and threads of each section 3 page say what the header
      it includes says (the header is the contract):
        - THREAD SAFETY reads, word for word, as the header's "Threads:"
          paragraph in its first comment (up to the next paragraph that
          starts with a label, or the end);
        - every "NAME (value)" that a page or its header's comments show
          is the value the header (or a project header it includes)
          defines;
        - a run of result codes that the page's own header defines (macros
          defined one after another, each with its comment) is listed in
          RETURN VALUE whole, if at all;
        - every result code that a function's comment in the header names
          (outside sentences that name another function of the page) is in
          RETURN VALUE for that function: in the text about it, or in the
          code's own entry when that entry names no function (it holds for
          every one) or starts with this one.

Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when
a tool the check needs is missing.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
PLACEHOLDER = re.compile(r'@[A-Z_]+@')
MAX_COLUMNS = 80


class Page:
    def __init__(self, path):
        self.path = path
        self.file = os.path.basename(path)
        self.name, ext = os.path.splitext(self.file)
        self.section = ext[1:]
        with open(path, encoding='ascii', errors='replace') as f:
            self.text = f.read()
        self.lines = self.text.split('\n')
        self.link = None
        m = re.fullmatch(r'\.so (man\w+/[^\s/]+)\n?', self.text)
        if m:
            self.link = m.group(1)

    def section_lines(self, title):
        out, inside = [], False
        for line in self.lines:
            if line.startswith('.SH'):
                inside = line[3:].strip().strip('"') == title
                continue
            if inside:
                out.append(line)
        return out


def pages_of(stages):
    pages = []
    for stage in stages:
        for path in sorted(glob.glob(os.path.join(stage, 'man*', '*'))):
            if os.path.isfile(path):
                pages.append(Page(path))
    return pages


# ---- roff to text (the little that NAME and SYNOPSIS use) ----

def roff_args(rest):
    """The arguments of a macro line: blank-separated, a double-quoted
    argument may hold blanks, and "" inside it is one quote."""
    args, i, n = [], 0, len(rest)
    while i < n:
        while i < n and rest[i] in ' \t':
            i += 1
        if i >= n:
            break
        if rest[i] == '"':
            i += 1
            cur = ''
            while i < n:
                if rest[i] == '"':
                    if i + 1 < n and rest[i + 1] == '"':
                        cur += '"'
                        i += 2
                        continue
                    i += 1
                    break
                cur += rest[i]
                i += 1
            args.append(cur)
        else:
            j = i
            while j < n and rest[j] not in ' \t':
                j += 1
            args.append(rest[i:j])
            i = j
    return args


ESCAPES = {'-': '-', 'e': '\\', '&': '', ' ': ' ', '(aq': "'", '(dq': '"', '(mu': 'x',
           '(em': '--'}


def unescape(s, where):
    def one(m):
        e = m.group(1)
        if e.startswith('f'):
            return ''
        if e not in ESCAPES:
            raise ValueError('%s: escape this check does not read: \\%s in %r' % (where, e, s))
        return ESCAPES[e]
    return re.sub(r'\\(f\[[^]]*\]|f\(..|f.|\(..|.)', one, s)


def roff_text(lines, where):
    out = []
    for line in lines:
        if line.startswith('.\\"') or line.startswith("'\\\""):
            continue
        m = re.match(r'\.([A-Z]{1,2})(?:\s+(.*))?$', line)
        if m:
            macro, rest = m.group(1), m.group(2) or ''
            if macro in ('B', 'I', 'SM'):
                out.append(unescape(' '.join(roff_args(rest)), where))
            elif macro in ('BI', 'IB', 'BR', 'RB', 'IR', 'RI'):
                out.append(unescape(''.join(roff_args(rest)), where))
            else:
                out.append('')  # .PP, .nf, .fi, .br, ...
            continue
        if line.startswith('.'):
            out.append('')
            continue
        out.append(unescape(line, where))
    return out


def name_entries(page):
    text = ' '.join(roff_text(page.section_lines('NAME'), page.file))
    if ' - ' not in text:
        raise ValueError('%s: NAME has no " \\- " before its description' % page.file)
    names = text.split(' - ', 1)[0]
    return [n.strip() for n in names.split(',') if n.strip()]


def named_pages(pages, errors):
    """Each of `pages` that is no link page, with the entries of its NAME;
    a page whose NAME cannot be read is reported in errors and passed over."""
    for p in pages:
        if p.link:
            continue
        try:
            entries = name_entries(p)
        except ValueError as e:
            errors.append(str(e))
            continue
        yield p, entries


# ---- C declarations ----

def strip_comments(src):
    src = re.sub(r'/\*.*?\*/', ' ', src, flags=re.S)
    return re.sub(r'//[^\n]*', ' ', src)


def strip_attributes(s):
    while True:
        i = s.find('__attribute__')
        if i < 0:
            return s
        j = s.index('(', i)
        depth = 0
        for k in range(j, len(s)):
            if s[k] == '(':
                depth += 1
            elif s[k] == ')':
                depth -= 1
                if depth == 0:
                    break
        s = s[:i] + ' ' + s[k + 1:]


def normalise(s):
    s = ' '.join(s.split())
    s = re.sub(r'\s*([()\[\],;*{}])\s*', r'\1', s)
    return s


def statements(src):
    """Top-level statements of C text, each without its ';'."""
    out, cur, depth = [], '', 0
    for c in src:
        if c == '{':
            depth += 1
        elif c == '}':
            if depth == 0:
                continue  # the closing brace of an extern "C" block
            depth -= 1
        if c == ';' and depth == 0:
            if cur.strip():
                out.append(normalise(cur))
            cur = ''
            continue
        cur += c
    if cur.strip():
        out.append(normalise(cur))
    return out


def header_declarations(path):
    src = strip_comments(open(path).read()).replace('\\\n', ' ')
    macros = set(re.findall(r'^\s*#\s*define\s+(\w+)', src, flags=re.M))
    body = '\n'.join(l for l in src.split('\n') if not l.lstrip().startswith('#'))
    body = body.replace('extern "C" {', ' ').replace('extern "C"{', ' ')
    body = re.sub(r'\b[A-Z][A-Z0-9_]*_(?:BEGIN|END)_DECLS\b', ' ', body)
    body = re.sub(r'\b[A-Z][A-Z0-9_]*_API\b', ' ', body)
    body = strip_attributes(body)
    return statements(body), macros


def declared_name(stmt):
    """(kind, name) of a normalised statement: 'type' (typedef, struct,
    enum), 'macro' (a call without a type in front), 'function' or
    'object'."""
    if stmt.startswith('typedef') or '{' in stmt:
        return 'type', None
    m = re.fullmatch(r'(\w+)\((.*)\)', stmt)
    if m:
        return 'macro', m.group(1)
    m = re.match(r'(.*?)\b(\w+)\((.*)\)$', stmt)
    if m and m.group(1).strip():
        return 'function', m.group(2)
    m = re.match(r'(.*?)\b(\w+)(\[[^]]*\])*$', stmt)
    if m and m.group(1).strip():
        return 'object', m.group(2)
    return 'unknown', None


def read_exports(files):
    names = {}
    for f in files:
        for line in open(f):
            line = line.split('#', 1)[0].strip()
            if line:
                names[line] = f
    return names


# ---- the checks ----

def check_format(args, errors):
    groff = shutil.which('groff')
    if not groff:
        print('skipped: groff is missing (Debian package groff-base)')
        return SKIP
    pages = [p for p in pages_of(args.stage) if not p.link]
    if not pages:
        errors.append('no pages in %s' % ' '.join(args.stage))
    for p in pages:
        raw = open(p.path, 'rb').read()
        if any(b > 0x7E or (b < 0x20 and b not in (0x0A, 0x09)) for b in raw):
            errors.append('%s: bytes outside printable ASCII' % p.file)
        for n, line in enumerate(p.lines, 1):
            if PLACEHOLDER.search(line):
                errors.append('%s:%d: placeholder left: %s' % (p.file, n, line))
        first = next((l for l in p.lines if not l.startswith('.\\"')), '')
        if not first.startswith('.TH '):
            errors.append('%s: does not start with .TH (after its comment lines)' % p.file)
        r = subprocess.run([groff, '-ww', '-man', '-Tascii', p.path], capture_output=True,
                           env=dict(os.environ, GROFF_NO_SGR='1', LC_ALL='C'))
        if r.returncode != 0 or r.stderr:
            errors.append('%s: groff -ww -man: status %d\n%s' % (
                p.file, r.returncode, r.stderr.decode(errors='replace')))
        text = re.sub(r'.\x08', '', r.stdout.decode(errors='replace'))
        for n, line in enumerate(text.split('\n'), 1):
            if len(line) > MAX_COLUMNS:
                errors.append('%s: formatted line %d is %d columns: %s' % (
                    p.file, n, len(line), line.strip()))
    print('%d pages formatted' % len(pages))
    return 0


def check_names(args, errors):
    exports = read_exports(args.exports)
    pages = pages_of(args.stage)
    real = [p for p in pages if not p.link]
    links = {(os.path.dirname(p.path), p.file): p for p in pages if p.link}
    listed = {}
    expected_links = set()
    for p, entries in named_pages(pages, errors):
        if not entries or entries[0] != p.name:
            errors.append('%s: NAME must start with the page name %s' % (p.file, p.name))
        for e in entries[1:]:
            if e in listed:
                errors.append('%s and %s both list %s in NAME' % (listed[e].file, p.file, e))
            listed[e] = p
            stage_dir = os.path.dirname(p.path)
            link_file = '%s.%s' % (e, p.section)
            expected_links.add((stage_dir, link_file))
            link = links.get((stage_dir, link_file))
            want = 'man%s/%s' % (p.section, p.file)
            if link is None:
                errors.append('%s: no link page %s for %s' % (p.file, link_file, e))
            elif link.link != want:
                errors.append('%s: links to %s instead of %s' % (link_file, link.link, want))
        if p.section != '3':
            continue

        try:
            synopsis = roff_text(p.section_lines('SYNOPSIS'), p.file)
        except ValueError as e:
            errors.append(str(e))
            continue
        includes = [m.group(1) for l in synopsis for m in [re.match(r'\s*#include\s*<([^>]+)>', l)] if m]
        if not includes:
            # An overview page: its SYNOPSIS shows how to build, not C.
            if entries[1:]:
                errors.append('%s: lists functions in NAME but includes no header' % p.file)
            continue
        code = strip_comments('\n'.join(l for l in synopsis if not l.lstrip().startswith('#')))
        header_stmts, header_macros = [], set()
        for inc in includes:
            found = [os.path.join(d, inc) for d in args.include if os.path.isfile(os.path.join(d, inc))]
            if not found:
                errors.append('%s: includes <%s>, which no --include folder holds' % (p.file, inc))
                continue
            s, m = header_declarations(found[0])
            header_stmts += s
            header_macros |= m
        header_by_name = {}
        for s in header_stmts:
            kind, name = declared_name(s)
            if name:
                header_by_name[name] = s
        header_set = set(header_stmts)
        shown = []
        for stmt in statements(code):
            kind, name = declared_name(stmt)
            if kind == 'unknown':
                errors.append('%s: SYNOPSIS statement this check cannot read: %s' % (p.file, stmt))
                continue
            if kind == 'type':
                if includes and stmt not in header_set:
                    errors.append('%s: SYNOPSIS type does not read as in <%s>: %s' % (
                        p.file, '>, <'.join(includes), stmt))
                continue
            shown.append(name)
            if kind == 'macro':
                if name in exports:
                    errors.append('%s: %s is exported but shown as a macro' % (p.file, name))
                if includes and name not in header_macros:
                    errors.append('%s: macro %s is not defined in <%s>' % (
                        p.file, name, '>, <'.join(includes)))
                continue
            if name not in exports:
                errors.append('%s: SYNOPSIS declares %s, which is not exported' % (p.file, name))
            want = header_by_name.get(name)
            if want is None:
                errors.append('%s: %s is not declared in <%s>' % (p.file, name, '>, <'.join(includes)))
            elif want != stmt:
                errors.append('%s: SYNOPSIS of %s differs from the header:\n  page:   %s\n  header: %s' % (
                    p.file, name, stmt, want))
        missing = [e for e in entries[1:] if e not in shown]
        extra = [e for e in shown if e not in entries[1:]]
        if missing or extra:
            errors.append('%s: NAME and SYNOPSIS differ: only in NAME %s, only in SYNOPSIS %s' % (
                p.file, missing, extra))
    for name, src in sorted(exports.items()):
        if name not in listed:
            errors.append('%s (from %s) has no page' % (name, os.path.relpath(src)))
        elif listed[name].section != '3':
            errors.append('%s is listed in %s, not in a section 3 page' % (name, listed[name].file))
    for key in sorted(set(links) - expected_links):
        errors.append('%s: link page that no NAME lists' % os.path.join(*key))
    print('%d pages, %d link pages, %d exported names' % (len(real), len(links), len(exports)))
    return 0


def man_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith('MAN')}
    env.update(LC_ALL='C', MANWIDTH='80', MAN_DISABLE_SECCOMP='1', MANPAGER='cat', PAGER='cat')
    return env


def check_lookup(args, errors):
    man, lexgrog = shutil.which('man'), shutil.which('lexgrog')
    if not man or not lexgrog:
        print('skipped: man or lexgrog is missing (Debian package man-db)')
        return SKIP
    stages = [os.path.abspath(s) for s in args.stage]
    manpath = ':'.join(stages)
    env = man_env()
    names = set(read_exports(args.exports))
    for p, entries in named_pages(pages_of(stages), errors):
        names |= set(entries)
        r = subprocess.run([lexgrog, p.path], capture_output=True, env=env, text=True)
        # One line per entry: PATH: "ENTRY - DESCRIPTION".
        got = []
        for line in r.stdout.strip().split('\n') if r.returncode == 0 else []:
            m = re.fullmatch(r'.*?: "(\S+) - .*"', line)
            got.append(m.group(1) if m else line)
        if got != entries:
            errors.append('%s: lexgrog reads NAME as %r, the page lists %r' % (
                p.file, r.stdout.strip() or r.stderr.strip(), entries))
        # Formats the page through the link of its first entry.
        through = entries[1] if len(entries) > 1 else p.name
        r = subprocess.run([man, '--warnings', '-M', manpath, p.section, through],
                           capture_output=True, env=env, text=True)
        if r.returncode != 0 or r.stderr.strip() or p.name.upper() not in r.stdout[:200]:
            errors.append('man %s %s: status %d, %s' % (p.section, through, r.returncode,
                                                        r.stderr.strip() or 'not the page of %s' % p.name))
    for name in sorted(names):
        r = subprocess.run([man, '-M', manpath, '-w', name], capture_output=True, env=env, text=True)
        path = r.stdout.strip()
        if r.returncode != 0 or not any(path.startswith(s + '/') for s in stages):
            errors.append('man -w %s: %s' % (name, path or r.stderr.strip()))
    print('%d names looked up with man -w' % len(names))
    return 0


# ---- results and threads against the header ----

DEFINE = re.compile(r'\s*#\s*define\s+([A-Z][A-Z0-9_]*)\s+\(?\s*(-?(?:0x[0-9A-Fa-f]+|\d+))'
                    r'[uUlL]*\s*\)?\s*(/\*.*)?$')
SHOWN_VALUE = re.compile(r'\b([A-Z][A-Z0-9_]{2,})"?\s+\((-?(?:0x[0-9a-fA-F]+|\d+))\)')
CODE_ITEM = re.compile(r'\.BR ([A-Z][A-Z0-9_]*) " \((\\?-?\d+)\)"$')


class Header:
    """What the contract check reads of a public header."""

    def __init__(self, path):
        self.path = path
        self.file = os.path.basename(path)
        self.text = open(path).read()
        self.values = {}   # macro: numeric value
        self.runs = []     # runs of commented numeric macros, in order
        run = []
        for line in self.text.split('\n'):
            m = DEFINE.match(line)
            if m:
                self.values[m.group(1)] = int(m.group(2), 0)
                if m.group(3):
                    run.append(m.group(1))
                    continue
            elif run and re.match(r'\s+\S', line) and not line.lstrip().startswith('#'):
                continue  # a comment that goes on from the line above
            if len(run) > 1:
                self.runs.append(run)
            run = []
        if len(run) > 1:
            self.runs.append(run)
        self.includes = re.findall(r'^\s*#\s*include\s*"([^"]+)"', self.text, flags=re.M)

    def first_comment(self):
        """The text of the first comment after the licence lines."""
        for m in re.finditer(r'/\*(.*?)\*/', self.text, flags=re.S):
            body = m.group(1)
            if 'SPDX-' in body:
                continue
            return [re.sub(r'^\s*\* ?', '', l) for l in body.split('\n')]
        return []

    def threads(self):
        """The paragraphs of the first comment from the one that starts with
        "Threads:" up to the next that starts with a label of its own
        ("Results:", say) or the end; None without one."""
        lines = self.first_comment()
        for i, l in enumerate(lines):
            if l.startswith('Threads: '):
                out = [l[len('Threads: '):]]
                for j in range(i + 1, len(lines)):
                    if re.match(r'[A-Z][a-z]+(?: [a-z]+)*: ', lines[j]) and not lines[j - 1].strip():
                        break
                    out.append(lines[j])
                return ' '.join(' '.join(out).split())
        return None

    def function_comments(self):
        """{function: the comment right above it}; a comment above a run of
        declarations (no blank line between) belongs to each of them."""
        src = self.text
        out = {}
        comment = None
        pos = 0
        for m in re.finditer(r'/\*.*?\*/|\n\s*\n|[^;{}]*?\b(\w+)\s*\([^;{}]*\)\s*;', src, flags=re.S):
            tok = m.group(0)
            if tok.startswith('/*'):
                comment = ' '.join(re.sub(r'^\s*\* ?', '', l) for l in tok[2:-2].split('\n'))
            elif not tok.strip():
                comment = None
            elif m.group(1) and comment and 'typedef' not in tok and '#' not in tok.strip()[:1]:
                out[m.group(1)] = comment
        return out


def page_includes(page):
    synopsis = roff_text(page.section_lines('SYNOPSIS'), page.file)
    return [m.group(1) for l in synopsis for m in [re.match(r'\s*#include\s*<([^>]+)>', l)] if m]


def find_header(name, dirs, beside=None):
    for d in ([beside] if beside else []) + dirs:
        path = os.path.join(d, name)
        if os.path.isfile(path):
            return path
    return None


def headers_of(page, dirs, errors):
    """The headers the page includes, then the project headers they include."""
    own, seen, queue = [], set(), []
    for inc in page_includes(page):
        path = find_header(inc, dirs)
        if not path:
            errors.append('%s: includes <%s>, which no --include folder holds' % (page.file, inc))
            continue
        queue.append(path)
    own = list(queue)
    out = []
    while queue:
        path = queue.pop(0)
        if path in seen:
            continue
        seen.add(path)
        h = Header(path)
        out.append(h)
        for inc in h.includes:
            sub = find_header(inc, dirs, os.path.dirname(path))
            if sub:
                queue.append(sub)
    return [h for h in out if h.path in own], out


def return_value_parts(page):
    """RETURN VALUE as (code items, other text): each item is (macro,
    value text, its text); the other text is everything else."""
    lines = page.section_lines('RETURN VALUE')
    items, plain, i = [], [], 0
    while i < len(lines):
        m = CODE_ITEM.match(lines[i + 1]) if lines[i].startswith('.TP') and i + 1 < len(lines) else None
        if m:
            j, body = i + 2, []
            while j < len(lines) and not re.match(r'\.(TP|PP|IP|SH|SS)\b', lines[j]):
                body.append(lines[j])
                j += 1
            items.append((m.group(1), m.group(2).replace('\\', ''), ' '.join(roff_text(body, page.file))))
            i = j
            continue
        plain.append(lines[i])
        i += 1
    return items, ' '.join(roff_text(plain, page.file))


def documented_codes(page, functions, items, text):
    """{function: the codes RETURN VALUE gives it}."""
    names = sorted(functions, key=len, reverse=True)
    if not names:
        return {}
    mention = re.compile(r'\b(%s)\(\)' % '|'.join(map(re.escape, names)))
    codes = {f: set() for f in functions}
    for code, _, body in items:
        # An entry that starts with "f(), g():" holds for those alone.
        lead = re.match(r'\s*((?:\w+\(\),?\s*)+):', body)
        named = mention.findall(lead.group(1)) if lead else []
        for f in named or functions:
            codes[f].add(code)
    # The other text: each sentence part about "f()" (or "f() and g()")
    # runs to the next mention of a function.
    marks = list(mention.finditer(text))
    k = 0
    while k < len(marks):
        group = [marks[k]]
        while k + 1 < len(marks) and re.fullmatch(
                r'\s*(,|and|or|, and)\s*', text[marks[k].end():marks[k + 1].start()]):
            k += 1
            group.append(marks[k])
        end = marks[k + 1].start() if k + 1 < len(marks) else len(text)
        words = set(re.findall(r'\b[A-Z][A-Z0-9_]+\b', text[group[-1].end():end]))
        for g in group:
            codes[g.group(1)] |= words
        k += 1
    return codes


def check_contract(args, errors):
    pages = [p for p in pages_of(args.stage) if not p.link and p.section == '3']
    checked = 0
    for p in pages:
        if not page_includes(p):
            continue  # an overview page
        checked += 1
        own, every = headers_of(p, args.include, errors)
        values = {}
        for h in every:
            values.update(h.values)

        # Threads, word for word.
        want = [h.threads() for h in own]
        have = ' '.join(' '.join(roff_text(p.section_lines('THREAD SAFETY'), p.file)).split())
        if None in want:
            errors.append('%s: the first comment of <%s> has no "Threads:" paragraph' % (
                p.file, own[want.index(None)].file))
        elif ' '.join(want) != have:
            errors.append('%s: THREAD SAFETY differs from the "Threads:" paragraph of %s:\n'
                          '  page:   %s\n  header: %s' % (p.file, ', '.join(h.file for h in own),
                                                         have, ' '.join(want)))

        # Values shown with a name, in the page and in the headers' comments.
        texts = [(p.file, ' '.join(roff_text(p.lines, p.file)))]
        texts += [(h.file, ' '.join(re.findall(r'/\*(.*?)\*/', h.text, flags=re.S))) for h in own]
        for where, text in texts:
            for m in re.finditer(SHOWN_VALUE, text):
                name, shown = m.group(1), int(m.group(2), 0)
                if name in values and values[name] != shown:
                    errors.append('%s: shows %s (%s), the header defines %s' % (
                        where, name, m.group(2), values[name]))
        items, rest = return_value_parts(p)
        for code, shown, _ in items:
            if code not in values:
                errors.append('%s: RETURN VALUE lists %s, which the header does not define' % (
                    p.file, code))
            elif values[code] != int(shown, 0):
                errors.append('%s: RETURN VALUE gives %s as %s, the header as %s' % (
                    p.file, code, shown, values[code]))

        # Runs of codes, whole.
        listed = {code for code, _, _ in items}
        for h in own:
            for run in h.runs:
                if listed & set(run) and not set(run) <= listed:
                    errors.append('%s: RETURN VALUE lists some of the codes of %s but not %s' % (
                        p.file, h.file, ', '.join(c for c in run if c not in listed)))

        # Each function's codes.
        codes = {c for h in every for run in h.runs for c in run if c in listed}
        functions = name_entries(p)[1:]
        given = documented_codes(p, functions, items, rest)
        comments = {}
        for h in own:
            comments.update(h.function_comments())
        for f in functions:
            # A sentence that names another function of the page speaks of
            # that one's codes.
            others = [g for g in functions if g != f]
            sentences = re.split(r'(?<=[.;])\s+', comments.get(f, ''))
            own_text = ' '.join(t for t in sentences
                                if not any(re.search(r'\b%s\b' % re.escape(g), t) for g in others))
            said = set(re.findall(r'\b[A-Z][A-Z0-9_]+\b', own_text)) & codes
            for c in sorted(said - given.get(f, set())):
                errors.append('%s: <%s> gives %s for %s(), RETURN VALUE does not' % (
                    p.file, own[0].file, c, f))
    print('%d pages checked against their headers' % checked)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('check', choices=['format', 'names', 'lookup', 'contract'])
    ap.add_argument('--stage', action='append', required=True)
    ap.add_argument('--include', action='append', default=[])
    ap.add_argument('--exports', nargs='+', default=[])
    args = ap.parse_args()
    errors = []
    rc = {'format': check_format, 'names': check_names, 'lookup': check_lookup,
          'contract': check_contract}[args.check](args, errors)
    for e in errors:
        print('FAIL:', e)
    if errors:
        return 1
    return rc


if __name__ == '__main__':
    sys.exit(main())
