/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The table of transport operations an endpoint runs over. The endpoint does
 * no input, output or locking of its own; a build selects one table (with
 * bus_set_transport) before it creates endpoints, and every endpoint of the
 * process uses it.
 *
 * An operation fails when it gives exactly -1; any other result counts as
 * success wherever the endpoint looks at the result, except for send, where
 * anything other than 0 is a failure passed back to the endpoint's caller
 * (BUS_SEND_GONE and BUS_SEND_FULL as BUS_ERR_FAILED).
 *
 * The last two operations are optional (none in a table leaves them out):
 * a transport that knows who sent a frame tells it (recv_sender), and one
 * whose answer holds a reference to the sender's socket manages it
 * (sender_ref).
 */
#ifndef KQUIB_BUS_TRANSPORT_H
#define KQUIB_BUS_TRANSPORT_H

#include "bus_platform.h"
#include "kquib/kquib_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handle value that marks a handle as not open. */
#define BUS_HANDLE_CLOSED  (-1)
/*
 * What send gives when nothing is bound to the destination id any more (the
 * peer's socket is gone; ECONNREFUSED from netlink). The forwarding of
 * bus_send then forgets that peer, as its goodbye would, and goes on with
 * the next one; every other caller sees BUS_ERR_FAILED. Not a bus result
 * code: it never reaches the endpoint's callers.
 */
#define BUS_SEND_GONE      (-100)
/*
 * What send gives when the destination's receive queue is full (EAGAIN or
 * ENOBUFS from netlink: the peer reads too slowly, or not at all). The
 * forwarding of bus_send skips that peer, counts it and goes on with the
 * next one; every other caller sees BUS_ERR_FAILED. Not a bus result code.
 */
#define BUS_SEND_FULL      (-101)
/* The values the endpoint passes to setup_size and setup_value. */
#define BUS_SETUP_SIZE     32768u
#define BUS_SETUP_VALUE    10u

/*
 * Who sent a received frame, as the transport knows it: the user id of the
 * sending process, what that process may do on the bus, and an opaque
 * reference to its socket (none where the transport keeps none), which
 * tells two sockets that held the same endpoint id apart.
 */
struct bus_sender {
	uint32_t uid;
	uint32_t flags;		/* BUS_SENDER_* */
	void *ref;
};
typedef struct bus_sender bus_sender;

/* The sender is not held to a per-user share of the peer table (root, or
 * a process with the administration capability of the network). */
#define BUS_SENDER_PRIVILEGED  1u
/* The sender may read the kernel log (the capability syslog(2) asks for). */
#define BUS_SENDER_LOG_READER  2u

struct bus_transport_ops {
	/* 0: a new handle, or -1. */
	int32_t (*open)(void);
	/* 1: -1 on failure. */
	int32_t (*setup)(int32_t handle);
	/* 2: size is BUS_SETUP_SIZE, only for the main handle; -1 on failure. */
	int32_t (*setup_size)(int32_t handle, uint32_t size);
	/* 3: value is BUS_SETUP_VALUE; -1 on failure. */
	int32_t (*setup_value)(int32_t handle, uint32_t value);
	/* 4: binds the main handle to the endpoint id and subscribes it to the
	 * groups in group_mask; -1 on failure. */
	int32_t (*bind)(int32_t handle, uint32_t own_id, uint32_t group_mask);
	/* 5: group 0 sends to the endpoint dst_id; a non-zero group broadcasts
	 * to the endpoints subscribed to it (dst_id 0). 0 on success;
	 * BUS_SEND_GONE when a unicast finds nothing bound to dst_id,
	 * BUS_SEND_FULL when its receive queue is full. */
	int32_t (*send)(int32_t handle, const void *frame, uint32_t len,
			uint32_t dst_id, uint32_t group, uint32_t own_id);
	/* 6: places one frame in buf (capacity cap), stores its length and the
	 * sender's endpoint id; -1 when nothing could be received. The stored
	 * length may exceed cap (the endpoint then rejects the frame); a
	 * message that holds fewer bytes than its header claims is stored with
	 * a length above cap, so that it is rejected whatever bytes it holds
	 * and whatever an earlier frame left in buf. */
	int32_t (*recv)(int32_t handle, void *buf, uint32_t cap,
			uint32_t *len, uint32_t *sender);
	/* 7 */
	void (*close)(int32_t handle);
	/* 8: -1 on failure. */
	int32_t (*lock_init)(bus_lock_t *lock);
	/* 9: the result is not looked at. */
	int32_t (*lock_destroy)(bus_lock_t *lock);
	/* 10, 11 */
	void (*lock)(bus_lock_t *lock);
	void (*unlock)(bus_lock_t *lock);
	/* 12, optional: fills in the sender of the frame that the last recv on
	 * handle placed, while that frame is being dispatched; ref is valid
	 * until the dispatch ends unless taken with sender_ref. A transport
	 * without it reports every sender as privileged, as root. */
	void (*recv_sender)(int32_t handle, struct bus_sender *sender);
	/* 13, optional: takes (hold 1) or gives back (hold 0) a reference to
	 * a socket that recv_sender reported; never called with ref none. */
	void (*sender_ref)(void *ref, int hold);
};
typedef struct bus_transport_ops bus_transport_ops;

/* A send's result as the endpoint's callers see it: BUS_SEND_GONE and
 * BUS_SEND_FULL are plain failures everywhere but in the forwarding of
 * bus_send. */
static inline int32_t bus_send_result(int32_t rc)
{
	return rc == BUS_SEND_GONE || rc == BUS_SEND_FULL ? BUS_ERR_FAILED : rc;
}

/*
 * The length a recv stores for a message whose header claims `claimed`
 * frame bytes, of which `present` arrived, into a buffer of `cap` bytes.
 * A claim beyond the bytes present is stored as cap + 1, so the endpoint
 * rejects the message before looking at a byte: neither a valid frame at
 * its start nor bytes an earlier frame left in the buffer can make it
 * pass. A claim above the capacity is kept as it is (rejected as well).
 */
static inline uint32_t bus_recv_length(uint32_t claimed, uint32_t present,
				       uint32_t cap)
{
	return claimed > present && claimed <= cap ? cap + 1 : claimed;
}

/*
 * Selects the table every endpoint created afterwards runs over. Set it
 * once, before the first bus_endpoint_create and before other threads use
 * the bus; without a table bus_endpoint_create gives none.
 */
void bus_set_transport(const struct bus_transport_ops *ops);
const struct bus_transport_ops *bus_get_transport(void);

#ifdef __cplusplus
}
#endif

#endif /* KQUIB_BUS_TRANSPORT_H */
