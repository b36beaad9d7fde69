// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The window of a benchmark program's --count mode under callgrind: the
// instructions of `work` alone, in a dump named "measured", which
// callgrind_per (bench/callgrind.sh) and bench/report.py read. Under
// valgrind --instr-atstart=no nothing before it is counted; outside
// valgrind the requests do nothing.
#ifndef SYSUTIL_BENCH_MEASURED_H
#define SYSUTIL_BENCH_MEASURED_H

#include <valgrind/callgrind.h>

template <typename F>
void callgrind_measured(F &&work)
{
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    work();
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("measured");
}

#endif
