/* SPDX-License-Identifier: GPL-2.0-only */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/* The kernel netlink transport: kernel_transport_ops over one netlink
 * socket of protocol 30, the input callback and the module's bus lock.
 * The envelope and its constants are in kquib/kquib_wire.h. */
#ifndef KQUIB_TRANSPORT_H
#define KQUIB_TRANSPORT_H

#include "core/bus_endpoint.h"
#include "kquib/kquib_wire.h"

/* open gives this value for all three handles of the kernel endpoint. */
#define KQUIB_HANDLE          1
/* The rate limit of the module's log lines: at most KQUIB_LOG_BURST lines
 * of the transport's failures per KQUIB_LOG_INTERVAL (jiffies, that is
 * KQUIB_LOG_SECONDS), and one "peer table full" line. */
#define KQUIB_LOG_SECONDS     5
#define KQUIB_LOG_INTERVAL    (KQUIB_LOG_SECONDS * HZ)
#define KQUIB_LOG_BURST       10

struct sk_buff;

#ifdef __cplusplus
extern "C" {
#endif

extern const struct bus_transport_ops kernel_transport_ops;

/* What nl_input hands each message to (msg_recv_handler once loaded). */
extern int32_t (*bus_receive_entry)(int32_t handle);

/* The netlink input callback: one message to port 0, dispatched under the
 * bus lock in the sender's context. */
void nl_input(struct sk_buff *skb);

/*
 * One round of bus_receive for the kernel endpoint over the message that
 * nl_input is handing over, verified and dispatched where it lies in the
 * message buffer (the table's recv would copy it into rx_buf first).
 * BUS_ERR_NOTHING when no message is pending, otherwise as bus_receive.
 * With quib_lock held.
 */
int32_t kquib_receive_pending(struct bus_endpoint *ep);

/*
 * bus_sendto for the kernel endpoint with the frame built in the netlink
 * message it goes out in (the table's send would copy the frame built in
 * tx_buf once more): the same checks, log lines and results as bus_sendto
 * over kernel_transport_ops, and tx_buf is not used. With quib_lock held.
 */
int32_t kquib_sendto_direct(struct bus_endpoint *ep, int32_t handle, uint32_t msg_id,
			    const void *payload, uint32_t len, uint32_t dst_id);

/* Prepares the module lock and starts listening for released sockets;
 * the first thing module initialisation does. 0, or -1 (logged). */
int kquib_transport_init(void);
/* Stops listening for released sockets; no notification runs once it
 * returns. May sleep. */
void kquib_transport_exit(void);

/* Whether a socket of protocol 30 in the initial namespace was released
 * since the last call (then every peer entry is to be looked at with
 * kquib_sender_gone). With quib_lock held (kquib_lock). */
bool kquib_take_released(void);

/* Whether a sender reference of a peer entry (see recv_sender) names a
 * socket that has been released. With quib_lock held. */
bool kquib_sender_gone(void *ref);

/* The module's one lock (quib_lock), recursive for the thread holding it.
 * Exports hold it around every use of the kernel endpoint; see the lock
 * order at the top of kquib_transport.c. May sleep. */
void kquib_lock(void);
void kquib_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
