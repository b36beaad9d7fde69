#!/bin/bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Cross-builds libsysutil, kquib's user-space parts and the test suite for
# the device's processor (32-bit little-endian MIPS) and runs every test
# under qemu-user: the "mipsel" stage of scripts/test.sh on its own, the
# quick local run (CI runs the suite on a MIPS kernel: stage "mipsguest").
# Usage: scripts/cross-test.sh [work-dir]     (default: build-mipsel)
# The build itself is in <work-dir>/mipsel; the ctest log beside it.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
STAGES=mipsel exec "$here/scripts/test.sh" "${1:-$here/build-mipsel}"
