// SPDX-License-Identifier: GPL-2.0-only OR MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The user-space side of the platform layer: the system allocator and
 * sched_yield. The allocation functions are weak definitions: the test
 * harness's allocation seam (tests/kquib/support/bus_platform_seam.c)
 * gives strong ones that make chosen allocations fail and count the
 * blocks still held, and replaces these wherever a test program links it.
 */
#ifndef __KERNEL__ /* user space only; empty in a kernel build */

#include <sched.h>
#include <stdlib.h>

#include "bus_platform.h"

__attribute__((weak)) void *bus_alloc(size_t size)
{
	return malloc(size ? size : 1);
}

__attribute__((weak)) void *bus_zalloc(size_t size)
{
	return calloc(1, size ? size : 1);
}

__attribute__((weak)) void bus_free(void *p)
{
	free(p);
}

void bus_yield(void)
{
	sched_yield();
}

#endif /* !__KERNEL__ */
