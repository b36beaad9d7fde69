// SPDX-License-Identifier: GPL-2.0-only OR MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The control protocol: announcements, goodbyes and hellos, and the peer
 * table built from them. At most one peer entry exists per peer id; entries
 * change only through an announcement or a goodbye from that id, or when
 * the peer is found gone (its entry goes as its goodbye would take it).
 * peer_count follows every insertion and removal, so that the table's limit
 * (bus_set_peer_limit) costs no walk; every removal goes through
 * bus_peer_remove_locked, which counts it (peers_removed).
 *
 * Each entry remembers who made its announcement (owner: the user id, what
 * that user may do, and the transport's reference to its socket). A user's
 * share of the table (bus_set_peer_shares) is counted by walking the
 * table when one of its announcements comes in; sends never look at it.
 * An entry's ids are kept twice in one block, as announced and sorted, so
 * that a send finds an id in an entry by binary search: a forward costs a
 * few steps per peer, not one per id that peer announced.
 */
#include "bus_platform.h"
#include "bus_frame.h"
#include "bus_transport.h"
#include "bus_endpoint.h"
#include "bus_control.h"

struct bus_peer_entry *bus_peer_find_locked(struct bus_endpoint *ep,
					    uint32_t peer_id)
{
	bus_list_t *pos;

	for (pos = ep->peers.next; pos != &ep->peers; pos = pos->next) {
		struct bus_peer_entry *p =
			bus_list_entry(pos, struct bus_peer_entry, link);

		if (p->peer_id == peer_id)
			return p;
	}
	return NULL;
}

/* Frames and sends one control message under state_lock. */
static int32_t send_control_locked(struct bus_endpoint *ep, uint32_t id,
				   const void *payload, uint32_t len,
				   uint32_t dst_id, uint32_t group)
{
	const struct bus_transport_ops *ops = bus_get_transport();
	int32_t rc;

	ops->lock(&ep->state_lock);
	bus_frame_clear(ep->tx_buf);
	rc = frame_build(ep->tx_buf, ep->own_id, id, payload, len, dst_id);
	if (rc == BUS_OK)
		rc = ops->send(ep->main_handle, ep->tx_buf,
			       frame_length(ep->tx_buf), dst_id, group,
			       ep->own_id);
	ops->unlock(&ep->state_lock);
	return bus_send_result(rc);
}

static const struct bus_sender privileged_sender = {
	0, BUS_SENDER_PRIVILEGED | BUS_SENDER_LOG_READER, NULL
};

void bus_current_sender(struct bus_endpoint *ep, struct bus_sender *out)
{
	const struct bus_transport_ops *ops = bus_get_transport();

	*out = privileged_sender;
	if (ep && ep->rx_dispatching && ops && ops->recv_sender)
		ops->recv_sender(ep->main_handle, out);
}

/* Takes or gives back an owner's reference to its socket. */
static void owner_ref(const struct bus_sender *owner, int hold)
{
	const struct bus_transport_ops *ops = bus_get_transport();

	if (owner->ref && ops && ops->sender_ref)
		ops->sender_ref(owner->ref, hold);
}

void bus_peer_free(struct bus_peer_entry *p)
{
	owner_ref(&p->owner, 0);
	bus_free(p->msg_ids);
	bus_free(p);
}

void bus_peer_remove_locked(struct bus_endpoint *ep, struct bus_peer_entry *p)
{
	ep->peer_count--;
	ep->peers_removed++;
	bus_list_del(&p->link);
	bus_peer_free(p);
}

/*
 * Whether the user of `sender` may hold one more entry (none when `replaced`
 * is its entry already) with `count` ids, `replaced` being the entry that
 * the announcement replaces (none for a new peer). Under state_lock.
 */
static int within_share(struct bus_endpoint *ep, const struct bus_sender *sender,
			const struct bus_peer_entry *replaced, uint32_t count)
{
	uint32_t entries = 1, ids = count;
	bus_list_t *pos;

	if ((sender->flags & BUS_SENDER_PRIVILEGED) ||
	    (ep->share_peers == 0 && ep->share_ids == 0))
		return 1;
	for (pos = ep->peers.next; pos != &ep->peers; pos = pos->next) {
		const struct bus_peer_entry *q =
			bus_list_entry(pos, struct bus_peer_entry, link);

		if (q == replaced || q->owner.uid != sender->uid ||
		    (q->owner.flags & BUS_SENDER_PRIVILEGED))
			continue;
		entries++;
		ids += q->msg_id_count;
	}
	return (ep->share_peers == 0 || entries <= ep->share_peers) &&
	       (ep->share_ids == 0 || ids <= ep->share_ids);
}

int32_t bus_send_control(struct bus_endpoint *ep, uint32_t id,
			 const void *payload, uint32_t len)
{
	/* Id 0 has no group: 1 << (0 - 1) would be undefined. */
	if (!ep || id == 0 || id > BUS_MAX_CONTROL_ID)
		return BUS_ERR_INVALID;
	return send_control_locked(ep, id, payload, len, 0, BUS_GROUP_OF(id));
}

/*
 * Copies the msg_id of every handler, in list order, into a new array;
 * with ordinary_only, only ids 33..20480. Called under state_lock. Gives
 * the count, 0 for an empty handler list (no array), -1 when the array
 * could not be allocated.
 */
static int32_t collect_ids(struct bus_endpoint *ep, int ordinary_only,
			   uint32_t **out)
{
	bus_list_t *pos;
	uint32_t *ids;
	int32_t n = 0;

	*out = NULL;
	if (ep->handler_count == 0)
		return 0;
	ids = (uint32_t *)bus_alloc((size_t)ep->handler_count * sizeof(*ids));
	if (!ids)
		return -1;
	for (pos = ep->handlers.next; pos != &ep->handlers; pos = pos->next) {
		uint32_t id =
			bus_list_entry(pos, struct bus_handler_entry, link)->msg_id;

		if (ordinary_only &&
		    (id < BUS_MIN_ORDINARY_ID || id > BUS_MAX_ORDINARY_ID))
			continue;
		ids[n++] = id;
	}
	*out = ids;
	return n;
}

int32_t bus_collect_ids(struct bus_endpoint *ep, uint32_t **ids)
{
	return collect_ids(ep, 0, ids);
}

int32_t bus_announce_ids(struct bus_endpoint *ep, uint32_t *ids, int32_t count)
{
	int32_t rc;

	if (count <= 0)
		return BUS_OK;
	/* The list sent is the one seen at collection time. */
	rc = bus_send_control(ep, BUS_MSG_ANNOUNCE, ids,
			      (uint32_t)count * sizeof(*ids));
	bus_free(ids);
	return rc;
}

int32_t bus_announce(struct bus_endpoint *ep)
{
	const struct bus_transport_ops *ops;
	uint32_t *ids;
	int32_t n;

	if (!ep)
		return BUS_ERR_INVALID;
	ops = bus_get_transport();
	ops->lock(&ep->state_lock);
	n = collect_ids(ep, 0, &ids);
	ops->unlock(&ep->state_lock);
	if (n < 0)
		return BUS_ERR_NOMEM;
	return bus_announce_ids(ep, ids, n);
}

/* Heapsort, in place, ascending: no allocation, no recursion. */
static void sift_down(uint32_t *a, uint32_t root, uint32_t n)
{
	for (;;) {
		uint32_t child = 2 * root + 1;
		uint32_t t;

		if (child >= n)
			return;
		if (child + 1 < n && a[child + 1] > a[child])
			child++;
		if (a[root] >= a[child])
			return;
		t = a[root];
		a[root] = a[child];
		a[child] = t;
		root = child;
	}
}

static void sort_ids(uint32_t *a, uint32_t n)
{
	uint32_t i, t;

	for (i = n / 2; i > 0; i--)
		sift_down(a, i - 1, n);
	for (i = n; i > 1; i--) {
		t = a[0];
		a[0] = a[i - 1];
		a[i - 1] = t;
		sift_down(a, 0, i - 1);
	}
}

int bus_peer_has_id(const struct bus_peer_entry *p, uint32_t msg_id)
{
	uint32_t lo = 0, hi = p->msg_id_count;

	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;

		if (p->sorted_ids[mid] == msg_id)
			return 1;
		if (p->sorted_ids[mid] < msg_id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return 0;
}

int32_t on_announce(struct bus_endpoint *ep, const void *payload,
		    uint32_t len, uint32_t sender)
{
	const struct bus_transport_ops *ops;
	const uint8_t *bytes = (const uint8_t *)payload;
	struct bus_peer_entry *p;
	struct bus_peer_entry *spare;
	struct bus_sender owner, old_owner;
	uint32_t *ids;
	uint32_t *old;
	uint32_t count;
	uint32_t i;

	if (!ep || !payload || len < sizeof(uint32_t))
		return BUS_ERR_INVALID;
	/* Trailing bytes beyond the last whole id are ignored. */
	count = len / sizeof(uint32_t);
	for (i = 0; i < count; i++) {
		uint32_t id;

		memcpy(&id, bytes + i * sizeof(id), sizeof(id));
		if (id == 0)
			return BUS_ERR_FORMAT;
	}
	/* As announced, then sorted: one block. */
	ids = (uint32_t *)bus_alloc((size_t)count * 2 * sizeof(*ids));
	if (!ids)
		return BUS_ERR_NOMEM;
	memcpy(ids, bytes, (size_t)count * sizeof(*ids));
	memcpy(ids + count, bytes, (size_t)count * sizeof(*ids));
	sort_ids(ids + count, count);

	/*
	 * The entry for a new peer is allocated before the lock is taken, and
	 * the look-up and the insertion happen under one hold of it, so two
	 * announcements from the same sender on two threads cannot both
	 * insert. Only a new peer needs the entry: a failed allocation matters
	 * only then.
	 */
	bus_current_sender(ep, &owner);
	spare = (struct bus_peer_entry *)bus_alloc(sizeof(*spare));
	ops = bus_get_transport();
	ops->lock(&ep->state_lock);
	p = bus_peer_find_locked(ep, sender);
	if (!within_share(ep, &owner, p, count) ||
	    (!p && ep->peer_limit && ep->peer_count >= ep->peer_limit)) {
		/* no room for this user or for a new peer: nothing changes */
		ep->peers_refused++;
		ops->unlock(&ep->state_lock);
		bus_free(spare);
		bus_free(ids);
		return BUS_ERR_NOMEM;
	}
	if (p) {
		/*
		 * The same id may be another socket now (the old one gone,
		 * its release not yet seen): the entry is the new one's from
		 * here on.
		 */
		old = p->msg_ids;
		p->msg_ids = ids;
		p->sorted_ids = ids + count;
		p->msg_id_count = count;
		old_owner = p->owner;
		owner_ref(&owner, 1);
		p->owner = owner;
		ops->unlock(&ep->state_lock);
		owner_ref(&old_owner, 0);
		bus_free(old);
		bus_free(spare);
		return BUS_OK;
	}
	if (!spare) {
		ops->unlock(&ep->state_lock);
		bus_free(ids);
		return BUS_ERR_NOMEM;
	}
	spare->peer_id = sender;
	spare->msg_ids = ids;
	spare->sorted_ids = ids + count;
	spare->msg_id_count = count;
	owner_ref(&owner, 1);
	spare->owner = owner;
	bus_list_add_head(&spare->link, &ep->peers);
	ep->peer_count++;
	ops->unlock(&ep->state_lock);
	return BUS_OK;
}

int32_t on_goodbye(struct bus_endpoint *ep, const void *payload,
		   uint32_t len, uint32_t sender)
{
	const struct bus_transport_ops *ops;
	struct bus_peer_entry *p;

	if (!ep)
		return BUS_ERR_INVALID;
	ops = bus_get_transport();
	ops->lock(&ep->state_lock);
	p = bus_peer_find_locked(ep, sender);
	if (!p) {
		ops->unlock(&ep->state_lock);
		return BUS_ERR_FAILED;
	}
	bus_peer_remove_locked(ep, p);
	ops->unlock(&ep->state_lock);
	return BUS_OK;
}

int32_t on_hello(struct bus_endpoint *ep, const void *payload,
		 uint32_t len, uint32_t sender)
{
	const struct bus_transport_ops *ops;
	uint32_t *ids;
	int32_t n;
	int32_t rc;

	if (!ep)
		return BUS_ERR_INVALID;
	ops = bus_get_transport();
	ops->lock(&ep->state_lock);
	n = collect_ids(ep, 1, &ids);
	ops->unlock(&ep->state_lock);
	if (n < 0)
		return BUS_ERR_NOMEM;
	if (n == 0) {
		bus_free(ids);
		return BUS_OK;
	}
	rc = send_control_locked(ep, BUS_MSG_ANNOUNCE, ids,
				 (uint32_t)n * sizeof(*ids), sender, 0);
	bus_free(ids);
	return rc;
}
