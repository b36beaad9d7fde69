/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The bus control protocol: announcements (id 1, the sender's handled ids),
 * goodbyes (id 2) and hellos (id 3, asking every receiver for its ids), and
 * the peer table each endpoint keeps from the announcements it receives.
 */
#ifndef KQUIB_BUS_CONTROL_H
#define KQUIB_BUS_CONTROL_H

#include "bus_platform.h"
#include "bus_transport.h"
#include "kquib/kquib_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bus_endpoint;

/* One known peer and the ids of its last announcement. */
struct bus_peer_entry {
	bus_list_t link;
	uint32_t peer_id;
	uint32_t *msg_ids;      /* owned, msg_id_count entries */
	uint32_t msg_id_count;
	/* The same ids in ascending order, for the look-up of a send (in the
	 * block of msg_ids, right behind them). */
	uint32_t *sorted_ids;
	/* Who made that announcement; a ref in it is held by the entry. */
	struct bus_sender owner;
};
typedef struct bus_peer_entry bus_peer_entry;

/*
 * Broadcasts control message id (1..32) with the given payload to group
 * 1 << (id - 1), destination 0. 0; BUS_ERR_INVALID for a missing endpoint
 * or an id of 0 or above 32; the code of frame_build or of send.
 */
int32_t bus_send_control(struct bus_endpoint *ep, uint32_t id,
			 const void *payload, uint32_t len);

/* Broadcasts the ids of all attached handlers, newest first, unfiltered;
 * nothing (0) without handlers. BUS_ERR_INVALID, BUS_ERR_NOMEM, or the
 * result of bus_send_control. */
int32_t bus_announce(struct bus_endpoint *ep);

/* Unlinks and frees a peer entry, as a goodbye from that peer does, and
 * counts it in peers_removed. The caller holds state_lock and must not use
 * p afterwards. */
void bus_peer_remove_locked(struct bus_endpoint *ep, struct bus_peer_entry *p);

/* The entry for peer_id, or none; the caller holds state_lock. */
struct bus_peer_entry *bus_peer_find_locked(struct bus_endpoint *ep,
					    uint32_t peer_id);

/* Whether the peer's last announcement listed msg_id (binary search). */
int bus_peer_has_id(const struct bus_peer_entry *p, uint32_t msg_id);

/* Frees an entry that is in no list, giving back its owner's reference. */
void bus_peer_free(struct bus_peer_entry *p);

/*
 * The sender of the frame being dispatched, as the transport reports it;
 * outside a dispatch, and over a transport that reports none, a privileged
 * sender without a reference (uid 0).
 */
void bus_current_sender(struct bus_endpoint *ep, struct bus_sender *out);

/*
 * The two halves of bus_announce, for a caller that must know that the
 * announcement can be made before it changes the handler list for good.
 * bus_collect_ids, under state_lock: a new array of the ids of all
 * handlers in list order; the count, 0 without handlers (no array), -1
 * when the array could not be allocated. bus_announce_ids: broadcasts the
 * announcement of those ids (none for a count of 0), frees the array and
 * gives the result of bus_send_control.
 */
int32_t bus_collect_ids(struct bus_endpoint *ep, uint32_t **ids);
int32_t bus_announce_ids(struct bus_endpoint *ep, uint32_t *ids, int32_t count);

/* Built-in handlers, in the msg_handler form. */

/* Stores or replaces the sender's peer entry, with the sender as the
 * transport reports it (bus_current_sender). 0; BUS_ERR_INVALID (missing
 * payload, fewer than 4 bytes), BUS_ERR_FORMAT (an id of 0), BUS_ERR_NOMEM
 * (no memory, a new sender while the table is at its limit, or an
 * announcement beyond its user's share, see bus_set_peer_shares). */
int32_t on_announce(struct bus_endpoint *ep, const void *payload,
		    uint32_t len, uint32_t sender);

/* Removes the sender's peer entry. 0; BUS_ERR_FAILED for an unknown
 * sender; BUS_ERR_INVALID. */
int32_t on_goodbye(struct bus_endpoint *ep, const void *payload,
		   uint32_t len, uint32_t sender);

/* Answers the sender with a unicast announcement of the ordinary ids
 * (33..20480) only; no answer without any. 0; BUS_ERR_INVALID,
 * BUS_ERR_NOMEM, or the code of frame_build or send. */
int32_t on_hello(struct bus_endpoint *ep, const void *payload,
		 uint32_t len, uint32_t sender);

#ifdef __cplusplus
}
#endif

#endif /* KQUIB_BUS_CONTROL_H */
