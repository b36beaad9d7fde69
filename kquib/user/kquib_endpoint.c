// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * libkquib's endpoint, its life (kquib_endpoint_int.h gives the whole and
 * the lock order): the registry of live endpoints, through which the
 * transport's hooks and the core's handlers find their endpoint, creation
 * and destruction, sends and the small getters.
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
#include "user/kquib_endpoint_int.h"

#include <errno.h>
#include <pthread.h>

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

struct kquib_endpoint *kquib_ep_find(const struct bus_endpoint *bus, int32_t fd)
{
	struct kquib_endpoint *ep;

	pthread_mutex_lock(&registry_lock);
	for (ep = registry; ep; ep = ep->registry_next)
		if (bus ? ep->bus == bus : ep->fd == fd)
			break;
	pthread_mutex_unlock(&registry_lock);
	return ep;
}

/* The netlink transport, unless a test selected another one first. */
static void setup(void)
{
	if (!bus_get_transport())
		bus_set_transport(&user_transport_ops);
	kquib_user_set_tap(kquib_ep_tap);
	kquib_user_set_overrun(kquib_ep_overrun);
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
	kquib_ep_free_ids(ep);
	pthread_mutex_unlock(&ep->rx_lock);
	pthread_cond_destroy(&ep->changed);
	pthread_mutex_destroy(&ep->lock);
	pthread_mutex_destroy(&ep->rx_lock);
	bus_free(ep);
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

uint32_t kquib_skipped(const kquib_endpoint *ep)
{
	return ep ? bus_get_sends_skipped(ep->bus) : 0;
}
