/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * A bus endpoint: one participant of the message bus with an id, three
 * transport handles, a handler list, a peer list, a receive buffer, two send
 * buffers and two locks.
 *
 * Message ids: 1..32 control ids (only attachable while the transport is not
 * up, i.e. during creation), 33..20480 ordinary ids (announced to and
 * forwarded to peers), above 20480 local-only ids (never forwarded).
 *
 * Locks: state_lock guards handlers, handler_count, every in_use, peers and
 * tx_buf; log_lock guards log_tx_buf. The only nesting is state_lock taken
 * inside log_lock (bus_send_subscribed). Handlers run with state_lock
 * released, so they may attach, detach (not their own entry) and send.
 */
#ifndef KQUIB_BUS_ENDPOINT_H
#define KQUIB_BUS_ENDPOINT_H

#include "bus_platform.h"
#include "bus_frame.h"
#include "bus_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bus_endpoint;
struct bus_peer_entry;

/*
 * A message handler: called with the payload (inside the frame being
 * dispatched, in the endpoint's receive buffer or where the transport holds
 * it; valid only during the call), its length and the sender's id as the
 * transport reported it. The result is ignored by dispatch.
 */
typedef int32_t (*msg_handler)(struct bus_endpoint *ep, const void *payload,
			       uint32_t len, uint32_t sender);

struct bus_handler_entry {
	bus_list_t link;
	uint32_t msg_id;
	/* dispatch passes standing at this entry with state_lock released */
	uint32_t in_use;
	msg_handler callback;
};
typedef struct bus_handler_entry bus_handler_entry;

struct bus_endpoint {
	int32_t main_handle;    /* receive, control, forwarding; -1 when closed */
	int32_t loop_handle;    /* local delivery to own_id; -1 when closed */
	uint32_t own_id;
	uint32_t group_mask;    /* bit (id - 1) per attached control id */
	uint8_t rx_buf[BUS_MAX_FRAME];
	bus_list_t handlers;    /* bus_handler_entry, newest first */
	uint32_t handler_count;
	bus_list_t peers;       /* bus_peer_entry, newest first */
	bus_lock_t state_lock;
	uint8_t tx_buf[BUS_MAX_FRAME];
	int32_t log_handle;     /* log records; -1 when closed */
	bus_lock_t log_lock;
	uint8_t log_tx_buf[BUS_MAX_FRAME];
	/* Guarded by state_lock, like peers. */
	uint32_t peer_count;    /* entries in peers */
	uint32_t peer_limit;    /* 0: no limit (see bus_set_peer_limit) */
	uint32_t peers_refused; /* announcements refused for the limit or a share */
	uint32_t peers_removed; /* entries removed (goodbye, peer gone) */
	uint32_t share_peers;   /* see bus_set_peer_shares; 0: no share */
	uint32_t share_ids;
	uint32_t sends_skipped; /* forwards skipped: the peer's queue was full */
	/* Non-zero while bus_receive dispatches a frame (the dispatch of one
	 * endpoint is serialised, as rx_buf's use is). */
	uint32_t rx_dispatching;
};
typedef struct bus_endpoint bus_endpoint;

/*
 * Creates an endpoint over the selected transport: attaches the built-in
 * control handlers (hello, announce, goodbye), opens and configures the
 * three handles, broadcasts its announcement and a hello. None on any
 * failure, a built-in handler that could not be attached included
 * (whatever was set up is torn down again).
 */
struct bus_endpoint *bus_endpoint_create(uint32_t own_id);

/* Broadcasts the goodbye if the main handle is open, closes the handles and
 * frees the endpoint with all its entries. ep may be none. */
void bus_endpoint_destroy(struct bus_endpoint *ep);

/* 0; BUS_ERR_INVALID, BUS_ERR_RESERVED, BUS_ERR_EXISTS, BUS_ERR_NOMEM.
 * On an up endpoint a success re-announces the handler list; when that
 * announcement cannot be allocated, nothing is attached and the result is
 * BUS_ERR_NOMEM (the transport's send failing is not looked at). */
int32_t bus_attach(struct bus_endpoint *ep, uint32_t msg_id, msg_handler cb);

/*
 * Removes the entry for this id and callback, waiting until no dispatch
 * stands at it. 0 also when there was none; BUS_ERR_INVALID,
 * BUS_ERR_RESERVED. A handler must not detach its own entry (it would wait
 * for itself). On an up endpoint it re-announces the handler list.
 */
int32_t bus_detach(struct bus_endpoint *ep, uint32_t msg_id, msg_handler cb);

/*
 * Delivers one frame to the endpoint's own handlers (if any has the id),
 * then, for ids up to 20480, one to every peer that announced the id.
 * 0; BUS_ERR_LENGTH; BUS_ERR_FAILED when local delivery failed; the code of
 * the first failed forward. A peer whose receive queue is full (the
 * transport's BUS_SEND_FULL) is skipped and counted (sends_skipped) and the
 * next peer gets its frame: one peer that reads slowly, or not at all,
 * never keeps the others from theirs; the result is BUS_ERR_FAILED all the
 * same, with the errno of that first failure in user space. Any other
 * failure ends the walk (later peers get nothing). A peer whose socket is
 * gone (BUS_SEND_GONE) is not a failure: it is forgotten as if it had said
 * goodbye, and the next peer gets its frame.
 */
int32_t bus_send(struct bus_endpoint *ep, uint32_t msg_id,
		 const void *payload, uint32_t len);

/* Sends one frame on handle to endpoint dst_id, whoever handles the id.
 * 0; BUS_ERR_LENGTH; the code of frame_build or of the transport's send. */
int32_t bus_sendto(struct bus_endpoint *ep, int32_t handle, uint32_t msg_id,
		   const void *payload, uint32_t len, uint32_t dst_id);

/*
 * The log path, with its own buffer and lock: sends to dst_id only if some
 * peer announced msg_id (ids above 20480 always). 0 also when nothing was
 * sent; BUS_ERR_INVALID; BUS_ERR_LENGTH; the code of frame_build or send.
 */
int32_t bus_send_subscribed(struct bus_endpoint *ep, int32_t handle,
			    uint32_t msg_id, const void *payload, uint32_t len,
			    uint32_t dst_id);

/*
 * Receives one frame on the main handle, verifies it and calls every
 * handler attached for its message id, newest first. 0 (also when no
 * handler took it); BUS_ERR_INVALID, BUS_ERR_NOTHING, BUS_ERR_LENGTH,
 * BUS_ERR_FORMAT, BUS_ERR_CRC.
 */
int32_t bus_receive(struct bus_endpoint *ep);

/*
 * What bus_receive does once a frame is in: checks its length (above
 * BUS_MAX_FRAME: BUS_ERR_LENGTH), verifies it and calls the handlers,
 * with the payload pointer into frame and sender as the sender's id. For
 * a transport that can show a received frame where it lies, so that it
 * need not be copied into rx_buf first; frame stays valid and unchanged
 * until this returns. 0; BUS_ERR_INVALID, BUS_ERR_LENGTH, BUS_ERR_FORMAT,
 * BUS_ERR_CRC.
 */
int32_t bus_dispatch_frame(struct bus_endpoint *ep, const uint8_t *frame,
			   uint32_t len, uint32_t sender);

/*
 * Bounds the peer table: once it holds limit entries, an announcement from
 * a peer it does not know is refused (on_announce gives BUS_ERR_NOMEM and
 * peers_refused counts it); known peers may always announce again. 0, the
 * default, leaves the table unbounded. 0, or BUS_ERR_INVALID without an
 * endpoint. A limit below the current count removes no entry.
 */
int32_t bus_set_peer_limit(struct bus_endpoint *ep, uint32_t limit);

/*
 * Bounds what the peers of one user may hold of the table: `peers` entries
 * and `ids` announced ids together (0: no bound), counted by the user id
 * that the transport reports for the sender of each announcement (see
 * recv_sender). A sender the transport reports as privileged, and every
 * sender of a transport that reports none, is held only to the table's
 * limit. An announcement that would take its user beyond a share is
 * refused as one beyond the limit is (on_announce gives BUS_ERR_NOMEM,
 * peers_refused counts it) and changes nothing. 0, or BUS_ERR_INVALID
 * without an endpoint.
 */
int32_t bus_set_peer_shares(struct bus_endpoint *ep, uint32_t peers, uint32_t ids);

/*
 * Forgets, as their goodbyes would, the peers for which gone() gives
 * non-zero; it sees each entry once, with state_lock held, and must not
 * change the table. The number forgotten; 0 without an endpoint.
 */
uint32_t bus_peer_sweep(struct bus_endpoint *ep,
			int (*gone)(const struct bus_peer_entry *p, void *ctx),
			void *ctx);

/* The forwards bus_send skipped since creation (peers whose queue was
 * full); 0 without an endpoint. */
uint32_t bus_get_sends_skipped(struct bus_endpoint *ep);

/* The field, or BUS_ERR_INVALID without an endpoint. */
int32_t bus_get_main_handle(const struct bus_endpoint *ep);
int32_t bus_get_own_id(const struct bus_endpoint *ep);
int32_t bus_get_log_handle(const struct bus_endpoint *ep);

#ifdef __cplusplus
}
#endif

#include "bus_control.h"

#endif /* KQUIB_BUS_ENDPOINT_H */
