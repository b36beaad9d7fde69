/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The allocation seam of the bus core in user space (bus_platform_seam.c,
 * in the kquib_alloc_seam archive): make chosen allocations fail and count
 * the blocks the core holds. A program that calls these gets the seam's
 * bus_alloc, bus_zalloc and bus_free in place of the plain ones.
 */
#ifndef KQUIB_BUS_PLATFORM_TEST_H
#define KQUIB_BUS_PLATFORM_TEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The allocation after the next `skip` ones fails, and so do the `count`
 * - 1 after it; count 0 switches failures off.
 */
void bus_platform_fail_alloc(uint32_t skip, uint32_t count);
/* Blocks handed out by bus_alloc/bus_zalloc and not yet freed. */
int32_t bus_platform_live_blocks(void);
/* Allocation requests seen since start (failed ones included). */
uint32_t bus_platform_alloc_calls(void);

#ifdef __cplusplus
}
#endif

#endif /* KQUIB_BUS_PLATFORM_TEST_H */
