/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * What the bus core needs from its surroundings, and nothing more: fixed-size
 * integer types, allocation that never sleeps, memory copies, intrusive list
 * links, a way to give up the processor while waiting, keeping a failure's
 * errno for the caller (user space), the lock object that the transport's
 * lock operations work on, and the platform's own frame CRC where it has a
 * good one.
 *
 * The same core sources are compiled into the kernel module (__KERNEL__
 * defined) and into user-space programs and tests; this header is the only
 * place where the two differ. Every core source includes this header and the
 * other bus headers, nothing else.
 */
#ifndef KQUIB_BUS_PLATFORM_H
#define KQUIB_BUS_PLATFORM_H

#ifdef __KERNEL__

#include <linux/types.h>
#include <linux/list.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/crc32.h>

/*
 * The frame CRC is the kernel's crc32_be where the kernel's CRC library is
 * built (in or as a module, which the module then depends on) with its
 * eight-bytes-per-step tables: the same CRC (most significant bit first,
 * no inversion inside: bus_crc32(d) == crc32_be(~0, d) ^ ~0), the same
 * method as the core's own, and its code and tables lie in the kernel
 * image, which on MIPS needs no TLB entries, where a module's lie in
 * mapped memory. Where the library takes one byte or one bit per
 * step (CRC32_SARWATE, CRC32_BIT), four bytes, or is absent, the core's
 * own tables serve instead (bus_crc32.c).
 */
#if IS_ENABLED(CONFIG_CRC32) && defined(CONFIG_CRC32_SLICEBY8)
#define BUS_PLATFORM_CRC32 1
static inline uint32_t bus_platform_crc32(uint32_t reg, const void *data, uint32_t len)
{
	return crc32_be(reg, (const unsigned char *)data, len);
}
#endif

/*
 * Allocations never sleep. The module makes every one in process context
 * (an export's caller, or the sender of a netlink message, whose input the
 * netlink core hands over in that sender's context) with the module lock
 * held, so sleeping would be allowed; it is not done because that lock
 * serialises every send and dispatch on the bus (kernel/kquib_transport.c),
 * and waiting for memory reclaim under it would stall them all. A failed
 * allocation is reported as out of memory instead.
 */
static inline void *bus_alloc(size_t size)
{
	return kmalloc(size, GFP_ATOMIC);
}

static inline void *bus_zalloc(size_t size)
{
	return kzalloc(size, GFP_ATOMIC);
}

static inline void bus_free(void *p)
{
	kfree(p);
}

/* Gives other tasks a chance to run while a waiter polls a counter. */
static inline void bus_yield(void)
{
	cond_resched();
}

/* The kernel has no errno to keep for a caller. */
static inline int bus_errno_save(void)
{
	return 0;
}

static inline void bus_errno_restore(int err)
{
	(void)err;
}

typedef struct list_head bus_list_t;

#define bus_list_entry(ptr, type, member) list_entry(ptr, type, member)

static inline void bus_list_init(bus_list_t *head)
{
	INIT_LIST_HEAD(head);
}

/* Inserts link right after head, so lists read newest first. */
static inline void bus_list_add_head(bus_list_t *link, bus_list_t *head)
{
	list_add(link, head);
}

static inline void bus_list_del(bus_list_t *link)
{
	list_del(link);
}

static inline int bus_list_empty(const bus_list_t *head)
{
	return list_empty(head);
}

#else /* user space */

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Plain malloc/calloc/free (core/bus_platform_user.c); the test harness
 * replaces them with counting ones that can fail on demand
 * (tests/kquib/support/bus_platform_test.h).
 */
void *bus_alloc(size_t size);
void *bus_zalloc(size_t size);
void bus_free(void *p);
/* sched_yield(). */
void bus_yield(void);

#ifdef __cplusplus
}
#endif

/* errno of a failure that is to reach the caller after later calls. */
static inline int bus_errno_save(void)
{
	return errno;
}

static inline void bus_errno_restore(int err)
{
	errno = err;
}

/* Circular doubly linked list link; a removed link is poisoned. */
typedef struct bus_list_link {
	struct bus_list_link *next;
	struct bus_list_link *prev;
} bus_list_t;

#define BUS_LIST_POISON1 ((bus_list_t *)(uintptr_t)0x00100100u)
#define BUS_LIST_POISON2 ((bus_list_t *)(uintptr_t)0x00200200u)

#define bus_list_entry(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))

static inline void bus_list_init(bus_list_t *head)
{
	head->next = head;
	head->prev = head;
}

/* Inserts link right after head, so lists read newest first. */
static inline void bus_list_add_head(bus_list_t *link, bus_list_t *head)
{
	bus_list_t *first = head->next;

	link->next = first;
	link->prev = head;
	first->prev = link;
	head->next = link;
}

static inline void bus_list_del(bus_list_t *link)
{
	link->next->prev = link->prev;
	link->prev->next = link->next;
	link->next = BUS_LIST_POISON1;
	link->prev = BUS_LIST_POISON2;
}

static inline int bus_list_empty(const bus_list_t *head)
{
	return head->next == head;
}

#endif /* __KERNEL__ */

/*
 * A lock object is one 32-bit word owned by the transport: the kernel table
 * keeps its state in it, a user-space table may keep an index into its own
 * table of mutexes. The core only passes its address to the lock operations.
 */
typedef uint32_t bus_lock_t;

#endif /* KQUIB_BUS_PLATFORM_H */
