/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * System clock and real-time clock (RTC). orvo_set_time sets the system
 * time and then writes the same moment into the RTC; orvo_hwclock_s loads
 * the system time from the RTC, as at boot, and gives the kernel the
 * process's time zone (TZ).
 * The RTC keeps local time, not UTC. The device is the first of
 * "/dev/rtc", "/dev/rtc0" and "/dev/misc/rtc" that opens; boards without
 * such a device register a pair of callbacks that stand in for it.
 *
 * Both clock operations hold date_mutex from start to end. Programs may
 * take it themselves around their own clock changes.
 *
 * Threads: The clock operations may be called from any thread; they
 * serialise on date_mutex. orvo_rtc_time_callback_init() takes no lock:
 * register the pair before the clock operations are used.
 */
#ifndef SYSUTIL_SYSTIME_H
#define SYSUTIL_SYSTIME_H

#include <pthread.h>
#include <time.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* Results of the clock operations and of the callback registration. */
#define ORVO_TIME_OK 0
#define ORVO_TIME_ERR (-1)

/* Stand-ins for a board whose RTC is not a character device. Both work
 * in local time and are called with date_mutex held (they must not take
 * it). rtc_set's result is ignored; rtc_get returns 0 when it filled the
 * record. */
typedef struct rtc_time_callbacks {
    int (*rtc_set)(struct tm *tm);
    int (*rtc_get)(struct tm *tm);
} rtc_time_callbacks;

/* Serialises changes of the system clock and the RTC. A default mutex
 * (not recursive), statically initialised. */
SYSUTIL_API extern pthread_mutex_t date_mutex;

/* Sets the system time to `t` (seconds since 1970, UTC), then writes the
 * same moment as local time into the RTC, or hands it to the registered
 * rtc_set when no device opens. ORVO_TIME_ERR when the system time cannot
 * be set (the RTC is not touched) or the RTC write fails (the system time
 * stays set); ORVO_TIME_OK otherwise, also when there is no RTC at all. */
SYSUTIL_API int orvo_set_time(time_t t);

/* Reads the RTC (or the registered rtc_get when no device opens) as local
 * time and sets the system time from it; the kernel's time zone is set
 * from the process's time zone (TZ, read with tzset), not from the RTC.
 * ORVO_TIME_OK, also when there is nothing to read from or rtc_get
 * declines (nothing changes then); ORVO_TIME_ERR when the RTC read or the
 * setting fails. */
SYSUTIL_API int orvo_hwclock_s(void);

/* Copies both functions of `cb` into library-wide storage, replacing an
 * earlier pair. ORVO_TIME_ERR, with the earlier pair kept, when `cb` or
 * either function is null. Not locked: register before the clock
 * operations are used. */
SYSUTIL_API int orvo_rtc_time_callback_init(const rtc_time_callbacks *cb);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_SYSTIME_H */
