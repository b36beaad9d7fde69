# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
"""What the header checks share: one test program compiled, its result printed."""
import subprocess


def compiles(label, command, src, text):
    """Writes `text` to `src` and runs `command` with `src` added; prints
    "LABEL: ok", or "LABEL: FAILED" and the compiler's output. True when it
    compiled."""
    with open(src, 'w') as f:
        f.write(text)
    r = subprocess.run([*command, src], capture_output=True, text=True)
    print(f'{label}: {"ok" if r.returncode == 0 else "FAILED"}')
    if r.returncode:
        print(r.stdout + r.stderr)
    return r.returncode == 0
