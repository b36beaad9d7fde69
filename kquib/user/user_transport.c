// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/* User-space netlink transport of the kquib bus (see kquib_user.h). */
#define _GNU_SOURCE
#include "user/kquib_user.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/netlink.h>

#define MAX_SOCKETS KQUIB_USER_MAX_SOCKETS
#define MAX_LOCKS KQUIB_USER_MAX_LOCKS
/* Reports of a receive queue overflow in a row that recv reads past before
 * it gives up for this call (the kernel gives one per overflow). */
#define RECV_MAX_OVERRUNS 64
/* A uid no process has: the sender of a message without credentials. */
#define UNKNOWN_UID 0xffffffffu

/* Open sockets and the port each is bound to (0: not bound). Lets a frame
 * go out through the socket bound to the sending endpoint's id whatever
 * handle the endpoint used. */
struct user_socket {
	int fd;
	uint32_t port;
	uint32_t last_uid;	/* see sender_uid_set */
};

static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static struct user_socket sockets[MAX_SOCKETS];
/* The same by descriptor, read without the table lock on every send of a
 * main handle (the common case): the port it is bound to, or 0. */
#define FAST_FDS 1024
static uint32_t fd_port[FAST_FDS];
static kquib_user_tap user_tap;
static kquib_user_overrun overrun_hook;
/* The same for the uid of the sender of the message recv took last on a
 * descriptor (see sender_uid_set). */
static uint32_t fd_last_uid[FAST_FDS];

/* Lock word = 1 + index of its mutex in the pool; 0 = not initialised.
 * The endpoint nests state_lock only inside log_lock, never a lock inside
 * itself (local delivery goes through a socket, not a synchronous call),
 * so plain mutexes suffice. */
static pthread_mutex_t lock_pool[MAX_LOCKS];
static uint8_t lock_used[MAX_LOCKS];

/* 0, or -1 when the table is full. */
static int table_put(int fd, uint32_t port)
{
	int i, free_slot = -1;

	pthread_mutex_lock(&table_lock);
	for (i = 0; i < MAX_SOCKETS; i++) {
		if (sockets[i].fd == fd && fd > 0) {
			sockets[i].port = port;
			pthread_mutex_unlock(&table_lock);
			return 0;
		}
		if (sockets[i].fd <= 0 && free_slot < 0)
			free_slot = i;
	}
	if (free_slot >= 0) {
		sockets[free_slot].fd = fd;
		sockets[free_slot].port = port;
	}
	pthread_mutex_unlock(&table_lock);
	return free_slot >= 0 ? 0 : -1;
}

static void fast_set(int fd, uint32_t port)
{
	if (fd > 0 && fd < FAST_FDS)
		__atomic_store_n(&fd_port[fd], port, __ATOMIC_RELAXED);
}

static int fast_bound_to(int fd, uint32_t port)
{
	return fd > 0 && fd < FAST_FDS && port != 0 &&
	       __atomic_load_n(&fd_port[fd], __ATOMIC_RELAXED) == port;
}

/* Whether the socket fd is bound to port (0: never). */
static int table_is_bound(int fd, uint32_t port)
{
	int i, bound = 0;

	if (fast_bound_to(fd, port))
		return 1;
	if (fd <= 0 || port == 0)
		return 0;
	pthread_mutex_lock(&table_lock);
	for (i = 0; i < MAX_SOCKETS; i++)
		if (sockets[i].fd == fd) {
			bound = sockets[i].port == port;
			break;
		}
	pthread_mutex_unlock(&table_lock);
	return bound;
}

static void table_drop(int fd)
{
	int i;

	fast_set(fd, 0);
	pthread_mutex_lock(&table_lock);
	for (i = 0; i < MAX_SOCKETS; i++)
		if (sockets[i].fd == fd)
			sockets[i].fd = 0;
	pthread_mutex_unlock(&table_lock);
}

/*
 * The uid of the sender of the message that recv took last on fd, for
 * recv_sender (UNKNOWN_UID: none, or it came without credentials; 0 for
 * the kernel). Dispatch of one endpoint is serialised, so the frame being
 * dispatched is the one recv took last.
 */
static void sender_uid_set(int fd, uint32_t uid)
{
	int i;

	if (fd > 0 && fd < FAST_FDS) {
		__atomic_store_n(&fd_last_uid[fd], uid, __ATOMIC_RELAXED);
		return;
	}
	pthread_mutex_lock(&table_lock);
	for (i = 0; i < MAX_SOCKETS; i++)
		if (sockets[i].fd == fd)
			sockets[i].last_uid = uid;
	pthread_mutex_unlock(&table_lock);
}

static uint32_t sender_uid_get(int fd)
{
	uint32_t uid = UNKNOWN_UID;
	int i;

	if (fd > 0 && fd < FAST_FDS)
		return __atomic_load_n(&fd_last_uid[fd], __ATOMIC_RELAXED);
	pthread_mutex_lock(&table_lock);
	for (i = 0; i < MAX_SOCKETS; i++)
		if (sockets[i].fd == fd) {
			uid = sockets[i].last_uid;
			break;
		}
	pthread_mutex_unlock(&table_lock);
	return uid;
}

static int table_bound_fd(uint32_t port)
{
	int i, fd = -1;

	pthread_mutex_lock(&table_lock);
	for (i = 0; i < MAX_SOCKETS; i++)
		if (sockets[i].fd > 0 && sockets[i].port == port) {
			fd = sockets[i].fd;
			break;
		}
	pthread_mutex_unlock(&table_lock);
	return fd;
}

static int32_t ut_open(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KQUIB_NETLINK_PROTO);

	if (fd == 0) {
		/* 0 would read as "not up" to the endpoint */
		int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
		int err = errno;

		close(fd);
		fd = moved;
		errno = err;
	}
	if (fd < 0)
		return -1;
	/* A socket missing from the table could not send as its endpoint
	 * (local delivery would leave from an unbound socket). */
	if (table_put(fd, 0) != 0) {
		close(fd);
		errno = EMFILE;
		return -1;
	}
	return fd;
}

static int32_t ut_setup(int32_t handle)
{
	return handle > 0 ? 0 : -1;
}

/* The receive buffer of the main socket. */
static int32_t ut_setup_size(int32_t handle, uint32_t size)
{
	int v = (int)size;

	return setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)) == 0 ? 0 : -1;
}

/* Nothing to set: receive waits are the caller's (a poll of the main
 * handle). */
static int32_t ut_setup_value(int32_t handle, uint32_t value)
{
	(void)value;
	return handle > 0 ? 0 : -1;
}

static int32_t ut_bind(int32_t handle, uint32_t own_id, uint32_t group_mask)
{
	struct sockaddr_nl addr;
	int on = 1;

	memset(&addr, 0, sizeof(addr));
	addr.nl_family = AF_NETLINK;
	addr.nl_pid = own_id;
	addr.nl_groups = group_mask;
	if (bind(handle, (struct sockaddr *)&addr, sizeof(addr)) != 0)
		return -1;
	/* Every message then carries its sender's credentials: the peer
	 * table's shares are counted by them. */
	if (setsockopt(handle, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
		return -1;
	if (table_put(handle, own_id) != 0) {
		errno = EMFILE;
		return -1;
	}
	fast_set(handle, own_id);
	return 0;
}

/* The socket a unicast from own_id leaves from: the one bound to own_id,
 * whatever handle the endpoint used, or the handle itself. */
static int unicast_fd(int32_t handle, uint32_t own_id)
{
	int fd = fast_bound_to(handle, own_id) ? handle : table_bound_fd(own_id);

	return fd < 0 ? handle : fd;
}

/* The envelope in front of a frame of len bytes from the endpoint own_id. */
static void fill_envelope(struct nlmsghdr *nlh, uint32_t len, uint32_t own_id)
{
	memset(nlh, 0, sizeof(*nlh));
	nlh->nlmsg_len = len;		/* the frame only, never the header */
	nlh->nlmsg_type = KQUIB_NETLINK_TYPE;
	nlh->nlmsg_pid = own_id;
}

/*
 * Sends one netlink message on fd, gathered from the count pieces of iov
 * (the envelope, the frame and the zero bytes that pad it to a multiple of
 * 4, cut as the caller has them). Group 0 sends to the endpoint dst_id,
 * another group to that group. The bytes sent, or -1 (errno from sendmsg).
 */
static ssize_t send_pieces(int fd, struct iovec *iov, size_t count, uint32_t dst_id,
			   uint32_t group)
{
	struct sockaddr_nl to;
	struct msghdr msg;

	memset(&to, 0, sizeof(to));
	to.nl_family = AF_NETLINK;
	if (group == 0)
		to.nl_pid = dst_id;
	else
		to.nl_groups = group;	/* netlink sends to group ffs(group) */
	memset(&msg, 0, sizeof(msg));
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_iov = iov;
	msg.msg_iovlen = count;
	return sendmsg(fd, &msg, MSG_DONTWAIT);
}

/* What a message of a frame of len bytes takes on the wire. */
static ssize_t message_size(uint32_t len)
{
	return (ssize_t)(sizeof(struct nlmsghdr) + NLMSG_ALIGN(len));
}

static int32_t ut_send(int32_t handle, const void *frame, uint32_t len,
		       uint32_t dst_id, uint32_t group, uint32_t own_id)
{
	static const unsigned char pad[4];
	struct nlmsghdr nlh;
	struct iovec iov[3];
	size_t padding = NLMSG_ALIGN(len) - len;
	int fd, err = errno;
	ssize_t sent;

	if (!frame || handle <= 0) {
		errno = EINVAL;
		return -1;
	}
	if (group != 0) {
		/*
		 * A broadcast speaks for the endpoint, and only its main
		 * socket, once bound to own_id, sends one. An unbound one (the
		 * goodbye of a creation that failed at bind) must not borrow
		 * the socket of another endpoint of this process that holds
		 * the id: every peer would forget that endpoint.
		 */
		if (!table_is_bound(handle, own_id))
			return -1;	/* errno as it was, see kquib_user.h */
		fd = handle;
	} else {
		fd = unicast_fd(handle, own_id);
	}
	fill_envelope(&nlh, len, own_id);
	iov[0].iov_base = &nlh;
	iov[0].iov_len = sizeof(nlh);
	iov[1].iov_base = (void *)frame;
	iov[1].iov_len = len;
	iov[2].iov_base = (void *)pad;
	iov[2].iov_len = padding;
	sent = send_pieces(fd, iov, padding ? 3 : 2, dst_id, group);
	if (sent < 0 && errno == ECONNREFUSED && group == 0)
		return BUS_SEND_GONE;	/* nothing bound to dst_id any more */
	if (sent < 0 && group == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
		return BUS_SEND_FULL;	/* its receive queue is full */
	if (group != 0)
		errno = err;	/* see kquib_user.h */
	else if (sent >= 0 && sent != message_size(len))
		errno = EMSGSIZE;
	return sent == message_size(len) ? 0 : -1;
}

int32_t kquib_user_sendto(int32_t handle, uint32_t own_id, uint32_t msg_id,
			  const void *payload, uint32_t len, uint32_t dst_id)
{
	/* Envelope and frame header go out as one piece, trailer and padding
	 * as another: three pieces with the payload between them. */
	struct {
		struct nlmsghdr nlh;
		uint8_t header[BUS_HEADER_SIZE];
	} head;
	uint8_t tail[BUS_TRAILER_SIZE + 3] = { 0 };
	struct iovec iov[3];
	uint32_t n = payload ? len : 0, flen = n + BUS_FRAME_OVERHEAD;
	size_t count = 0;
	ssize_t sent;

	_Static_assert(sizeof(head) == sizeof(struct nlmsghdr) + BUS_HEADER_SIZE,
		       "envelope and frame header without a gap");
	if (len > BUS_MAX_PAYLOAD)
		return BUS_ERR_LENGTH;
	if (handle <= 0) {
		errno = EINVAL;
		return BUS_ERR_FAILED;
	}
	fill_envelope(&head.nlh, flen, own_id);
	(void)frame_build_parts(head.header, tail, own_id, msg_id, payload, len, dst_id);
	iov[count].iov_base = &head;
	iov[count++].iov_len = sizeof(head);
	if (n > 0) {
		iov[count].iov_base = (void *)payload;
		iov[count++].iov_len = n;
	}
	iov[count].iov_base = tail;
	iov[count++].iov_len = BUS_TRAILER_SIZE + (NLMSG_ALIGN(flen) - flen);
	sent = send_pieces(unicast_fd(handle, own_id), iov, count, dst_id, 0);
	if (sent >= 0 && sent != message_size(flen))
		errno = EMSGSIZE;
	return sent == message_size(flen) ? BUS_OK : BUS_ERR_FAILED;
}

/* The uid of an SCM_CREDENTIALS message in msg, or UNKNOWN_UID. */
static uint32_t credentials_uid(struct msghdr *msg)
{
	struct cmsghdr *c;

	if (msg->msg_flags & MSG_CTRUNC)
		return UNKNOWN_UID;
	for (c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
		    c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
			struct ucred cred;

			memcpy(&cred, CMSG_DATA(c), sizeof(cred));
			return (uint32_t)cred.uid;
		}
	}
	return UNKNOWN_UID;
}

static int32_t ut_recv(int32_t handle, void *buf, uint32_t cap,
		       uint32_t *len, uint32_t *sender)
{
	union {
		char bytes[CMSG_SPACE(sizeof(struct ucred))];
		struct cmsghdr align;
	} control;
	struct nlmsghdr nlh;
	struct sockaddr_nl from;
	struct iovec iov[2];
	struct msghdr msg;
	ssize_t got;
	uint32_t present, n, copied;
	int overruns;

	if (handle <= 0 || !buf || !len || !sender)
		return -1;
	sender_uid_set(handle, UNKNOWN_UID);
	/* An overflow report does not end the receiving: what is still queued
	 * is taken. The kernel reports one per overflow and no second one
	 * before the queue was read empty; a run of RECV_MAX_OVERRUNS reports
	 * all the same ends the call as one rejected message would. */
	for (overruns = 0;; overruns++) {
		if (overruns == RECV_MAX_OVERRUNS) {
			*len = cap + 1;
			*sender = 0;
			return 0;
		}
		iov[0].iov_base = &nlh;
		iov[0].iov_len = sizeof(nlh);
		iov[1].iov_base = buf;
		iov[1].iov_len = cap;
		memset(&msg, 0, sizeof(msg));
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		msg.msg_iov = iov;
		msg.msg_iovlen = 2;
		msg.msg_control = control.bytes;
		msg.msg_controllen = sizeof(control.bytes);
		got = recvmsg(handle, &msg, MSG_DONTWAIT | MSG_TRUNC);
		if (got < 0 && errno == ENOBUFS) {
			/* The queue overflowed and frames were lost; what is
			 * still queued is there to be read. */
			if (overrun_hook)
				overrun_hook(handle);
			continue;
		}
		break;
	}
	if (got < 0)
		return -1;
	if (got < (ssize_t)sizeof(nlh) || msg.msg_namelen < sizeof(from) ||
	    nlh.nlmsg_pid != from.nl_pid) {
		/*
		 * No envelope, or one that speaks for another endpoint than
		 * its sender: taken in and rejected like a frame whose length
		 * is wrong, whatever bytes it holds, so that each counts as
		 * one message taken in and a stream of them cannot make a
		 * dispatch report nothing while frames wait behind them.
		 */
		*len = cap + 1;
		*sender = msg.msg_namelen >= sizeof(from) ? from.nl_pid : 0;
		return 0;
	}
	/* MSG_TRUNC: got is the whole message, of which cap bytes were kept */
	present = (uint32_t)got - sizeof(nlh);
	n = nlh.nlmsg_len;
	copied = present < cap ? present : cap;
	if (n < copied)
		copied = n;
	/* as in the kernel: a claim beyond the bytes that arrived is rejected
	 * by the endpoint whatever they are (bus_recv_length) */
	*len = bus_recv_length(n, present, cap);
	*sender = from.nl_pid;
	sender_uid_set(handle, from.nl_pid == KQUIB_KERNEL_ENDPOINT ? 0 : credentials_uid(&msg));
	if (user_tap)
		user_tap(handle, buf, copied, from.nl_pid);
	return 0;
}

/*
 * The sender as its credentials tell: the kernel (port 0) and uid 0 are
 * privileged; a message without credentials counts as an unknown user's,
 * which has a share as any user does.
 */
static void ut_recv_sender(int32_t handle, struct bus_sender *sender)
{
	uint32_t uid = sender_uid_get(handle);

	if (uid == 0)
		return;
	sender->uid = uid;
	sender->flags = 0;
	sender->ref = NULL;
}

static void ut_close(int32_t handle)
{
	int err = errno;

	if (handle <= 0)
		return;
	table_drop(handle);
	close(handle);
	errno = err;
}

static int32_t ut_lock_init(bus_lock_t *lock)
{
	int i;

	if (!lock)
		return -1;
	pthread_mutex_lock(&table_lock);
	for (i = 0; i < MAX_LOCKS && lock_used[i]; i++)
		;
	if (i == MAX_LOCKS || pthread_mutex_init(&lock_pool[i], NULL) != 0) {
		pthread_mutex_unlock(&table_lock);
		errno = i == MAX_LOCKS ? EMFILE : ENOMEM;
		return -1;
	}
	lock_used[i] = 1;
	pthread_mutex_unlock(&table_lock);
	*lock = (bus_lock_t)i + 1;
	return 0;
}

static int32_t ut_lock_destroy(bus_lock_t *lock)
{
	uint32_t i;

	if (!lock || *lock == 0 || *lock > MAX_LOCKS)
		return -1;
	i = *lock - 1;
	pthread_mutex_lock(&table_lock);
	pthread_mutex_destroy(&lock_pool[i]);
	lock_used[i] = 0;
	pthread_mutex_unlock(&table_lock);
	*lock = 0;
	return 0;
}

static void ut_lock(bus_lock_t *lock)
{
	pthread_mutex_lock(&lock_pool[*lock - 1]);
}

static void ut_unlock(bus_lock_t *lock)
{
	pthread_mutex_unlock(&lock_pool[*lock - 1]);
}

const struct bus_transport_ops user_transport_ops = {
	.open = ut_open,
	.setup = ut_setup,
	.setup_size = ut_setup_size,
	.setup_value = ut_setup_value,
	.bind = ut_bind,
	.send = ut_send,
	.recv = ut_recv,
	.close = ut_close,
	.lock_init = ut_lock_init,
	.lock_destroy = ut_lock_destroy,
	.lock = ut_lock,
	.unlock = ut_unlock,
	.recv_sender = ut_recv_sender,
};

void kquib_user_set_tap(kquib_user_tap tap)
{
	user_tap = tap;
}

void kquib_user_set_overrun(kquib_user_overrun hook)
{
	overrun_hook = hook;
}
