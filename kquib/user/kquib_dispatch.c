// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * libkquib's receive path (kquib_endpoint_int.h gives the whole and the
 * lock order): kquib_dispatch takes in a batch of frames, one dispatch of
 * an endpoint at a time, and after each does the detaches that had to
 * wait for its pass; the transport's hooks show every frame to the
 * endpoint's monitor before it is checked and count the overflows of its
 * receive queue.
 */
#define _GNU_SOURCE
#include "user/kquib_endpoint_int.h"

#include <pthread.h>

void kquib_ep_tap(int32_t handle, const void *frame, uint32_t len, uint32_t sender)
{
	struct kquib_endpoint *ep = kquib_ep_find(NULL, handle);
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
void kquib_ep_overrun(int32_t handle)
{
	struct kquib_endpoint *ep = kquib_ep_find(NULL, handle);

	if (ep)
		__atomic_add_fetch(&ep->overruns, 1, __ATOMIC_RELAXED);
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
			kquib_ep_sync_deferred(ep);
		pthread_mutex_unlock(&ep->lock);
	}
	pthread_mutex_unlock(&ep->rx_lock);
	return n;
}

uint32_t kquib_overruns(const kquib_endpoint *ep)
{
	return ep ? __atomic_load_n(&ep->overruns, __ATOMIC_RELAXED) : 0;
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
