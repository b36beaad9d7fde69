/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Seams of the user-space platform layer for tests: make chosen allocations
 * fail and count the blocks the core holds. User space only.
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
