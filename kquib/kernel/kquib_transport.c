// SPDX-License-Identifier: GPL-2.0-only
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * Kernel netlink transport: one kernel netlink socket of protocol 30 serves
 * as all three handles of the kernel endpoint. Frames travel in a netlink
 * envelope whose nlmsg_len counts only the frame (never the 16-byte header),
 * type 30, padded with zero bytes to a multiple of 4. The kernel endpoint
 * is port 0; endpoint N is the user socket bound to port N.
 *
 * Lock order. The module has one lock, quib_lock, a mutex that the thread
 * holding it may take again (owner + depth):
 *
 *     quib_lock  ==  state_lock  ==  log_lock
 *
 * nl_input takes it for the hand-over and dispatch of one message, and the
 * endpoint's two locks (the lock/unlock slots of the table) take the same
 * lock. Two paths force this:
 *   - a send under state_lock to port 0 (local delivery, msg_sendto to 0)
 *     runs nl_input, and so dispatch and state_lock again, inside
 *     netlink_unicast in the same thread: state_lock -> quib_lock;
 *   - a message from user space takes quib_lock, and its handlers take
 *     state_lock and log_lock through the sending exports: quib_lock ->
 *     state_lock, quib_lock -> log_lock.
 * Separate locks would be taken in both orders by different threads; one
 * lock that its owner may re-take has no order to get wrong. The exports
 * hold it as well around their use of the endpoint, so unloading cannot
 * free the endpoint under a caller. Cost: sending, logging and dispatch are
 * serialized system-wide; each holds the lock for framing plus one
 * non-blocking netlink send (and, for dispatch, the handlers' run time).
 *
 * Consequences: the exports may sleep (process context only). A handler
 * that sends to the kernel endpoint itself while a message is being
 * dispatched would re-enter dispatch over the receive buffer it is reading;
 * that send is refused with -1 and nothing is delivered.
 *
 * Sender check: a message is taken only when the envelope's nlmsg_pid
 * equals the port the netlink core verified (NETLINK_CB(skb).portid), so no
 * process can speak for another endpoint id (announce for it, say goodbye
 * for it, pose as the log collector).
 *
 * Senders. While a message is dispatched, recv_sender tells the endpoint
 * who sent it: the user id of its credentials, whether that process (and
 * the one that opened its socket) is privileged on the bus (uid 0 or
 * CAP_NET_ADMIN: not held to a user's share of the peer table) and may
 * read the kernel log (CAP_SYSLOG), and its socket, which a peer entry
 * keeps a reference to (sender_ref). A message from a port of the reserved
 * range (the module parameters reserved_first and reserved_last) is taken
 * only from a privileged sender; the others are dropped unseen.
 *
 * Copies. A message from user space is verified and dispatched where it
 * lies in its buffer (kquib_receive_pending), and msg_sendto builds its
 * frame in the message it goes out in (kquib_sendto_direct): a payload is
 * copied once on the way in (by the netlink core, from the sender) and
 * once on the way out (from msg_sendto's caller into the message). The
 * table's recv and send, which go through the endpoint's rx_buf and
 * tx_buf, serve the endpoint's other sends.
 *
 * Released sockets. A process that dies says no goodbye; the netlink core
 * reports the release of its socket to a notifier instead, which may run
 * in atomic context (an RCU read section on 3.10), so it can neither take
 * quib_lock nor allocate. It only notes that some socket of the protocol
 * was released (released_pending, under released_lock, a spinlock,
 * innermost: nothing is called while it is held); before the module next
 * sends or dispatches it looks at every peer entry under quib_lock
 * (kquib_take_released) and forgets those whose socket is dead. No memory
 * is needed for however many releases come in between, and none is
 * missed. The core reports a release after the port is free again: a new
 * socket that binds the port and announces within that instant replaces
 * the entry with one that refers to itself, alive, so the old socket's
 * release takes nothing from it.
 *
 * Logging. Every line goes through one rate limit (KQUIB_LOG_BURST lines
 * per KQUIB_LOG_INTERVAL): a process that makes sends fail on purpose
 * cannot flood the kernel log.
 */
#include "kernel/kquib_kernel.h"
#include "kernel/kquib_transport.h"

/*
 * The module's writable data starts on a page of its own, so that what is
 * written for every message (the pending message, the lock's owner) never
 * shares a page with code. qemu, under which the module is tested and
 * measured, takes a write to a page of translated code for a change of
 * that code and translates the page anew; 3.10's module loader lays text
 * and data out back to back, and where they met on one page every message
 * cost several times its own work there. On hardware this costs no more
 * than the padding up to the page.
 */
static char kq_data_page[1] KQ_OWN_PAGE;

static struct sock *bus_netlink_sock;
static struct sk_buff *bus_pending_message;
int32_t (*bus_receive_entry)(int32_t handle);

static struct mutex quib_lock;
static bool quib_lock_ready;
/* Written only by the thread that holds quib_lock; another thread reading
 * it can never see its own task there. */
static struct task_struct *quib_lock_owner;
static unsigned int quib_lock_depth;
/* Set while nl_input hands a message to the endpoint (under quib_lock). */
static bool bus_dispatching;

/* Whether a socket was released since the module last looked. */
static DEFINE_SPINLOCK(released_lock);
/* Written under released_lock; read without it only to skip the lock. */
static bool released_pending;

/* The message whose frame the last recv took, until nl_input is done with
 * it (under quib_lock, as bus_pending_message). */
static struct sk_buff *bus_received_message;

static unsigned int reserved_first;
module_param(reserved_first, uint, 0444);
MODULE_PARM_DESC(reserved_first, "first endpoint id that only privileged processes may use (0: none)");
static unsigned int reserved_last;
module_param(reserved_last, uint, 0444);
MODULE_PARM_DESC(reserved_last, "last endpoint id of that range");

static DEFINE_RATELIMIT_STATE(kq_log_state, KQUIB_LOG_INTERVAL, KQUIB_LOG_BURST);

static int kq_release_notify(struct notifier_block *nb, unsigned long event, void *ptr);
static struct notifier_block bus_release_notifier = {
	.notifier_call = kq_release_notify,
};

static struct netlink_kernel_cfg bus_netlink_cfg = {
	.groups = 0,
	.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND,
	.input = nl_input,
};

static void kq_log(const char *what)
{
	if (__ratelimit(&kq_log_state))
		printk("%s | error\n", what);
}

/* Initialised before the first lock_init and before the socket exists, so
 * neither the endpoint nor nl_input meets an uninitialised mutex. */
static void quib_lock_setup(void)
{
	if (!quib_lock_ready) {
		mutex_init(&quib_lock);
		quib_lock_ready = true;
	}
}

int kquib_transport_init(void)
{
	quib_lock_setup();
	ratelimit_state_init(&kq_log_state, KQUIB_LOG_INTERVAL, KQUIB_LOG_BURST);
	WRITE_ONCE(released_pending, false);
	if (netlink_register_notifier(&bus_release_notifier) != 0) {
		kq_log("netlink_register_notifier failed");
		return -1;
	}
	return 0;
}

void kquib_transport_exit(void)
{
	/* Once it returns, no notification runs any more. */
	netlink_unregister_notifier(&bus_release_notifier);
}

/* A user socket of any protocol and namespace was released. Atomic
 * context: note it, nothing more. */
static int kq_release_notify(struct notifier_block *nb, unsigned long event, void *ptr)
{
	const struct netlink_notify *n = ptr;
	unsigned long flags;

	(void)nb;
	if (event != NETLINK_URELEASE || !n || n->protocol != KQUIB_NETLINK_PROTO ||
	    !net_eq(n->net, &init_net) || kq_notify_portid(n) == 0)
		return NOTIFY_DONE;
	spin_lock_irqsave(&released_lock, flags);
	WRITE_ONCE(released_pending, true);
	spin_unlock_irqrestore(&released_lock, flags);
	return NOTIFY_DONE;
}

bool kquib_take_released(void)
{
	unsigned long flags;
	bool pending;

	if (!READ_ONCE(released_pending))
		return false;
	spin_lock_irqsave(&released_lock, flags);
	pending = released_pending;
	WRITE_ONCE(released_pending, false);
	spin_unlock_irqrestore(&released_lock, flags);
	return pending;
}

bool kquib_sender_gone(void *ref)
{
	return ref && kq_sock_dead((struct sock *)ref);
}

/* Whether the sender of skb is privileged on the bus: uid 0, or the
 * capability to administer the network. */
static bool kq_sender_privileged(const struct sk_buff *skb)
{
	return kq_skb_sender_uid(skb) == 0 || kq_skb_capable(skb, CAP_NET_ADMIN);
}

static bool kq_port_reserved(uint32_t port)
{
	return reserved_first != 0 && port >= reserved_first && port <= reserved_last;
}

void kquib_lock(void)
{
	if (READ_ONCE(quib_lock_owner) == current) {
		quib_lock_depth++;
		return;
	}
	mutex_lock(&quib_lock);
	WRITE_ONCE(quib_lock_owner, current);
	quib_lock_depth = 1;
}

void kquib_unlock(void)
{
	if (--quib_lock_depth == 0) {
		WRITE_ONCE(quib_lock_owner, NULL);
		mutex_unlock(&quib_lock);
	}
}

static bool kquib_lock_held_here(void)
{
	return READ_ONCE(quib_lock_owner) == current;
}

static int32_t kt_open(void)
{
	struct sock *sk;

	if (bus_netlink_sock)
		return KQUIB_HANDLE;
	quib_lock_setup();
	sk = kq_netlink_create(KQUIB_NETLINK_PROTO, &bus_netlink_cfg);
	if (!sk) {
		kq_log("netlink_kernel_create failed");
		return -1;
	}
	bus_netlink_sock = sk;
	return KQUIB_HANDLE;
}

static int32_t kt_setup(int32_t handle)
{
	(void)handle;
	return 0;
}

static int32_t kt_setup_size(int32_t handle, uint32_t size)
{
	(void)handle;
	(void)size;
	return 0;
}

static int32_t kt_setup_value(int32_t handle, uint32_t value)
{
	(void)handle;
	(void)value;
	return 0;
}

static int32_t kt_bind(int32_t handle, uint32_t own_id, uint32_t group_mask)
{
	(void)handle;
	(void)own_id;
	(void)group_mask;
	return 0;
}

/* What a failed netlink send means to the endpoint: no socket at the port
 * (it forgets such a peer), a full receive queue (it skips that peer), or
 * any other failure. */
static int32_t kq_send_failure(uint32_t group, int ret)
{
	if (group != 0)
		return -1;
	if (ret == -ECONNREFUSED)
		return BUS_SEND_GONE;
	if (ret == -EAGAIN || ret == -ENOBUFS)
		return BUS_SEND_FULL;
	return -1;
}

/*
 * The first half of a send: the checks, and a netlink message with the
 * envelope for a frame of len bytes, whose frame bytes are then written at
 * *frame. NULL (logged) when the send cannot be made.
 */
static struct sk_buff *kq_message_new(int32_t handle, bool have_frame, uint32_t len,
				      uint32_t dst_id, uint32_t group, uint8_t **frame)
{
	struct sk_buff *skb;
	struct nlmsghdr *nlh;

	if (handle != KQUIB_HANDLE || !have_frame || !bus_netlink_sock) {
		kq_log("network_send():invalid parameter");
		return NULL;
	}
	if (group == 0 && dst_id == 0 && kquib_lock_held_here() && bus_dispatching) {
		/* loopback from inside dispatch: see the top of this file */
		kq_log("error:sock_send_netlink return < 0");
		return NULL;
	}
	skb = nlmsg_new(len, GFP_ATOMIC);
	if (!skb) {
		kq_log("nlmsg_new() failed");
		return NULL;
	}
	nlh = NULL;
	if (skb_tailroom(skb) >= (int)NLMSG_ALIGN(NLMSG_HDRLEN + len))
		nlh = nlmsg_put(skb, 0, 0, KQUIB_NETLINK_TYPE, len, 0);
	if (!nlh) {
		kfree_skb(skb);
		kq_log("nlmsg_put() failed");
		return NULL;
	}
	nlh->nlmsg_len = len;
	*frame = nlmsg_data(nlh);
	return skb;
}

/* The second half: the message goes out and belongs to the netlink core,
 * whatever the outcome. */
static int32_t kq_message_send(struct sk_buff *skb, uint32_t dst_id, uint32_t group)
{
	int ret;

	/* The group value is one bit, 1 << (id - 1); the netlink group is its
	 * position + 1, i.e. the control id, which is the group a user socket
	 * joins with bit (id - 1) of its nl_groups. */
	if (group == 0)
		ret = netlink_unicast(bus_netlink_sock, skb, dst_id, MSG_DONTWAIT);
	else
		ret = netlink_broadcast(bus_netlink_sock, skb, 0, ffs(group), GFP_ATOMIC);
	if (ret < 0) {
		kq_log("error:sock_send_netlink return < 0");
		return kq_send_failure(group, ret);
	}
	return 0;
}

static int32_t kt_send(int32_t handle, const void *frame, uint32_t len,
		       uint32_t dst_id, uint32_t group, uint32_t own_id)
{
	struct sk_buff *skb;
	uint8_t *out;

	(void)own_id;
	skb = kq_message_new(handle, frame != NULL, len, dst_id, group, &out);
	if (!skb)
		return -1;
	memcpy(out, frame, len);
	return kq_message_send(skb, dst_id, group);
}

int32_t kquib_sendto_direct(struct bus_endpoint *ep, int32_t handle, uint32_t msg_id,
			    const void *payload, uint32_t len, uint32_t dst_id)
{
	struct sk_buff *skb;
	uint8_t *frame;
	int32_t rc;

	if (!ep)
		return BUS_ERR_INVALID;
	if (len > BUS_MAX_PAYLOAD)
		return BUS_ERR_LENGTH;
	skb = kq_message_new(handle, true, (payload ? len : 0) + BUS_FRAME_OVERHEAD,
			     dst_id, 0, &frame);
	if (!skb)
		return BUS_ERR_FAILED;
	bus_frame_clear(frame);
	rc = frame_build(frame, ep->own_id, msg_id, payload, len, dst_id);
	if (rc != BUS_OK) {
		kfree_skb(skb);
		return rc;
	}
	return bus_send_result(kq_message_send(skb, dst_id, 0));
}

static int32_t kt_recv(int32_t handle, void *buf, uint32_t cap,
		       uint32_t *len, uint32_t *sender)
{
	struct sk_buff *skb = bus_pending_message;
	const struct nlmsghdr *nlh;
	uint32_t present, n;

	(void)handle;
	if (!skb || !buf || !len || !sender)
		return -1;
	nlh = nlmsg_hdr(skb);
	present = skb->len - NLMSG_HDRLEN;
	n = nlh->nlmsg_len;
	/* Only the bytes the message holds are copied; a claim beyond them is
	 * rejected by the endpoint whatever they are (bus_recv_length). */
	*len = bus_recv_length(n, present, cap);
	*sender = nlh->nlmsg_pid;
	if (n > cap)
		n = cap;
	if (n > present)
		n = present;
	memcpy(buf, (const uint8_t *)nlh + NLMSG_HDRLEN, n);
	bus_received_message = skb;
	bus_pending_message = NULL;
	return 0;
}

int32_t kquib_receive_pending(struct bus_endpoint *ep)
{
	struct sk_buff *skb = bus_pending_message;
	const struct nlmsghdr *nlh;

	if (!ep)
		return BUS_ERR_INVALID;
	if (!skb)
		return BUS_ERR_NOTHING;
	/* Taken as recv takes it: recv_sender reports its sender from here. */
	bus_received_message = skb;
	bus_pending_message = NULL;
	nlh = nlmsg_hdr(skb);
	/* The length recv would store: what is read of the frame lies within
	 * the message (bus_recv_length). */
	return bus_dispatch_frame(ep, (const uint8_t *)nlh + NLMSG_HDRLEN,
				  bus_recv_length(nlh->nlmsg_len, skb->len - NLMSG_HDRLEN,
						  BUS_MAX_FRAME),
				  nlh->nlmsg_pid);
}

static void kt_recv_sender(int32_t handle, struct bus_sender *sender)
{
	const struct sk_buff *skb = bus_received_message;
	struct sock *sk;

	(void)handle;
	/* Nothing received, or the kernel's own loopback: as the default. */
	if (!skb || nlmsg_hdr(skb)->nlmsg_pid == 0)
		return;
	sk = kq_skb_sender_sock(skb);
	sender->uid = kq_skb_sender_uid(skb);
	sender->flags = 0;
	if (kq_sender_privileged(skb))
		sender->flags |= BUS_SENDER_PRIVILEGED;
	if (kq_skb_capable(skb, CAP_SYSLOG))
		sender->flags |= BUS_SENDER_LOG_READER;
	sender->ref = sk != bus_netlink_sock ? sk : NULL;
}

static void kt_sender_ref(void *ref, int hold)
{
	if (hold)
		sock_hold((struct sock *)ref);
	else
		sock_put((struct sock *)ref);
}

static void kt_close(int32_t handle)
{
	(void)handle;
	kquib_lock();
	if (bus_netlink_sock) {
		netlink_kernel_release(bus_netlink_sock);
		bus_netlink_sock = NULL;
	}
	kquib_unlock();
}

static int32_t kt_lock_init(bus_lock_t *lock)
{
	if (!lock)
		return -1;
	quib_lock_setup();
	*lock = 0;
	return 0;
}

static int32_t kt_lock_destroy(bus_lock_t *lock)
{
	if (!lock)
		return -1;
	*lock = 0;
	return 0;
}

static void kt_lock(bus_lock_t *lock)
{
	(void)lock;
	kquib_lock();
}

static void kt_unlock(bus_lock_t *lock)
{
	(void)lock;
	kquib_unlock();
}

const struct bus_transport_ops kernel_transport_ops = {
	.open = kt_open,
	.setup = kt_setup,
	.setup_size = kt_setup_size,
	.setup_value = kt_setup_value,
	.bind = kt_bind,
	.send = kt_send,
	.recv = kt_recv,
	.close = kt_close,
	.lock_init = kt_lock_init,
	.lock_destroy = kt_lock_destroy,
	.lock = kt_lock,
	.unlock = kt_unlock,
	.recv_sender = kt_recv_sender,
	.sender_ref = kt_sender_ref,
};

void nl_input(struct sk_buff *skb)
{
	const struct nlmsghdr *nlh;

	if (!skb || skb->len < NLMSG_HDRLEN)
		return;
	nlh = nlmsg_hdr(skb);
	if (nlh->nlmsg_pid != kq_skb_portid(skb))
		return;
	if (kq_port_reserved(nlh->nlmsg_pid) && !kq_sender_privileged(skb))
		return;
	kquib_lock();
	if (bus_dispatching) {
		/* re-entered from a handler of this thread: refused in kt_send */
		kquib_unlock();
		return;
	}
	bus_dispatching = true;
	bus_pending_message = skb;
	if (bus_receive_entry)
		(void)bus_receive_entry(KQUIB_HANDLE);
	bus_pending_message = NULL;
	bus_received_message = NULL;
	bus_dispatching = false;
	kquib_unlock();
}
