// SPDX-License-Identifier: GPL-2.0-only OR MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The bus endpoint: handler list, sending, forwarding and dispatch.
 *
 * Lock order: log_lock before state_lock (only bus_send_subscribed holds
 * both). state_lock is held while the transport's send runs; a transport
 * that delivers frames for the endpoint's own id synchronously re-enters
 * bus_receive, and so state_lock, in the same thread, so its lock must be
 * recursive. Handlers are called with state_lock released; the entry a
 * dispatch pass stands on is pinned by its in_use count instead.
 *
 * A send that finds nothing bound to the destination any more
 * (BUS_SEND_GONE) means the peer went away without its goodbye: forwarding
 * forgets it and goes on, since a stale entry would otherwise stop every
 * later forward of its ids before the peers behind it. A send that finds
 * the destination's queue full (BUS_SEND_FULL) skips that peer and goes on
 * as well: the peer is there but does not keep up, and whoever comes after
 * it in the list must not pay for that. Elsewhere both are ordinary
 * failures, BUS_ERR_FAILED.
 */
#include "bus_platform.h"
#include "bus_frame.h"
#include "bus_transport.h"
#include "bus_endpoint.h"
#include "bus_control.h"

static const struct bus_transport_ops *bus_ops;

void bus_set_transport(const struct bus_transport_ops *ops)
{
	bus_ops = ops;
}

const struct bus_transport_ops *bus_get_transport(void)
{
	return bus_ops;
}

static inline int bus_is_up(const struct bus_endpoint *ep)
{
	return ep->main_handle > 0;
}

static inline void state_lock(struct bus_endpoint *ep)
{
	bus_ops->lock(&ep->state_lock);
}

static inline void state_unlock(struct bus_endpoint *ep)
{
	bus_ops->unlock(&ep->state_lock);
}

/* The transport's send, with BUS_SEND_GONE reported as a plain failure. */
static int32_t send_frame(int32_t handle, const uint8_t *frame, uint32_t dst_id,
			  uint32_t own_id)
{
	return bus_send_result(bus_ops->send(handle, frame, frame_length(frame),
					     dst_id, 0, own_id));
}

static struct bus_handler_entry *find_handler(struct bus_endpoint *ep,
					      uint32_t msg_id, msg_handler cb)
{
	bus_list_t *pos;

	for (pos = ep->handlers.next; pos != &ep->handlers; pos = pos->next) {
		struct bus_handler_entry *e =
			bus_list_entry(pos, struct bus_handler_entry, link);

		if (e->msg_id == msg_id && e->callback == cb)
			return e;
	}
	return NULL;
}

static int peer_wants(const struct bus_peer_entry *p, uint32_t msg_id)
{
	return bus_peer_has_id(p, msg_id);
}

static int peers_want(struct bus_endpoint *ep, uint32_t msg_id)
{
	bus_list_t *pos;

	for (pos = ep->peers.next; pos != &ep->peers; pos = pos->next)
		if (peer_wants(bus_list_entry(pos, struct bus_peer_entry, link),
			       msg_id))
			return 1;
	return 0;
}

struct bus_endpoint *bus_endpoint_create(uint32_t own_id)
{
	const struct bus_transport_ops *ops = bus_ops;
	struct bus_endpoint *ep;

	if (!ops)
		return NULL;
	ep = (struct bus_endpoint *)bus_zalloc(sizeof(*ep));
	if (!ep)
		return NULL;
	bus_list_init(&ep->handlers);
	bus_list_init(&ep->peers);
	ep->main_handle = BUS_HANDLE_CLOSED;
	ep->loop_handle = BUS_HANDLE_CLOSED;
	ep->log_handle = BUS_HANDLE_CLOSED;

	/*
	 * Until both locks exist, nothing but the block exists, and the
	 * teardown destroys both locks: a lock that failed to initialise is
	 * never destroyed, one that did always is.
	 */
	if (ops->lock_init(&ep->state_lock) == -1) {
		bus_free(ep);
		return NULL;
	}
	if (ops->lock_init(&ep->log_lock) == -1) {
		ops->lock_destroy(&ep->state_lock);
		bus_free(ep);
		return NULL;
	}

	/*
	 * Not up yet: control ids may be attached and nothing is announced.
	 * The list reads 2, 1, 3 and group_mask becomes 7. An endpoint short
	 * of one of them would never learn its peers, answer a hello or
	 * forget a peer that left: without all three there is no endpoint.
	 */
	if (bus_attach(ep, BUS_MSG_HELLO, on_hello) != BUS_OK ||
	    bus_attach(ep, BUS_MSG_ANNOUNCE, on_announce) != BUS_OK ||
	    bus_attach(ep, BUS_MSG_GOODBYE, on_goodbye) != BUS_OK)
		goto fail;

	ep->main_handle = ops->open();
	if (ep->main_handle == -1)
		goto fail;
	ep->loop_handle = ops->open();
	if (ep->loop_handle == -1)
		goto fail;
	ep->log_handle = ops->open();
	if (ep->log_handle == -1)
		goto fail;
	ep->own_id = own_id;

	if (ops->setup_size(ep->main_handle, BUS_SETUP_SIZE) == -1 ||
	    ops->setup(ep->main_handle) == -1 ||
	    ops->setup_value(ep->main_handle, BUS_SETUP_VALUE) == -1 ||
	    ops->setup(ep->loop_handle) == -1 ||
	    ops->setup_value(ep->loop_handle, BUS_SETUP_VALUE) == -1 ||
	    ops->setup(ep->log_handle) == -1 ||
	    ops->setup_value(ep->log_handle, BUS_SETUP_VALUE) == -1 ||
	    ops->bind(ep->main_handle, ep->own_id, ep->group_mask) == -1)
		goto fail;

	bus_announce(ep);
	bus_send_control(ep, BUS_MSG_HELLO, NULL, 0);
	return ep;

fail:
	bus_endpoint_destroy(ep);
	return NULL;
}

void bus_endpoint_destroy(struct bus_endpoint *ep)
{
	const struct bus_transport_ops *ops = bus_ops;
	int state_lock_destroyed = 0;

	if (!ep)
		return;
	if (ep->main_handle != BUS_HANDLE_CLOSED) {
		bus_send_control(ep, BUS_MSG_GOODBYE, NULL, 0);
		ops->close(ep->main_handle);
		ep->main_handle = BUS_HANDLE_CLOSED;
		ops->lock_destroy(&ep->state_lock);
		state_lock_destroyed = 1;
	}
	if (ep->loop_handle != BUS_HANDLE_CLOSED) {
		ops->close(ep->loop_handle);
		ep->loop_handle = BUS_HANDLE_CLOSED;
	}
	if (ep->log_handle != BUS_HANDLE_CLOSED) {
		ops->close(ep->log_handle);
		ep->log_handle = BUS_HANDLE_CLOSED;
	}

	while (!bus_list_empty(&ep->handlers)) {
		struct bus_handler_entry *e = bus_list_entry(
			ep->handlers.next, struct bus_handler_entry, link);

		bus_list_del(&e->link);
		bus_free(e);
	}
	ep->handler_count = 0;
	while (!bus_list_empty(&ep->peers)) {
		struct bus_peer_entry *p = bus_list_entry(
			ep->peers.next, struct bus_peer_entry, link);

		bus_list_del(&p->link);
		bus_peer_free(p);
	}
	ep->peer_count = 0;

	/* A creation that failed before the main handle was open still owns
	 * an initialised state_lock. */
	if (!state_lock_destroyed)
		ops->lock_destroy(&ep->state_lock);
	ops->lock_destroy(&ep->log_lock);
	bus_free(ep);
}

int32_t bus_attach(struct bus_endpoint *ep, uint32_t msg_id, msg_handler cb)
{
	struct bus_handler_entry *e;
	uint32_t *ids = NULL;
	int32_t n = 0;
	int up;

	if (!ep || !cb)
		return BUS_ERR_INVALID;
	up = bus_is_up(ep);
	if (up && msg_id <= BUS_MAX_CONTROL_ID)
		return BUS_ERR_RESERVED;

	state_lock(ep);
	if (find_handler(ep, msg_id, cb)) {
		state_unlock(ep);
		return BUS_ERR_EXISTS;
	}
	e = (struct bus_handler_entry *)bus_alloc(sizeof(*e));
	if (!e) {
		state_unlock(ep);
		return BUS_ERR_NOMEM;
	}
	e->msg_id = msg_id;
	e->in_use = 0;
	e->callback = cb;
	bus_list_add_head(&e->link, &ep->handlers);
	ep->handler_count++;
	/* Id 0 has no group bit (only reachable while not up). */
	if (msg_id >= 1 && msg_id <= BUS_MAX_CONTROL_ID)
		ep->group_mask |= 1u << (msg_id - 1);
	/*
	 * On an up endpoint the handler only gets frames from its peers once
	 * they hear of it: an attach whose announcement cannot be allocated
	 * is undone. No dispatch pass can stand at the new entry yet:
	 * state_lock has been held since it went in at the head.
	 */
	if (up) {
		n = bus_collect_ids(ep, &ids);
		if (n < 0) {
			bus_list_del(&e->link);
			ep->handler_count--;
			state_unlock(ep);
			bus_free(e);
			return BUS_ERR_NOMEM;
		}
	}
	state_unlock(ep);

	if (up)
		bus_announce_ids(ep, ids, n);
	return BUS_OK;
}

int32_t bus_detach(struct bus_endpoint *ep, uint32_t msg_id, msg_handler cb)
{
	struct bus_handler_entry *e;

	if (!ep || !cb)
		return BUS_ERR_INVALID;
	if (bus_is_up(ep) && msg_id <= BUS_MAX_CONTROL_ID)
		return BUS_ERR_RESERVED;

	state_lock(ep);
	e = find_handler(ep, msg_id, cb);
	/*
	 * A dispatch pass standing at the entry holds in_use and needs
	 * state_lock to let go of it: release the lock between looks and give
	 * the processor away. The entry is looked up again after every wait,
	 * since a concurrent detach of the same pair may have freed it.
	 */
	while (e && e->in_use != 0) {
		state_unlock(ep);
		bus_yield();
		state_lock(ep);
		e = find_handler(ep, msg_id, cb);
	}
	if (e) {
		bus_list_del(&e->link);
		bus_free(e);
		ep->handler_count--;
	}
	state_unlock(ep);

	if (bus_is_up(ep))
		bus_announce(ep);
	return BUS_OK;
}

int32_t bus_sendto(struct bus_endpoint *ep, int32_t handle, uint32_t msg_id,
		   const void *payload, uint32_t len, uint32_t dst_id)
{
	int32_t rc;

	if (!ep)
		return BUS_ERR_INVALID;
	if (len > BUS_MAX_PAYLOAD)
		return BUS_ERR_LENGTH;
	state_lock(ep);
	bus_frame_clear(ep->tx_buf);
	rc = frame_build(ep->tx_buf, ep->own_id, msg_id, payload, len, dst_id);
	if (rc == BUS_OK)
		rc = send_frame(handle, ep->tx_buf, dst_id, ep->own_id);
	state_unlock(ep);
	return rc;
}

int32_t bus_send(struct bus_endpoint *ep, uint32_t msg_id,
		 const void *payload, uint32_t len)
{
	bus_list_t *pos, *next;
	int local = 0;
	int32_t rc = BUS_OK;
	int err = 0;

	if (!ep)
		return BUS_ERR_INVALID;
	if (len > BUS_MAX_PAYLOAD)
		return BUS_ERR_LENGTH;

	/* One frame to the own id however many local handlers have the id;
	 * dispatch calls them all. */
	state_lock(ep);
	for (pos = ep->handlers.next; pos != &ep->handlers; pos = pos->next) {
		if (bus_list_entry(pos, struct bus_handler_entry, link)->msg_id ==
		    msg_id) {
			local = 1;
			break;
		}
	}
	state_unlock(ep);
	if (local && bus_sendto(ep, ep->loop_handle, msg_id, payload, len,
				ep->own_id) != BUS_OK)
		return BUS_ERR_FAILED;

	if (msg_id > BUS_MAX_ORDINARY_ID)
		return BUS_OK;

	/* Framed once; every further peer only re-addresses the frame. A peer
	 * whose socket is gone is forgotten and the walk goes on; one whose
	 * queue is full is skipped and the walk goes on; any other failure
	 * stops it. The first failure is the result. */
	state_lock(ep);
	bus_frame_clear(ep->tx_buf);
	for (pos = ep->peers.next; pos != &ep->peers; pos = next) {
		struct bus_peer_entry *p =
			bus_list_entry(pos, struct bus_peer_entry, link);
		int32_t sent;

		next = pos->next;
		if (!peer_wants(p, msg_id))
			continue;
		sent = frame_build(ep->tx_buf, ep->own_id, msg_id, payload, len,
				   p->peer_id);
		if (sent == BUS_OK)
			sent = bus_ops->send(ep->main_handle, ep->tx_buf,
					     frame_length(ep->tx_buf), p->peer_id,
					     0, ep->own_id);
		if (sent == BUS_OK)
			continue;
		if (sent == BUS_SEND_GONE) {
			bus_peer_remove_locked(ep, p);
			continue;
		}
		if (rc == BUS_OK) {
			rc = bus_send_result(sent);
			err = bus_errno_save();
		}
		if (sent != BUS_SEND_FULL)
			break;
		ep->sends_skipped++;
	}
	state_unlock(ep);
	if (rc != BUS_OK)
		bus_errno_restore(err);
	return rc;
}

int32_t bus_send_subscribed(struct bus_endpoint *ep, int32_t handle,
			    uint32_t msg_id, const void *payload, uint32_t len,
			    uint32_t dst_id)
{
	int32_t rc;

	if (!ep)
		return BUS_ERR_INVALID;
	if (len > BUS_MAX_PAYLOAD)
		return BUS_ERR_LENGTH;

	bus_ops->lock(&ep->log_lock);
	bus_frame_clear(ep->log_tx_buf);
	if (msg_id <= BUS_MAX_ORDINARY_ID) {
		int wanted;

		state_lock(ep);
		wanted = peers_want(ep, msg_id);
		state_unlock(ep);
		if (!wanted) {
			bus_ops->unlock(&ep->log_lock);
			return BUS_OK;
		}
	}
	rc = frame_build(ep->log_tx_buf, ep->own_id, msg_id, payload, len,
			 dst_id);
	if (rc == BUS_OK)
		rc = send_frame(handle, ep->log_tx_buf, dst_id, ep->own_id);
	bus_ops->unlock(&ep->log_lock);
	return rc;
}

int32_t bus_receive(struct bus_endpoint *ep)
{
	uint32_t len = 0;
	uint32_t sender = 0;

	if (!ep)
		return BUS_ERR_INVALID;
	if (bus_ops->recv(ep->main_handle, ep->rx_buf, BUS_MAX_FRAME, &len,
			  &sender) == -1)
		return BUS_ERR_NOTHING;
	return bus_dispatch_frame(ep, ep->rx_buf, len, sender);
}

int32_t bus_dispatch_frame(struct bus_endpoint *ep, const uint8_t *frame,
			   uint32_t len, uint32_t sender)
{
	uint32_t msg_id;
	uint32_t payload_len;
	bus_list_t *pos;
	int32_t rc;

	if (!ep || !frame)
		return BUS_ERR_INVALID;
	if (len > BUS_MAX_FRAME)
		return BUS_ERR_LENGTH;
	rc = frame_verify(frame, len);
	if (rc < 0)
		return rc;
	msg_id = frame_msg_id(frame);
	payload_len = frame_payload_len(frame);

	/*
	 * Walk with state_lock held, let go of it only around a matching
	 * callback, pinning that entry with in_use so that bus_detach cannot
	 * free it meanwhile. Entries inserted during the pass go in at the head
	 * and are not visited by it.
	 */
	state_lock(ep);
	ep->rx_dispatching++;
	pos = ep->handlers.next;
	while (pos != &ep->handlers) {
		struct bus_handler_entry *e =
			bus_list_entry(pos, struct bus_handler_entry, link);

		if (e->msg_id == msg_id) {
			msg_handler cb = e->callback;

			e->in_use++;
			state_unlock(ep);
			cb(ep, frame + BUS_OFF_PAYLOAD, payload_len, sender);
			state_lock(ep);
			e->in_use--;
		}
		pos = e->link.next;
	}
	ep->rx_dispatching--;
	state_unlock(ep);
	return BUS_OK;
}

int32_t bus_set_peer_limit(struct bus_endpoint *ep, uint32_t limit)
{
	if (!ep)
		return BUS_ERR_INVALID;
	state_lock(ep);
	ep->peer_limit = limit;
	state_unlock(ep);
	return BUS_OK;
}

int32_t bus_set_peer_shares(struct bus_endpoint *ep, uint32_t peers, uint32_t ids)
{
	if (!ep)
		return BUS_ERR_INVALID;
	state_lock(ep);
	ep->share_peers = peers;
	ep->share_ids = ids;
	state_unlock(ep);
	return BUS_OK;
}

uint32_t bus_peer_sweep(struct bus_endpoint *ep,
			int (*gone)(const struct bus_peer_entry *p, void *ctx),
			void *ctx)
{
	bus_list_t *pos, *next;
	uint32_t n = 0;

	if (!ep || !gone)
		return 0;
	state_lock(ep);
	for (pos = ep->peers.next; pos != &ep->peers; pos = next) {
		struct bus_peer_entry *p =
			bus_list_entry(pos, struct bus_peer_entry, link);

		next = pos->next;
		if (gone(p, ctx)) {
			bus_peer_remove_locked(ep, p);
			n++;
		}
	}
	state_unlock(ep);
	return n;
}

uint32_t bus_get_sends_skipped(struct bus_endpoint *ep)
{
	uint32_t n;

	if (!ep)
		return 0;
	state_lock(ep);
	n = ep->sends_skipped;
	state_unlock(ep);
	return n;
}

int32_t bus_get_main_handle(const struct bus_endpoint *ep)
{
	return ep ? ep->main_handle : BUS_ERR_INVALID;
}

int32_t bus_get_own_id(const struct bus_endpoint *ep)
{
	return ep ? (int32_t)ep->own_id : BUS_ERR_INVALID;
}

int32_t bus_get_log_handle(const struct bus_endpoint *ep)
{
	return ep ? ep->log_handle : BUS_ERR_INVALID;
}
