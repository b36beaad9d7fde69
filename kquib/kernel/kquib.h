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

/* This header, the bus's wire header and the version header are
 * installed for modules that call the exports, and are all they need
 * (see doc/kernel-builds.md). The wire header holds the log record,
 * BUS_MSG_LOG and BUS_LOG_ENDPOINT; the version header
 * KQUIB_VERSION_NUMBER and the rest, for a module that needs a later
 * kquib. */
#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif
#include "kquib/kquib_version.h"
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
 * Who may join the bus: any local process. The netlink protocol is open
 * to processes without privileges (they may bind any free port, join the
 * control groups and send to port 0), since device daemons often run as
 * users of their own. An endpoint id is a netlink port, and the first
 * socket to bind a port holds that id until it closes it; nothing makes a
 * process give up an id it holds. A squatted id (a process holding the id
 * that a daemon needs, 5000 of the log collector say) makes that daemon's
 * start fail with "Address already in use", and the squatter gets what is
 * sent to the id. What the kernel endpoint does about it:
 *   - log records (msg_push_log) go to endpoint 5000 only while its entry
 *     in the peer table came from a process that may read the kernel log
 *     (CAP_SYSLOG, which syslog(2) asks for), whoever holds the port;
 *   - the module parameters reserved_first and reserved_last reserve the
 *     ids of that range (both 0, the default: none) for privileged
 *     processes (uid 0 or CAP_NET_ADMIN): the kernel endpoint takes no
 *     message from another process on such an id, so it never announces,
 *     is never forwarded to, and gets no answer from the kernel. The
 *     netlink core still lets any process bind the port, and other user
 *     endpoints still hear it: start the daemons that need a reserved id
 *     before unprivileged processes run, and let them keep it.
 *
 * The kernel endpoint's peer table holds at most KQUIB_MAX_PEERS
 * user-space peers (a device runs a few dozen bus processes; each entry
 * and its id list, up to 8 KiB, are atomic allocations). The peers of one
 * user hold at most KQUIB_USER_PEERS entries and KQUIB_USER_IDS announced
 * ids between them, by the user id of the announcing process's
 * credentials; peers of uid 0 and of processes with CAP_NET_ADMIN are held
 * only to the whole table. So one user fills at most its share, however
 * many ports it announces from, and a send costs at most a share's worth
 * of ids per such user. An announcement from a new peer while the table
 * is full, or one that would take its user beyond a share, is refused and
 * logged ("peer table full: announcement refused | error", once until the
 * table has had room again and at most once per 5 seconds);
 * within its share a peer already in the table may always announce again.
 * An entry goes with its peer's goodbye, with the release of its socket (a
 * process that exits or is killed, however many sockets close at once),
 * or when a forward finds no socket at its port; a socket that binds a
 * just released port and announces keeps its own entry.
 *
 * msg_send skips a peer whose receive queue is full (it reads slowly or
 * not at all) and delivers to the others; its result is -1 all the same.
 * The module's log lines (the "%s | error" lines of failed sends) are rate
 * limited: at most 10 per 5 seconds. Counters under
 * /sys/module/kquib/parameters/: forward_skips (frames not delivered to a
 * peer whose queue was full) and peers_refused (announcements refused).
 */
#define KQUIB_MAX_PEERS       256u
#define KQUIB_USER_PEERS      64u
#define KQUIB_USER_IDS        4096u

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
/* To the kernel's own handlers, then to every peer that announced the id
 * (a peer whose queue is full is skipped, the others still get theirs).
 * 0; -1 id refused or a send failed; -2 no endpoint; -7 payload too long. */
int32_t msg_send(uint32_t msg_id, const void *payload, uint32_t len);
/* One frame to endpoint dst (0 is the kernel itself). 0; -1 id refused,
 * local-only id to another endpoint, or send failed; -2; -7. */
int32_t msg_sendto(uint32_t msg_id, const void *payload, uint32_t len, uint32_t dst);
/* Checks its arguments and produces nothing: 0, or -1. */
int32_t msg_debug(uint32_t level, const char *tag, uint32_t value, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
/* Sends a log record to endpoint 5000 while some peer announced id 34 and
 * the process at 5000 may read the kernel log (see above). 0 whether or
 * not it was sent; -1 no endpoint, tag or format missing. */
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
