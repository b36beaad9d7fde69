/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Elapsed-time readings that the rest of the library measures with. Neither
 * depends on the wall clock, so setting the system time disturbs neither.
 *
 * Threads: Both take no lock and may be called from any thread at any
 * time.
 */
#ifndef SYSUTIL_SYSCLOCK_H
#define SYSUTIL_SYSCLOCK_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* Microseconds on the monotonic clock (CLOCK_MONOTONIC); 0 when the clock
 * cannot be read. Never goes backwards. */
SYSUTIL_API int64_t orvo_get_us(void);

/* Whole seconds since boot, from sysinfo(). */
SYSUTIL_API int32_t get_sys_uptime(void);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_SYSCLOCK_H */
