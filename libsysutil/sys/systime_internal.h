/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Seam between the system clock and RTC operations and the calls they
// make: tests point it at a table of their own to see which time is set,
// which device opens and which record is written, and to fail any step,
// without touching the machine's clock or devices. Not exported.
#ifndef SYSUTIL_SYS_SYSTIME_INTERNAL_H
#define SYSUTIL_SYS_SYSTIME_INTERNAL_H

#include <ctime>
#include <sys/time.h>

namespace sysutil {

struct rtc_sys_ops {
    // Sets the system time (CLOCK_REALTIME); 0 or -1 with errno.
    int (*set_realtime)(const struct timespec *ts);
    // Sets the system time and the kernel's time zone together.
    int (*set_timeofday)(const struct timeval *tv, const struct timezone *tz);
    // Opens an RTC device path; flags hold the access mode and O_CLOEXEC.
    int (*open_device)(const char *path, int flags);
    // RTC_RD_TIME / RTC_SET_TIME on an opened device; arg is a struct rtc_time.
    int (*ioctl_device)(int fd, unsigned long request, void *arg);
    int (*close_device)(int fd);
};

// Replaces the table behind orvo_set_time and orvo_hwclock_s; null restores
// the system's. Returns the previous table. The table must outlive its use.
const rtc_sys_ops *set_rtc_sys_ops(const rtc_sys_ops *ops) noexcept;

// Forgets the registered RTC callbacks (the exported interface can only
// replace them), so that each test starts from a library without a pair.
void reset_rtc_callbacks() noexcept;

} // namespace sysutil

#endif
