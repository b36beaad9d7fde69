// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// orvo_system("true") against the C library's system("true"), each with
// RLIMIT_NOFILE at 1024 and at the hard limit, in one run. The command's
// own start-up dominates; what differs is process creation, the signal
// handling around it and, for orvo_system, closing the inherited
// descriptors: one close_range call; on kernels without it, the listing of
// /proc/self/fd (orvo_system_fd_dir); without /proc, the per-descriptor
// loop (orvo_system_loop), whose cost grows with the limit.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <sys/resource.h>

#include "sys/syscmd_internal.h"
#include "syscmd.h"

namespace {

int no_close_range(unsigned)
{
    errno = ENOSYS;
    return -1;
}

int libc_system(const char *cmd)
{
    return std::system(cmd);
}

// Runs `run("true")` with the soft descriptor limit at 1024 (argument 0)
// or at the hard limit (argument 1), and puts the limit back afterwards.
enum close_method { by_close_range, by_fd_dir, by_loop };

template <int (*run)(const char *), close_method method>
void run_true(benchmark::State &state)
{
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit lim = saved;
    if (state.range(0) != 0)
        lim.rlim_cur = saved.rlim_max;
    else
        lim.rlim_cur = saved.rlim_max < 1024 ? saved.rlim_max : 1024;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        state.SkipWithError("setrlimit failed");
        return;
    }
    if (method != by_close_range)
        sysutil::set_close_from(no_close_range);
    if (method == by_loop)
        sysutil::set_fd_dir("/nonexistent/fd");
    for (auto _ : state) {
        int r = run("true");
        benchmark::DoNotOptimize(r);
    }
    sysutil::set_close_from(nullptr);
    sysutil::set_fd_dir(nullptr);
    setrlimit(RLIMIT_NOFILE, &saved);
    state.counters["nofile"] = static_cast<double>(lim.rlim_cur);
}

void limits(benchmark::internal::Benchmark *b)
{
    b->ArgName("hard_limit")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK_TEMPLATE(run_true, libc_system, by_close_range)->Name("libc_system")->Apply(limits);
BENCHMARK_TEMPLATE(run_true, orvo_system, by_close_range)->Name("orvo_system")->Apply(limits);
BENCHMARK_TEMPLATE(run_true, orvo_system, by_fd_dir)->Name("orvo_system_fd_dir")->Apply(limits);
BENCHMARK_TEMPLATE(run_true, orvo_system, by_loop)->Name("orvo_system_loop")->Apply(limits);
BENCHMARK_MAIN();
