// SPDX-License-Identifier: GPL-2.0-only
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * kquib module: the kernel's bus endpoint (id 0) over the netlink
 * transport, and the exports other modules use it through. Every export
 * holds the module lock (kquib_lock) around its use of kernel_endpoint, so
 * unloading never frees the endpoint under a caller; the endpoint's own
 * locks are the same lock (see kquib_transport.c).
 *
 * Peers that vanish: on taking the lock (kq_lock) the exports and the
 * receive path first forget the peers whose sockets were released since,
 * exactly as their goodbyes would, so no send or dispatch meets the entry
 * of a dead process. The peer table holds at most KQUIB_MAX_PEERS entries,
 * of which the peers of one unprivileged user hold at most
 * KQUIB_USER_PEERS, with KQUIB_USER_IDS announced ids between them.
 *
 * Counters a user can read, as read-only module parameters: forward_skips
 * (frames msg_send did not deliver to a peer because its receive queue was
 * full) and peers_refused (announcements refused for the table's limit or
 * a user's share). The log records of msg_push_log go only to an endpoint
 * 5000 whose process may read the kernel log.
 */
#include "kernel/kquib_kernel.h"
#include "kernel/kquib_transport.h"
#include "kernel/kquib.h"
#include "kquib/kquib_version.h"

#define KQUIB_RECV_ROUNDS     20

static struct bus_endpoint *kernel_endpoint;

static unsigned int forward_skips;
module_param(forward_skips, uint, 0444);
MODULE_PARM_DESC(forward_skips, "frames not delivered to a peer whose receive queue was full");
static unsigned int peers_refused;
module_param(peers_refused, uint, 0444);
MODULE_PARM_DESC(peers_refused, "announcements refused: the peer table or the user's share of it was full");

/* "peer table full" at most once per interval, whatever made room. */
static DEFINE_RATELIMIT_STATE(kq_full_state, KQUIB_LOG_INTERVAL, 1);

/* The refusal and removal counts last looked at, and whether the current
 * run of refusals (the table staying full) has been logged. Under the
 * lock. */
static uint32_t kq_refused_seen;
static uint32_t kq_removed_seen;
static bool kq_full_logged;

static int kq_peer_gone(const struct bus_peer_entry *p, void *ctx)
{
	(void)ctx;
	return kquib_sender_gone(p->owner.ref);
}

/* The module lock, with the peers of released sockets forgotten. */
static void kq_lock(void)
{
	kquib_lock();
	if (kernel_endpoint && kquib_take_released())
		(void)bus_peer_sweep(kernel_endpoint, kq_peer_gone, NULL);
}

/*
 * Logs the first announcement refused for the table's limit or a user's
 * share, and again only once the table has had room since, and never more
 * than once per KQUIB_LOG_INTERVAL: room comes by a removal (a goodbye, a
 * released socket, a forward that found the socket gone), which any
 * process can make with a goodbye of its own. Any removal since the last
 * look counts as room. A removal and a refusal seen in one look came in
 * that order (the removals of released sockets come first, when the lock
 * is taken), so the refusal is logged. Under the lock.
 */
static void kq_note_refusals(struct bus_endpoint *ep)
{
	if (ep->peers_removed != kq_removed_seen || ep->peer_count < ep->peer_limit) {
		kq_removed_seen = ep->peers_removed;
		kq_full_logged = false;
	}
	if (ep->peers_refused != kq_refused_seen) {
		kq_refused_seen = ep->peers_refused;
		WRITE_ONCE(peers_refused, ep->peers_refused);
		if (!kq_full_logged && __ratelimit(&kq_full_state)) {
			printk("%s | error\n", "peer table full: announcement refused");
			kq_full_logged = true;
		}
	}
}

static bool kq_id_refused(uint32_t id)
{
	return id <= BUS_MAX_CONTROL_ID ||
	       (id >= KQUIB_RESERVED_FIRST && id <= KQUIB_RESERVED_LAST);
}

static int32_t kernel_bus_start(uint32_t own_id)
{
	struct bus_endpoint *ep;
	int32_t ret = 0;

	kquib_lock();
	if (!kernel_endpoint) {
		bus_set_transport(&kernel_transport_ops);
		ep = bus_endpoint_create(own_id);
		if (ep) {
			/* Answers to the hello wait for the lock: the limits
			 * are in place before the first announcement comes in. */
			bus_set_peer_limit(ep, KQUIB_MAX_PEERS);
			bus_set_peer_shares(ep, KQUIB_USER_PEERS, KQUIB_USER_IDS);
			WRITE_ONCE(kernel_endpoint, ep);
		} else {
			ret = -1;
		}
	}
	kquib_unlock();
	return ret;
}

/* An attach or a detach (op) of the kernel endpoint's handler for msg_id,
 * under the lock. */
static int32_t kq_handler_change(uint32_t msg_id, msg_handler handler,
				 int32_t (*op)(struct bus_endpoint *ep, uint32_t msg_id,
					       msg_handler cb))
{
	int32_t ret;

	if (kq_id_refused(msg_id))
		return -1;
	might_sleep();
	kq_lock();
	ret = kernel_endpoint ? op(kernel_endpoint, msg_id, handler) : BUS_ERR_INVALID;
	kquib_unlock();
	return ret;
}

int32_t msg_attach_handler(uint32_t msg_id, msg_handler handler)
{
	return kq_handler_change(msg_id, handler, bus_attach);
}
EXPORT_SYMBOL(msg_attach_handler);

int32_t msg_detach_handler(uint32_t msg_id, msg_handler handler)
{
	return kq_handler_change(msg_id, handler, bus_detach);
}
EXPORT_SYMBOL(msg_detach_handler);

int32_t msg_get_fd(void)
{
	int32_t ret;

	kquib_lock();
	ret = bus_get_main_handle(kernel_endpoint);
	kquib_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_get_fd);

int32_t msg_recv_handler(int32_t handle)
{
	int32_t ret = 0;
	int round;

	kq_lock();
	if (!kernel_endpoint) {
		ret = BUS_ERR_INVALID;
	} else if (handle != bus_get_main_handle(kernel_endpoint)) {
		ret = -1;
	} else {
		for (round = 0; round < KQUIB_RECV_ROUNDS; round++) {
			ret = kquib_receive_pending(kernel_endpoint);
			if (ret != 0)
				break;
		}
		kq_note_refusals(kernel_endpoint);
	}
	kquib_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_recv_handler);

/* The exports report every failed send as -1; -7 stays as it is. */
static int32_t kq_send_result(int32_t ret)
{
	if (ret == 0 || ret == BUS_ERR_LENGTH || ret == BUS_ERR_INVALID)
		return ret;
	return -1;
}

int32_t msg_send(uint32_t msg_id, const void *payload, uint32_t len)
{
	int32_t ret;

	if (kq_id_refused(msg_id))
		return -1;
	might_sleep();
	kq_lock();
	if (kernel_endpoint) {
		ret = kq_send_result(bus_send(kernel_endpoint, msg_id, payload, len));
		WRITE_ONCE(forward_skips, kernel_endpoint->sends_skipped);
	} else {
		ret = BUS_ERR_INVALID;
	}
	kquib_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_send);

int32_t msg_sendto(uint32_t msg_id, const void *payload, uint32_t len, uint32_t dst)
{
	int32_t ret;

	if (kq_id_refused(msg_id))
		return -1;
	might_sleep();
	kq_lock();
	if (!kernel_endpoint)
		ret = BUS_ERR_INVALID;
	else if (msg_id > BUS_MAX_ORDINARY_ID && dst != kernel_endpoint->own_id)
		ret = -1;
	else
		ret = kq_send_result(kquib_sendto_direct(kernel_endpoint,
							 bus_get_main_handle(kernel_endpoint),
							 msg_id, payload, len, dst));
	kquib_unlock();
	return ret;
}
EXPORT_SYMBOL(msg_sendto);

/* Takes no lock and never sleeps: debug calls may come from any context.
 * Only the arguments are checked: the module has nowhere to put debug
 * text, so no level produces any, and the level is not looked at. */
int32_t msg_debug(uint32_t level, const char *tag, uint32_t value, const char *fmt, ...)
{
	(void)level;
	(void)value;
	if (!READ_ONCE(kernel_endpoint) || !tag || !fmt)
		return -1;
	return 0;
}
EXPORT_SYMBOL(msg_debug);

/*
 * Whether endpoint 5000 may have the kernel's log records: its entry came
 * from a process that may read the kernel log. Any process may bind that
 * port first; one that may not read the log gets nothing. Under the lock.
 */
static bool kq_log_collector_trusted(struct bus_endpoint *ep)
{
	const struct bus_peer_entry *p = bus_peer_find_locked(ep, BUS_LOG_ENDPOINT);

	return p && (p->owner.flags & BUS_SENDER_LOG_READER);
}

int32_t msg_push_log(uint32_t level, const char *tag, uint32_t value, const char *fmt, ...)
{
	struct bus_log_record rec;
	va_list ap;
	uint32_t i;

	if (!tag || !fmt)
		return -1;
	might_sleep();
	memset(&rec, 0, sizeof(rec));
	rec.level = level;
	rec.code = value;
	for (i = 0; i < BUS_LOG_TAG_SIZE - 1 && tag[i] != '\0'; i++)
		rec.tag[i] = tag[i];
	k_time(&rec.time);
	va_start(ap, fmt);
	vsnprintf(rec.text, BUS_LOG_TEXT_FORMAT, fmt, ap);
	va_end(ap);

	kq_lock();
	if (!kernel_endpoint) {
		kquib_unlock();
		return -1;
	}
	if (kq_log_collector_trusted(kernel_endpoint))
		(void)bus_send_subscribed(kernel_endpoint, bus_get_log_handle(kernel_endpoint),
					  BUS_MSG_LOG, &rec, sizeof(rec), BUS_LOG_ENDPOINT);
	kquib_unlock();
	return 0;
}
EXPORT_SYMBOL(msg_push_log);

uint32_t k_time(uint32_t *where)
{
	uint32_t secs;

	if (!where)
		return 0;
	secs = kq_wall_seconds();
	*where = secs;
	return secs;
}
EXPORT_SYMBOL(k_time);

struct bus_local_tm *k_localtime(const uint32_t *secs, struct bus_local_tm *tm)
{
	struct rtc_time t;

	if (!secs || !tm)
		return NULL;
	memset(&t, 0, sizeof(t));
	kq_seconds_to_tm((uint64_t)*secs + KQUIB_LOCAL_OFFSET, &t);
	tm->sec = t.tm_sec;
	tm->min = t.tm_min;
	tm->hour = t.tm_hour;
	tm->mday = t.tm_mday;
	tm->mon = t.tm_mon;
	tm->year = t.tm_year;
	return tm;
}
EXPORT_SYMBOL(k_localtime);

static int __init kquib_init(void)
{
	if (kquib_transport_init() != 0)
		return -1;
	kq_refused_seen = 0;
	kq_removed_seen = 0;
	kq_full_logged = false;
	ratelimit_state_init(&kq_full_state, KQUIB_LOG_INTERVAL, 1);
	bus_receive_entry = msg_recv_handler;
	if (kernel_bus_start(0) != 0) {
		kquib_transport_exit();
		bus_receive_entry = NULL;
		return -1;
	}
	return 0;
}

/* Unloading destroys the endpoint: peers hear the goodbye, and the handler
 * and peer lists are freed, so loading again starts clean and leaks
 * nothing. The endpoint is taken out of reach under the lock first. */
static void __exit kquib_exit(void)
{
	struct bus_endpoint *ep;

	kquib_transport_exit();
	kquib_lock();
	ep = kernel_endpoint;
	WRITE_ONCE(kernel_endpoint, NULL);
	kquib_unlock();
	bus_endpoint_destroy(ep);
	kernel_transport_ops.close(KQUIB_HANDLE);
	bus_receive_entry = NULL;
}

module_init(kquib_init);
module_exit(kquib_exit);
MODULE_DESCRIPTION("kquib");
MODULE_LICENSE("GPL");
MODULE_VERSION(KQUIB_VERSION_STRING);
