/* SPDX-License-Identifier: GPL-2.0-only */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * kquib module interface for other kernel modules: attach handlers for
 * message ids, send messages over the bus, push log records to the
 * user-space log collector, and read the wall clock.
 *
 * The exports that attach, detach, receive, send or log take the module's
 * mutex and may sleep: call them from process context. msg_debug, k_time
 * and k_localtime take no lock and may be called anywhere. Handlers
 * run in the context of the task that sent the message, one message at a
 * time system-wide; a handler must not detach itself, and a send from a
 * handler to the kernel endpoint itself (msg_send of an id the kernel
 * handles, msg_sendto to 0) is refused with -1.
 *
 * Tested on Linux 3.10.14 (32-bit MIPS) and on Debian's 6.1 kernels
 * (x86_64 and 32-bit MIPS).
 */
#ifndef KQUIB_H
#define KQUIB_H

/* This header and the bus's wire header are installed for modules that
 * call the exports, and are all they need (see the README). The wire
 * header holds the log record, BUS_MSG_LOG and BUS_LOG_ENDPOINT. */
#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif
#include "kquib/kquib_wire.h"

struct bus_endpoint;

/*
 * A message handler: called with the kernel endpoint, the payload (valid
 * only during the call), its length and the sender's endpoint id. The
 * result is ignored. The same type as the bus core's msg_handler; where
 * both are seen (the module's own sources) the compiler checks that they
 * agree.
 */
typedef int32_t (*msg_handler)(struct bus_endpoint *ep, const void *payload,
			       uint32_t len, uint32_t sender);

/* vsnprintf size for a log record's text: at most 158 characters and the
 * zero. */
#define BUS_LOG_TEXT_FORMAT   159u
/* Ids refused by the exports besides the control ids 1..32. */
#define KQUIB_RESERVED_FIRST  12289u
#define KQUIB_RESERVED_LAST   20480u
/* Fixed offset of k_localtime: eight hours, no time zone, no DST. */
#define KQUIB_LOCAL_OFFSET    28800u
/*
 * The kernel endpoint's peer table holds at most this many user-space
 * peers (a device runs a few dozen bus processes; any local user may
 * announce, and each entry and its id list, up to 8 KiB, are atomic
 * allocations). An announcement from a new peer while the table is full is
 * refused and logged ("peer table full: announcement refused | error", once
 * until the table has had room again); peers already in it may always
 * announce again. An entry goes with its peer's goodbye, with the release
 * of its socket (a process that exits or is killed), or when a forward
 * finds no socket at its port.
 */
#define KQUIB_MAX_PEERS       256u

#ifdef __cplusplus
extern "C" {
#endif

/* Output of k_localtime, with the meanings rtc_time_to_tm gives them. */
struct bus_local_tm {
	int32_t sec;
	int32_t min;
	int32_t hour;
	int32_t mday;
	int32_t mon;
	int32_t year;
};

/* 0; -1 id refused; -2 handler missing or no endpoint; -3 already
 * attached; -4 out of memory. Re-announces the handler list. */
int32_t msg_attach_handler(uint32_t msg_id, msg_handler handler);
/* 0 (also when not attached); -1 id refused; -2 handler missing or no
 * endpoint. Waits until no dispatch is inside the handler. */
int32_t msg_detach_handler(uint32_t msg_id, msg_handler handler);
/* The kernel endpoint's main handle (1); -2 without an endpoint. */
int32_t msg_get_fd(void);
/* Receives and dispatches pending messages: -1 for a foreign handle,
 * otherwise the first non-zero bus_receive result (usually -6). */
int32_t msg_recv_handler(int32_t handle);
/* To the kernel's own handlers, then to every peer that announced the id.
 * 0; -1 id refused or a send failed; -2 no endpoint; -7 payload too long. */
int32_t msg_send(uint32_t msg_id, const void *payload, uint32_t len);
/* One frame to endpoint dst (0 is the kernel itself). 0; -1 id refused,
 * local-only id to another endpoint, or send failed; -2; -7. */
int32_t msg_sendto(uint32_t msg_id, const void *payload, uint32_t len, uint32_t dst);
/* Checks its arguments and produces nothing: 0, or -1. */
int32_t msg_debug(uint32_t level, const char *tag, uint32_t value, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
/* Sends a log record to endpoint 5000 while some peer announced id 34.
 * 0 whether or not it was sent; -1 no endpoint, tag or format missing. */
int32_t msg_push_log(uint32_t level, const char *tag, uint32_t value, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
/* Wall-clock seconds since 1970 UTC, also stored; 0 when where is none. */
uint32_t k_time(uint32_t *where);
/* Broken-down time of *secs + 8 hours; none when a pointer is missing. */
struct bus_local_tm *k_localtime(const uint32_t *secs, struct bus_local_tm *tm);

#ifdef __cplusplus
}
#endif

#endif
