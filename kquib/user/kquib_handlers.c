// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * libkquib's handler entries (kquib_endpoint_int.h gives the whole and the
 * lock order): the entries (handler, user) of each message id, the core
 * entry of the id that exists while the id has live entries and so
 * announces it, kquib_attach and kquib_detach, and the trampoline that the
 * core calls for an id and that runs the id's live entries. A detach meets
 * the pass that runs its entry in two ways: from another thread it waits
 * for the handler to return; from the handler itself it leaves the entry's
 * freeing, and the core detach that may follow, to the dispatcher.
 */
#define _GNU_SOURCE
#include "user/kquib_endpoint_int.h"

#include <pthread.h>

static struct kq_id *find_id(struct kquib_endpoint *ep, uint32_t msg_id)
{
	struct kq_id *id;

	for (id = ep->ids; id; id = id->next)
		if (id->msg_id == msg_id)
			return id;
	return NULL;
}

static struct kq_entry *find_live(struct kq_id *id, kquib_handler handler, void *user)
{
	struct kq_entry *e;

	for (e = id->entries; e; e = e->next)
		if (!e->dead && e->handler == handler && e->user == user)
			return e;
	return NULL;
}

static void remove_entry(struct kq_id *id, struct kq_entry *e)
{
	struct kq_entry **p;

	for (p = &id->entries; *p; p = &(*p)->next)
		if (*p == e) {
			*p = e->next;
			bus_free(e);
			return;
		}
}

/* Frees the record of an id that nothing refers to any more. */
static void release_id(struct kquib_endpoint *ep, struct kq_id *id)
{
	struct kq_id **p;

	if (id->entries || id->holds || id->core != KQ_CORE_NONE ||
	    ep->in_trampoline == id)
		return;
	for (p = &ep->ids; *p; p = &(*p)->next)
		if (*p == id) {
			*p = id->next;
			bus_free(id);
			return;
		}
}

/* Waits (lock released meanwhile) until no core call for the id runs. */
static void wait_core_settled(struct kquib_endpoint *ep, struct kq_id *id)
{
	id->holds++;
	while (id->core == KQ_CORE_ATTACHING || id->core == KQ_CORE_DETACHING)
		pthread_cond_wait(&ep->changed, &ep->lock);
	id->holds--;
}

static int32_t trampoline(struct bus_endpoint *bus, const void *payload,
			  uint32_t len, uint32_t sender);

/*
 * Detaches the core entry of an id without live entries, unless the
 * dispatcher stands in that id's trampoline (then it does so afterwards),
 * and frees the record when it is idle. The lock is released during the
 * core call; id may be gone when this returns.
 */
static void sync_id(struct kquib_endpoint *ep, struct kq_id *id)
{
	if (id->live == 0 && id->core == KQ_CORE_ATTACHED) {
		if (ep->in_trampoline == id) {
			ep->sync_needed = 1;
		} else {
			id->core = KQ_CORE_DETACHING;
			id->holds++;
			pthread_mutex_unlock(&ep->lock);
			(void)bus_detach(ep->bus, id->msg_id, trampoline);
			pthread_mutex_lock(&ep->lock);
			id->holds--;
			id->core = KQ_CORE_NONE;
			pthread_cond_broadcast(&ep->changed);
		}
	}
	release_id(ep, id);
}

void kquib_ep_sync_deferred(struct kquib_endpoint *ep)
{
	struct kq_id *id;

	ep->sync_needed = 0;
restart:
	for (id = ep->ids; id; id = id->next)
		if (id->live == 0 && id->core == KQ_CORE_ATTACHED) {
			sync_id(ep, id);
			goto restart;	/* the list may have changed meanwhile */
		}
}

/* The core handler of every attached id: runs the id's live entries,
 * newest first, with the lock released around each call. */
static int32_t trampoline(struct bus_endpoint *bus, const void *payload,
			  uint32_t len, uint32_t sender)
{
	struct kquib_endpoint *ep = kquib_ep_find(bus, 0);
	struct kq_entry *e, *next;
	struct kq_id *id;
	uint32_t msg_id;

	if (!ep)
		return 0;
	msg_id = frame_msg_id(bus->rx_buf);
	pthread_mutex_lock(&ep->lock);
	id = find_id(ep, msg_id);
	if (!id) {
		pthread_mutex_unlock(&ep->lock);
		return 0;
	}
	ep->in_trampoline = id;
	ep->dispatcher = pthread_self();
	for (e = id->entries; e; e = next) {
		if (!e->dead) {
			kquib_handler handler = e->handler;
			void *user = e->user;

			ep->running = e;
			pthread_mutex_unlock(&ep->lock);
			handler(ep, msg_id, payload, len, sender, user);
			pthread_mutex_lock(&ep->lock);
			ep->running = NULL;
		}
		/* Read after the call: e is still here (it was running), the
		 * entries around it may have changed. */
		next = e->next;
		if (e->dead) {
			remove_entry(id, e);
			pthread_cond_broadcast(&ep->changed);
		}
	}
	ep->in_trampoline = NULL;
	if (id->live == 0 && id->core == KQ_CORE_ATTACHED)
		ep->sync_needed = 1;
	pthread_mutex_unlock(&ep->lock);
	return 0;
}

void kquib_ep_free_ids(struct kquib_endpoint *ep)
{
	while (ep->ids) {
		struct kq_id *id = ep->ids;

		while (id->entries) {
			struct kq_entry *e = id->entries;

			id->entries = e->next;
			bus_free(e);
		}
		ep->ids = id->next;
		bus_free(id);
	}
}

static int32_t check_args(const kquib_endpoint *ep, uint32_t msg_id, kquib_handler handler)
{
	if (!ep || !handler || msg_id > BUS_MAX_MSG_ID)
		return BUS_ERR_INVALID;
	if (msg_id <= BUS_MAX_CONTROL_ID)
		return BUS_ERR_RESERVED;
	return BUS_OK;
}

int32_t kquib_attach(kquib_endpoint *ep, uint32_t msg_id, kquib_handler handler, void *user)
{
	struct kq_entry *e;
	struct kq_id *id;
	int32_t rc = check_args(ep, msg_id, handler);

	if (rc != BUS_OK)
		return rc;
	e = (struct kq_entry *)bus_alloc(sizeof(*e));
	if (!e)
		return BUS_ERR_NOMEM;
	e->handler = handler;
	e->user = user;
	e->dead = 0;

	pthread_mutex_lock(&ep->lock);
	id = find_id(ep, msg_id);
	if (!id) {
		id = (struct kq_id *)bus_zalloc(sizeof(*id));
		if (!id) {
			pthread_mutex_unlock(&ep->lock);
			bus_free(e);
			return BUS_ERR_NOMEM;
		}
		id->msg_id = msg_id;
		id->core = KQ_CORE_NONE;
		id->next = ep->ids;
		ep->ids = id;
	}
	wait_core_settled(ep, id);
	if (find_live(id, handler, user)) {
		bus_free(e);
		rc = BUS_ERR_EXISTS;
	} else {
		e->next = id->entries;
		id->entries = e;
		id->live++;
		if (id->core == KQ_CORE_NONE) {
			/* Others wait while the entry's fate is open. */
			id->core = KQ_CORE_ATTACHING;
			id->holds++;
			pthread_mutex_unlock(&ep->lock);
			rc = bus_attach(ep->bus, msg_id, trampoline);
			pthread_mutex_lock(&ep->lock);
			id->holds--;
			if (rc == BUS_OK) {
				id->core = KQ_CORE_ATTACHED;
			} else {
				id->core = KQ_CORE_NONE;
				id->live--;
				remove_entry(id, e);
			}
			pthread_cond_broadcast(&ep->changed);
		}
	}
	release_id(ep, id);
	pthread_mutex_unlock(&ep->lock);
	return rc;
}

int32_t kquib_detach(kquib_endpoint *ep, uint32_t msg_id, kquib_handler handler, void *user)
{
	struct kq_entry *e;
	struct kq_id *id;
	int32_t rc = check_args(ep, msg_id, handler);

	if (rc != BUS_OK)
		return rc;
	pthread_mutex_lock(&ep->lock);
	id = find_id(ep, msg_id);
	if (!id) {
		pthread_mutex_unlock(&ep->lock);
		return BUS_OK;
	}
	wait_core_settled(ep, id);
	e = find_live(id, handler, user);
	if (e) {
		e->dead = 1;
		id->live--;
		if (ep->running != e)
			remove_entry(id, e);
	} else if (ep->in_trampoline == id && ep->running && ep->running->dead &&
		   ep->running->handler == handler && ep->running->user == user) {
		/* Detached already by its own handler, which still runs. */
		e = ep->running;
	}
	if (e && ep->running == e && !pthread_equal(ep->dispatcher, pthread_self())) {
		/* The dispatcher frees it when the handler returns; only the
		 * pointer is compared from here on. */
		id->holds++;
		while (ep->running == e)
			pthread_cond_wait(&ep->changed, &ep->lock);
		id->holds--;
	}
	/* (Called from the handler itself: freed when it returns.) */
	sync_id(ep, id);
	pthread_mutex_unlock(&ep->lock);
	return BUS_OK;
}

