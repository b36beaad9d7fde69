/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Seam between the library's time readings and the system: tests point
// these at clocks of their own so that late timers and long waits can be
// driven without waiting. Not exported.
#ifndef SYSUTIL_SYS_CLOCK_INTERNAL_H
#define SYSUTIL_SYS_CLOCK_INTERNAL_H

#include <ctime>
#include <sys/sysinfo.h>

namespace sysutil {

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);
using sysinfo_fn = int (*)(struct sysinfo *);

// Replaces the system calls behind orvo_get_us and get_sys_uptime; null
// restores the real ones. Returns the previous function.
clock_gettime_fn set_clock_gettime(clock_gettime_fn fn) noexcept;
sysinfo_fn set_sysinfo(sysinfo_fn fn) noexcept;

} // namespace sysutil

#endif
