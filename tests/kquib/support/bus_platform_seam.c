// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The allocation seam of the bus core (see bus_platform_test.h): strong
 * definitions of bus_alloc, bus_zalloc and bus_free that replace the weak
 * ones of core/bus_platform_user.c in every program that links this, so
 * that tests make chosen allocations fail and count the blocks still
 * held. Counters are atomics: threaded tests allocate from several
 * threads.
 */
#include <errno.h>
#include <stdlib.h>

#include "core/bus_platform.h"
#include "kquib/support/bus_platform_test.h"

static uint32_t alloc_calls;
static uint32_t fail_from = 0xffffffffu;
static uint32_t fail_until;
static int32_t live_blocks;

void bus_platform_fail_alloc(uint32_t skip, uint32_t count)
{
	uint32_t now = __atomic_load_n(&alloc_calls, __ATOMIC_SEQ_CST);

	__atomic_store_n(&fail_from, count ? now + skip : 0xffffffffu,
			 __ATOMIC_SEQ_CST);
	__atomic_store_n(&fail_until, now + skip + count, __ATOMIC_SEQ_CST);
}

int32_t bus_platform_live_blocks(void)
{
	return __atomic_load_n(&live_blocks, __ATOMIC_SEQ_CST);
}

uint32_t bus_platform_alloc_calls(void)
{
	return __atomic_load_n(&alloc_calls, __ATOMIC_SEQ_CST);
}

/* A failing call sets errno as malloc would. */
static int should_fail(void)
{
	uint32_t call = __atomic_fetch_add(&alloc_calls, 1, __ATOMIC_SEQ_CST);
	uint32_t from = __atomic_load_n(&fail_from, __ATOMIC_SEQ_CST);

	if (call >= from &&
	    call < __atomic_load_n(&fail_until, __ATOMIC_SEQ_CST)) {
		errno = ENOMEM;
		return 1;
	}
	return 0;
}

static void *counted(void *p)
{
	if (p)
		__atomic_fetch_add(&live_blocks, 1, __ATOMIC_SEQ_CST);
	return p;
}

void *bus_alloc(size_t size)
{
	if (should_fail())
		return NULL;
	return counted(malloc(size ? size : 1));
}

void *bus_zalloc(size_t size)
{
	if (should_fail())
		return NULL;
	return counted(calloc(1, size ? size : 1));
}

void bus_free(void *p)
{
	if (!p)
		return;
	__atomic_fetch_sub(&live_blocks, 1, __ATOMIC_SEQ_CST);
	free(p);
}
