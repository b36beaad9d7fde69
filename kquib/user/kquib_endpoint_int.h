/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * libkquib's endpoint (kquib/kquib_endpoint.h) inside: a user-space
 * endpoint over the bus core and the netlink transport, in three files of
 * one concern each:
 *   kquib_endpoint.c  its life: the registry of live endpoints, creation
 *                     (with the peer table's bound and user shares),
 *                     destruction, sends and the small getters;
 *   kquib_handlers.c  the handler entries per message id, attach and
 *                     detach, and the pass that runs an id's handlers;
 *   kquib_dispatch.c  the receive path: kquib_dispatch, the monitor that
 *                     sees every frame, the count of receive overflows.
 * Internal to libkquib: nothing here is exported from libkquib.so.
 *
 * The core calls a msg_handler per (id, callback) pair and knows no user
 * values, so the library keeps its own entries (handler, user) per message
 * id and attaches one trampoline per id to the core. The core entry of an
 * id exists while the id has live entries here; attaching and detaching it
 * is what makes the endpoint announce its ids.
 *
 * Locks, outermost first:
 *   rx_lock   error-checking mutex: one kquib_dispatch of an endpoint at a
 *             time (the core fills its receive buffer without a lock); held
 *             across bus_receive, so across the handlers. A handler that
 *             dispatches or destroys its own endpoint gets EDEADLK from it.
 *   lock      the ids, entries, core states, the running entry and the
 *             monitor. Never held while the core or a handler is called.
 *   the core's state_lock and log_lock, inside core calls;
 *   registry_lock, a leaf.
 *
 * Because dispatch is serialised, at most one handler of an endpoint runs
 * at a time, in the dispatching thread: `running` names its entry, so a
 * detach knows whether to wait for it or, called from it, to leave its
 * freeing to the dispatcher.
 *
 * The core's bus_detach waits until no dispatch pass stands at the entry,
 * and a pass stands at an id's trampoline while that id's handlers run. So
 * the core entry of an id is never detached while the dispatcher is inside
 * that id's trampoline: the dispatcher would wait for itself, and another
 * thread could wait for a handler that waits for that thread. Such a detach
 * is done by the dispatcher once its pass has ended (sync_needed).
 *
 * Cost: finding an id's entries walks the endpoint's ids (a few, as a
 * daemon attaches them), and every frame looks its endpoint up in the
 * registry of live endpoints (a handful per process) under one mutex.
 */
#ifndef KQUIB_ENDPOINT_INT_H
#define KQUIB_ENDPOINT_INT_H

#include "kquib/kquib_endpoint.h"
#include "user/kquib_user.h"

#include <pthread.h>

enum kq_core_state {
	KQ_CORE_NONE,		/* the core has no entry for the id */
	KQ_CORE_ATTACHING,	/* bus_attach running (lock released) */
	KQ_CORE_ATTACHED,
	KQ_CORE_DETACHING,	/* bus_detach running (lock released) */
};

struct kq_entry {
	struct kq_entry *next;
	kquib_handler handler;
	void *user;
	int dead;		/* detached while its handler ran */
};

struct kq_id {
	struct kq_id *next;
	uint32_t msg_id;
	uint32_t live;		/* entries not dead */
	uint32_t holds;		/* threads that wait with this record in hand */
	enum kq_core_state core;
	struct kq_entry *entries;	/* newest first */
};

struct kquib_endpoint {
	struct bus_endpoint *bus;
	struct kquib_endpoint *registry_next;
	uint32_t id;
	int fd;
	pthread_mutex_t rx_lock;
	pthread_mutex_t lock;
	pthread_cond_t changed;	/* a handler returned, a core state settled */
	struct kq_id *ids;
	struct kq_id *in_trampoline;	/* the id whose handlers are being run */
	struct kq_entry *running;	/* the entry whose handler is running */
	pthread_t dispatcher;		/* who runs them, while in_trampoline */
	int sync_needed;
	kquib_monitor monitor;
	void *monitor_user;
	uint32_t overruns;		/* atomic: receive queue overflows */
};

/* The live endpoint of a core endpoint (bus) or, with bus NULL, of a main
 * handle; NULL when there is none (any more). Takes registry_lock. */
struct kquib_endpoint *kquib_ep_find(const struct bus_endpoint *bus, int32_t fd);

/* After a pass, under lock: the detaches of core entries that had to wait
 * for it (sync_needed). The lock is released during the core calls. */
void kquib_ep_sync_deferred(struct kquib_endpoint *ep);

/* Frees every id record and entry (the endpoint is going: nothing runs). */
void kquib_ep_free_ids(struct kquib_endpoint *ep);

/* The transport's hooks: every frame a handle takes in (for the monitor),
 * and an overflow of its receive queue. */
void kquib_ep_tap(int32_t handle, const void *frame, uint32_t len, uint32_t sender);
void kquib_ep_overrun(int32_t handle);

#endif /* KQUIB_ENDPOINT_INT_H */
