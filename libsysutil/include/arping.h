/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * ARP probe: asks on the local link whether a host answers for an IPv4
 * address, for example before an address is taken. Blocks the calling
 * thread for at most about the timeout, uses a socket of its own (a
 * SOCK_PACKET socket, so it needs CAP_NET_RAW) and keeps no state.
 *
 * Threads: Safe from any thread; it keeps no state. Several probes may run
 * at once.
 */
#ifndef SYSUTIL_ARPING_H
#define SYSUTIL_ARPING_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* Results of arpping. */
#define ARPPING_ERROR (-1)      /* the probe did not run */
#define ARPPING_CONFLICT 0      /* the target answered, not from `expected` */
#define ARPPING_NO_CONFLICT 1   /* silence, a reply from `expected`, or a
                                   failure after the socket was made */

/* Size of the request frame on the wire, and of the longest reply read. */
#define ARPPING_FRAME_LEN 60
/* A reply shorter than this is not looked at. */
#define ARPPING_REPLY_MIN 42
/* Characters of the interface name that are used; the rest is cut off. */
#define ARPPING_IFNAME_MAX 13

/*
 * Broadcasts one ARP request for `target` on interface `ifname`, with
 * `src_addr` and `src_mac` (6 bytes) as sender, and waits up to
 * `timeout_ms` milliseconds for an ARP reply whose sender address is
 * `target`. Addresses are in network byte order.
 *
 * ARPPING_CONFLICT: the target replied and `expected` is null or differs
 * from the reply's sender hardware address. ARPPING_NO_CONFLICT: the
 * reply came from `expected` (6 bytes), or no reply came in time, or
 * setting the broadcast option, sending (an unknown interface included),
 * waiting or reading failed. ARPPING_ERROR: the packet socket could not
 * be created, or the arguments were refused (negative timeout, null
 * `src_mac` or `ifname`); nothing was sent then.
 *
 * Every pass of the wait costs at least 1 ms of the budget, so frames
 * that are not the reply cannot keep the probe waiting; signals cut into
 * the wait without extending it. A timeout of 0 looks once without waiting.
 */
SYSUTIL_API int arpping(uint32_t target, const uint8_t *expected, uint32_t src_addr,
                        const uint8_t *src_mac, const char *ifname, int timeout_ms);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_ARPING_H */
