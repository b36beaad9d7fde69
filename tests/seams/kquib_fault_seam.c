// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The fault seam of libkquib's test archive (see kquib_fault_seam.h). The
 * archive's objects call these functions instead of the system's; each
 * passes the call on unless the current plan fails it. This object itself
 * is not renamed, so its own calls reach the system (or the sanitizer
 * runtimes in front of it). Counters are atomics: threaded tests call the
 * library from several threads.
 */
#define _GNU_SOURCE
#include "seams/kquib_fault_seam.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>

/* What the renamed calls of the archive's objects reach. */
int kquib_seam_socket(int domain, int type, int protocol);
int kquib_seam_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int kquib_seam_bind(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t kquib_seam_sendmsg(int fd, const struct msghdr *msg, int flags);
ssize_t kquib_seam_recvmsg(int fd, struct msghdr *msg, int flags);
int kquib_seam_pthread_mutexattr_init(pthread_mutexattr_t *attr);
int kquib_seam_pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type);
int kquib_seam_pthread_mutexattr_destroy(pthread_mutexattr_t *attr);
int kquib_seam_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *attr);
int kquib_seam_pthread_mutex_destroy(pthread_mutex_t *m);
int kquib_seam_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *attr);
int kquib_seam_pthread_cond_destroy(pthread_cond_t *c);

static unsigned planned_kinds;
static uint32_t plan_skip;
static int plan_persistent;
static uint32_t plan_seen;
static uint32_t plan_failed;
static int last_error;
static int32_t live_objects;
static kquib_recv_feed recv_feed;
static void *recv_feed_ctx;

void kquib_fault_plan(unsigned kinds, uint32_t skip, int persistent)
{
	__atomic_store_n(&planned_kinds, 0u, __ATOMIC_SEQ_CST);
	__atomic_store_n(&plan_skip, skip, __ATOMIC_SEQ_CST);
	__atomic_store_n(&plan_persistent, persistent, __ATOMIC_SEQ_CST);
	__atomic_store_n(&plan_seen, 0u, __ATOMIC_SEQ_CST);
	__atomic_store_n(&plan_failed, 0u, __ATOMIC_SEQ_CST);
	__atomic_store_n(&planned_kinds, kinds, __ATOMIC_SEQ_CST);
}

uint32_t kquib_fault_stop(void)
{
	__atomic_store_n(&planned_kinds, 0u, __ATOMIC_SEQ_CST);
	return __atomic_load_n(&plan_failed, __ATOMIC_SEQ_CST);
}

uint32_t kquib_fault_calls(void)
{
	return __atomic_load_n(&plan_seen, __ATOMIC_SEQ_CST);
}

int kquib_fault_last_error(void)
{
	return __atomic_load_n(&last_error, __ATOMIC_SEQ_CST);
}

int32_t kquib_fault_live_objects(void)
{
	return __atomic_load_n(&live_objects, __ATOMIC_SEQ_CST);
}

void kquib_fault_set_recv_feed(kquib_recv_feed feed, void *ctx)
{
	__atomic_store_n(&recv_feed_ctx, ctx, __ATOMIC_SEQ_CST);
	__atomic_store_n(&recv_feed, feed, __ATOMIC_SEQ_CST);
}

/* Whether the plan fails this call of kind k; a failure records `err`. */
static int should_fail(unsigned k, int err)
{
	uint32_t n, skip;

	if ((__atomic_load_n(&planned_kinds, __ATOMIC_SEQ_CST) & k) == 0)
		return 0;
	n = __atomic_fetch_add(&plan_seen, 1u, __ATOMIC_SEQ_CST);
	skip = __atomic_load_n(&plan_skip, __ATOMIC_SEQ_CST);
	if (n < skip || (n > skip && !__atomic_load_n(&plan_persistent, __ATOMIC_SEQ_CST)))
		return 0;
	__atomic_fetch_add(&plan_failed, 1u, __ATOMIC_SEQ_CST);
	__atomic_store_n(&last_error, err, __ATOMIC_SEQ_CST);
	return 1;
}

/* A system call's failure: -1 and errno. */
static int fail_call(unsigned k, int err)
{
	if (!should_fail(k, err))
		return 0;
	errno = err;
	return 1;
}

/* An object set up by a call that succeeded is counted until destroyed. */
static int counted(int rc)
{
	if (rc == 0)
		__atomic_fetch_add(&live_objects, 1, __ATOMIC_SEQ_CST);
	return rc;
}

static int uncounted(int rc)
{
	if (rc == 0)
		__atomic_fetch_sub(&live_objects, 1, __ATOMIC_SEQ_CST);
	return rc;
}

int kquib_seam_socket(int domain, int type, int protocol)
{
	if (fail_call(KQUIB_FAULT_SOCKET, EMFILE))
		return -1;
	return socket(domain, type, protocol);
}

int kquib_seam_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
	if (fail_call(KQUIB_FAULT_SOCKOPT, ENOBUFS))
		return -1;
	return setsockopt(fd, level, name, value, len);
}

int kquib_seam_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
	if (fail_call(KQUIB_FAULT_BIND, EADDRINUSE))
		return -1;
	return bind(fd, addr, len);
}

ssize_t kquib_seam_sendmsg(int fd, const struct msghdr *msg, int flags)
{
	if (fail_call(KQUIB_FAULT_SEND, EAGAIN))
		return -1;
	return sendmsg(fd, msg, flags);
}

ssize_t kquib_seam_recvmsg(int fd, struct msghdr *msg, int flags)
{
	kquib_recv_feed feed;

	if (fail_call(KQUIB_FAULT_RECV, ENOBUFS))
		return -1;
	feed = __atomic_load_n(&recv_feed, __ATOMIC_SEQ_CST);
	if (feed)
		return feed(fd, msg, flags, __atomic_load_n(&recv_feed_ctx, __ATOMIC_SEQ_CST));
	return recvmsg(fd, msg, flags);
}

int kquib_seam_pthread_mutexattr_init(pthread_mutexattr_t *attr)
{
	if (should_fail(KQUIB_FAULT_MUTEX, ENOMEM))
		return ENOMEM;
	return counted(pthread_mutexattr_init(attr));
}

int kquib_seam_pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type)
{
	if (should_fail(KQUIB_FAULT_MUTEX, EINVAL))
		return EINVAL;
	return pthread_mutexattr_settype(attr, type);
}

int kquib_seam_pthread_mutexattr_destroy(pthread_mutexattr_t *attr)
{
	return uncounted(pthread_mutexattr_destroy(attr));
}

int kquib_seam_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *attr)
{
	if (should_fail(KQUIB_FAULT_MUTEX, ENOMEM))
		return ENOMEM;
	return counted(pthread_mutex_init(m, attr));
}

int kquib_seam_pthread_mutex_destroy(pthread_mutex_t *m)
{
	return uncounted(pthread_mutex_destroy(m));
}

int kquib_seam_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *attr)
{
	if (should_fail(KQUIB_FAULT_MUTEX, ENOMEM))
		return ENOMEM;
	return counted(pthread_cond_init(c, attr));
}

int kquib_seam_pthread_cond_destroy(pthread_cond_t *c)
{
	return uncounted(pthread_cond_destroy(c));
}
