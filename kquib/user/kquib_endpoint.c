// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * libkquib (kquib/kquib_endpoint.h): a user-space endpoint over the bus core
 * and the netlink transport.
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
 *
 * The peer table is the core's, bounded to KQUIB_ENDPOINT_MAX_PEERS, of
 * which one user (by the credentials of its announcements) holds at most
 * KQUIB_ENDPOINT_USER_PEERS entries with KQUIB_ENDPOINT_USER_IDS ids: any
 * local user may broadcast announcements from ever new ports, and user
 * space hears of no released socket, so without a bound every daemon on
 * the bus would grow by up to 8 KiB per such port, and without shares one
 * user could fill every daemon's table for good.
 */
#define _GNU_SOURCE
#include "kquib/kquib_endpoint.h"
#include "user/kquib_user.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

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

static pthread_once_t setup_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
static struct kquib_endpoint *registry;

static void registry_add(struct kquib_endpoint *ep)
{
	pthread_mutex_lock(&registry_lock);
	ep->registry_next = registry;
	registry = ep;
	pthread_mutex_unlock(&registry_lock);
}

static void registry_remove(struct kquib_endpoint *ep)
{
	struct kquib_endpoint **p;

	pthread_mutex_lock(&registry_lock);
	for (p = &registry; *p; p = &(*p)->registry_next)
		if (*p == ep) {
			*p = ep->registry_next;
			break;
		}
	pthread_mutex_unlock(&registry_lock);
}

/* The endpoint of a core endpoint or of a main handle. */
static struct kquib_endpoint *registry_find(const struct bus_endpoint *bus, int32_t fd)
{
	struct kquib_endpoint *ep;

	pthread_mutex_lock(&registry_lock);
	for (ep = registry; ep; ep = ep->registry_next)
		if (bus ? ep->bus == bus : ep->fd == fd)
			break;
	pthread_mutex_unlock(&registry_lock);
	return ep;
}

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

/* After a pass: the detaches that had to wait for it. */
static void sync_all(struct kquib_endpoint *ep)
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
	struct kquib_endpoint *ep = registry_find(bus, 0);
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

static void on_tap(int32_t handle, const void *frame, uint32_t len, uint32_t sender)
{
	struct kquib_endpoint *ep = registry_find(NULL, handle);
	kquib_monitor monitor;
	void *user;

	if (!ep)
		return;
	pthread_mutex_lock(&ep->lock);
	monitor = ep->monitor;
	user = ep->monitor_user;
	pthread_mutex_unlock(&ep->lock);
	if (monitor)
		monitor(ep, frame, len, sender, user);
}

/* Counted where kquib_overruns() reads it, from any thread. */
static void on_overrun(int32_t handle)
{
	struct kquib_endpoint *ep = registry_find(NULL, handle);

	if (ep)
		__atomic_add_fetch(&ep->overruns, 1, __ATOMIC_RELAXED);
}

/* The netlink transport, unless a test selected another one first. */
static void setup(void)
{
	if (!bus_get_transport())
		bus_set_transport(&user_transport_ops);
	kquib_user_set_tap(on_tap);
	kquib_user_set_overrun(on_overrun);
}

static void free_ids(struct kquib_endpoint *ep)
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

kquib_endpoint *kquib_create(uint32_t id)
{
	struct kquib_endpoint *ep;
	pthread_mutexattr_t attr;
	int rc, err;

	pthread_once(&setup_once, setup);
	if (id == 0) {
		errno = EINVAL;
		return NULL;
	}
	ep = (struct kquib_endpoint *)bus_zalloc(sizeof(*ep));
	if (!ep) {
		errno = ENOMEM;
		return NULL;
	}
	rc = pthread_mutexattr_init(&attr);
	if (rc == 0) {
		rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
		if (rc == 0)
			rc = pthread_mutex_init(&ep->rx_lock, &attr);
		pthread_mutexattr_destroy(&attr);
	}
	if (rc != 0)
		goto fail_rx;
	rc = pthread_mutex_init(&ep->lock, NULL);
	if (rc != 0)
		goto fail_lock;
	rc = pthread_cond_init(&ep->changed, NULL);
	if (rc != 0)
		goto fail_cond;

	/* errno is what the first failing socket call left (kquib_user.h). */
	errno = 0;
	ep->bus = bus_endpoint_create(id);
	if (!ep->bus) {
		rc = errno ? errno : ENOMEM;
		pthread_cond_destroy(&ep->changed);
		goto fail_cond;
	}
	/* Before the first dispatch, so before any answer to the hello is
	 * taken in. */
	(void)bus_set_peer_limit(ep->bus, KQUIB_ENDPOINT_MAX_PEERS);
	(void)bus_set_peer_shares(ep->bus, KQUIB_ENDPOINT_USER_PEERS, KQUIB_ENDPOINT_USER_IDS);
	ep->id = id;
	ep->fd = bus_get_main_handle(ep->bus);
	registry_add(ep);
	return ep;

fail_cond:
	pthread_mutex_destroy(&ep->lock);
fail_lock:
	pthread_mutex_destroy(&ep->rx_lock);
fail_rx:
	err = rc;
	bus_free(ep);
	errno = err;
	return NULL;
}

int32_t kquib_destroy(kquib_endpoint *ep)
{
	if (!ep)
		return BUS_OK;
	if (pthread_mutex_lock(&ep->rx_lock) == EDEADLK)
		return BUS_ERR_INVALID;
	registry_remove(ep);
	bus_endpoint_destroy(ep->bus);
	free_ids(ep);
	pthread_mutex_unlock(&ep->rx_lock);
	pthread_cond_destroy(&ep->changed);
	pthread_mutex_destroy(&ep->lock);
	pthread_mutex_destroy(&ep->rx_lock);
	bus_free(ep);
	return BUS_OK;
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

int32_t kquib_send(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len)
{
	if (!ep || msg_id > BUS_MAX_MSG_ID)
		return BUS_ERR_INVALID;
	return bus_send(ep->bus, msg_id, payload, len);
}

int32_t kquib_sendto(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len,
		     uint32_t dst)
{
	if (!ep || msg_id > BUS_MAX_MSG_ID)
		return BUS_ERR_INVALID;
	/* Over netlink the frame is gathered from its pieces, the payload
	 * where the caller has it; another transport (a test's) gets it built
	 * in the endpoint's send buffer. */
	if (bus_get_transport() == &user_transport_ops)
		return kquib_user_sendto(ep->fd, ep->id, msg_id, payload, len, dst);
	return bus_sendto(ep->bus, ep->fd, msg_id, payload, len, dst);
}

int kquib_fd(const kquib_endpoint *ep)
{
	return ep ? ep->fd : BUS_ERR_INVALID;
}

uint32_t kquib_id(const kquib_endpoint *ep)
{
	return ep ? ep->id : 0;
}

int32_t kquib_dispatch(kquib_endpoint *ep)
{
	int32_t n = 0;
	int rc;

	if (!ep)
		return BUS_ERR_INVALID;
	rc = pthread_mutex_lock(&ep->rx_lock);
	if (rc != 0)
		return BUS_ERR_INVALID;	/* EDEADLK: from its own handler */
	while (n < KQUIB_DISPATCH_BATCH) {
		if (bus_receive(ep->bus) == BUS_ERR_NOTHING)
			break;
		n++;
		pthread_mutex_lock(&ep->lock);
		if (ep->sync_needed)
			sync_all(ep);
		pthread_mutex_unlock(&ep->lock);
	}
	pthread_mutex_unlock(&ep->rx_lock);
	return n;
}

uint32_t kquib_overruns(const kquib_endpoint *ep)
{
	return ep ? __atomic_load_n(&ep->overruns, __ATOMIC_RELAXED) : 0;
}

uint32_t kquib_skipped(const kquib_endpoint *ep)
{
	return ep ? bus_get_sends_skipped(ep->bus) : 0;
}

int32_t kquib_set_monitor(kquib_endpoint *ep, kquib_monitor monitor, void *user)
{
	if (!ep)
		return BUS_ERR_INVALID;
	pthread_mutex_lock(&ep->lock);
	ep->monitor = monitor;
	ep->monitor_user = user;
	pthread_mutex_unlock(&ep->lock);
	return BUS_OK;
}
