// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/* Host stand-in for the kernel calls of the kquib module (see kstub.h). */
#define _GNU_SOURCE
#include "kquib/standin/kstub.h"

#include <stdlib.h>
#include <time.h>

// Plays the kernel's part for the module inside one host process: log, locks, jiffies, release
// notifiers, message buffers and netlink. A message from a simulated user-space peer runs the
// module's input callback at once, in the sending thread, while messages from the module to a peer
// wait in that peer's queue until the test receives them. Unicast and broadcast sends consume the
// buffer they are given, whatever the result. Tests steer the run by injecting allocation and
// socket failures, moving the clocks and changing credentials, and read counters to find leaks or
// sleeps in atomic context.
_Thread_local struct task_struct kstub_task;
struct net init_net;

/* Depth of atomic context of this thread: spinlocks held, notifiers
 * running. A mutex taken at depth > 0 would sleep where the kernel must
 * not: it is counted and reported. */
static _Thread_local int atomic_depth;
// Counts mutexes taken at depth above 0, over all threads; it is not reset here.
static unsigned int sleeps_in_atomic;

/* The release notifiers; held for reading while they run, so that
 * unregistering waits for running calls, as the kernel's does. */
static pthread_rwlock_t notifier_lock = PTHREAD_RWLOCK_INITIALIZER;
static struct notifier_block *notifiers;

/* Guards the peer registry, the queues and the kernel socket pointer. Never
 * held while the kernel's input callback runs, which may send again. */
static pthread_mutex_t net_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t net_cond = PTHREAD_COND_INITIALIZER;

struct kstub_msg {
	struct kstub_msg *next;
	size_t len;
	unsigned char data[];
};

// A simulated user-space socket and its receive queue, oldest message at head. head and tail are
// both NULL when the queue is empty, and count matches the list's length.
struct kstub_peer {
	struct kstub_peer *next;
	uint32_t port;
	// Bit g-1 stands for group g.
	uint32_t groups;
	unsigned int limit;
	unsigned int count;
	struct kstub_msg *head, *tail;
	struct sock *sk;
};

#define KSTUB_NETLINK_PROTO 30

/* The kernel socket (input set) or a peer's. A peer's is freed when its
 * last reference goes: the peer's own, given back at close, or one the
 * module took. */
struct sock {
	int unit;
	void (*input)(struct sk_buff *skb);
	int refs;
	bool dead;
	uint32_t uid;
	uint64_t caps;
};

static struct kstub_peer *peers;
static struct sock *kernel_sock;
// Successful creations only; releasing the socket does not lower it.
static unsigned int sockets_created;
static unsigned int fail_skb_allocs;
static unsigned int fail_skb_skip;
static unsigned int skb_alloc_calls;
static bool fail_socket_create;
static int live_skbs;
// Peers' sockets only: the kernel socket is made and freed without sock_new and sock_put.
static int live_socks;
// 0 means the host's clock is used.
static uint32_t wall_seconds;
/* Not 0, as a ratelimit_state's begin of 0 means "not started". */
static unsigned long fake_jiffies = 1000;

struct kstub_param_entry {
	const char *name;
	unsigned int *value;
};
static struct kstub_param_entry params[16];
static unsigned int param_count;

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static char *log_buf;
static size_t log_len;

// Appends the formatted line to log_buf. Lines over 511 bytes are cut, and the result is then 511.
int printk(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	if ((size_t)n >= sizeof(line))
		n = sizeof(line) - 1;
	pthread_mutex_lock(&log_lock);
	char *grown = realloc(log_buf, log_len + (size_t)n + 1);
	// If the log cannot grow, this line is dropped and the earlier text stays. The terminating NUL
	// is copied but not counted in log_len, so the next line overwrites it and the log remains one
	// C string.
	if (grown) {
		log_buf = grown;
		memcpy(log_buf + log_len, line, (size_t)n + 1);
		log_len += (size_t)n;
	}
	pthread_mutex_unlock(&log_lock);
	return n;
}

// Keeps the pointers, not copies, so name and value must outlive the table. Entries past the
// sixteenth are ignored.
void kstub_register_param(const char *name, unsigned int *value)
{
	if (param_count < sizeof(params) / sizeof(params[0])) {
		params[param_count].name = name;
		params[param_count].value = value;
		param_count++;
	}
}

// Gives the registered variable itself, so writing through the result changes the parameter in
// place. NULL for an unknown name; the first entry wins among equal names.
unsigned int *kstub_param(const char *name)
{
	unsigned int i;

	for (i = 0; i < param_count; i++)
		if (strcmp(params[i].name, name) == 0)
			return params[i].value;
	return NULL;
}

unsigned long kstub_jiffies(void)
{
	return __atomic_load_n(&fake_jiffies, __ATOMIC_RELAXED);
}

void kstub_advance_jiffies(unsigned long ticks)
{
	__atomic_add_fetch(&fake_jiffies, ticks, __ATOMIC_RELAXED);
}

/* As the kernel's ___ratelimit. */
int kstub_ratelimit(struct ratelimit_state *rs, const char *func)
{
	unsigned long now = kstub_jiffies();
	int ok;

	if (!rs->interval)
		return 1;
	pthread_mutex_lock(&rs->lock);
	if (!rs->begin)
		rs->begin = now;
	// The signed difference keeps the comparison right when jiffies wrap. A window includes its
	// last tick: with begin 1000 and interval 500, a call at 1500 still counts in the old window
	// and one at 1501 starts a new one.
	if ((long)(now - (rs->begin + (unsigned long)rs->interval)) > 0) {
		if (rs->missed)
			printk("%s: %d callbacks suppressed\n", func, rs->missed);
		rs->begin = now;
		rs->printed = 0;
		rs->missed = 0;
	}
	// A burst of 0 lets nothing through, but an interval of 0 has already let everything through
	// above.
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ok = 1;
	} else {
		rs->missed++;
		ok = 0;
	}
	pthread_mutex_unlock(&rs->lock);
	return ok;
}

// Takes the state's lock without initialising it, so the lock must be usable beforehand.
void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	pthread_mutex_lock(&rs->lock);
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = 0;
	rs->missed = 0;
	rs->begin = 0;
	pthread_mutex_unlock(&rs->lock);
}

// A new peer socket has one reference, uid 0 and every capability until kstub_peer_set_cred
// changes them. Running out of memory ends the process, so callers need no NULL check.
static struct sock *sock_new(void)
{
	struct sock *sk = calloc(1, sizeof(*sk));

	if (!sk)
		abort();
	sk->refs = 1;
	sk->caps = ~(uint64_t)0;
	__atomic_add_fetch(&live_socks, 1, __ATOMIC_RELAXED);
	return sk;
}

void sock_hold(struct sock *sk)
{
	__atomic_add_fetch(&sk->refs, 1, __ATOMIC_RELAXED);
}

void sock_put(struct sock *sk)
{
	int left = __atomic_sub_fetch(&sk->refs, 1, __ATOMIC_ACQ_REL);

	if (left < 0)
		abort(); /* more references given back than taken */
	if (left == 0) {
		free(sk);
		__atomic_sub_fetch(&live_socks, 1, __ATOMIC_RELAXED);
	}
}

bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return flag == SOCK_DEAD && __atomic_load_n(&sk->dead, __ATOMIC_ACQUIRE);
}

// Tests the sending socket's capability bit. A message without a socket has no capability, and the
// range check keeps the 64-bit shift defined.
bool kq_skb_capable(const struct sk_buff *skb, int cap)
{
	const struct sock *sk = NETLINK_CB(skb).sk;

	return sk && cap >= 0 && cap < 64 && ((sk->caps >> cap) & 1);
}

int kstub_live_socks(void)
{
	return __atomic_load_n(&live_socks, __ATOMIC_RELAXED);
}

void kstub_mutex_lock(struct mutex *lk)
{
	// The misuse is recorded but the mutex is still taken, so the run goes on and a test reads the
	// count through kstub_sleeps_in_atomic.
	if (atomic_depth > 0) {
		__atomic_add_fetch(&sleeps_in_atomic, 1, __ATOMIC_RELAXED);
		fprintf(stderr, "BUG: sleeping function called from invalid context\n");
	}
	pthread_mutex_lock(&lk->m);
}

void kstub_spin_lock(spinlock_t *lk)
{
	atomic_depth++;
	pthread_mutex_lock(&lk->m);
}

void kstub_spin_unlock(spinlock_t *lk)
{
	pthread_mutex_unlock(&lk->m);
	atomic_depth--;
}

unsigned int kstub_sleeps_in_atomic(void)
{
	return __atomic_load_n(&sleeps_in_atomic, __ATOMIC_RELAXED);
}

// Puts the block at the front, so the last one registered runs first. The block is linked in, not
// copied, and must stay alive until it is unregistered.
int netlink_register_notifier(struct notifier_block *nb)
{
	pthread_rwlock_wrlock(&notifier_lock);
	nb->next = notifiers;
	notifiers = nb;
	pthread_rwlock_unlock(&notifier_lock);
	return 0;
}

int netlink_unregister_notifier(struct notifier_block *nb)
{
	struct notifier_block **pp;
	int ret = -ENOENT;

	pthread_rwlock_wrlock(&notifier_lock);
	// Walking the links rather than the blocks lets the first entry be removed like the others.
	for (pp = &notifiers; *pp; pp = &(*pp)->next) {
		if (*pp == nb) {
			*pp = nb->next;
			ret = 0;
			break;
		}
	}
	pthread_rwlock_unlock(&notifier_lock);
	return ret;
}

/* Tells every notifier that a socket bound to port was released. */
static void notify_release(uint32_t port, int protocol, struct net *net)
{
	struct netlink_notify n = { .net = net, .portid = port, .protocol = protocol };
	struct notifier_block *nb;

	// A notifier must not register or unregister from its callback: this thread holds the lock for
	// reading, and both need it for writing.
	pthread_rwlock_rdlock(&notifier_lock);
	atomic_depth++;
	for (nb = notifiers; nb; nb = nb->next)
		nb->notifier_call(nb, NETLINK_URELEASE, &n);
	atomic_depth--;
	pthread_rwlock_unlock(&notifier_lock);
}

// Reports a release without touching any peer. The other namespace is just a second struct net,
// told from init_net by its address.
void kstub_release_notify(uint32_t port, int protocol, bool other_namespace)
{
	static struct net elsewhere;

	notify_release(port, protocol, other_namespace ? &elsewhere : &init_net);
}

// Hands the collected log to the caller, who must free it, and starts an empty one.
char *kstub_printk_take(void)
{
	char *out;

	pthread_mutex_lock(&log_lock);
	out = log_buf ? log_buf : strdup("");
	log_buf = NULL;
	log_len = 0;
	pthread_mutex_unlock(&log_lock);
	return out;
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp)
{
	struct sk_buff *skb;

	(void)gfp;
	pthread_mutex_lock(&net_lock);
	// Counts refused calls too.
	skb_alloc_calls++;
	// Skipped calls are used up before failures begin. After kstub_fail_skb_alloc_after(2, 1), the
	// first two calls proceed, the third returns NULL and the fourth proceeds again.
	if (fail_skb_skip > 0) {
		fail_skb_skip--;
	} else if (fail_skb_allocs > 0) {
		fail_skb_allocs--;
		pthread_mutex_unlock(&net_lock);
		return NULL;
	}
	pthread_mutex_unlock(&net_lock);
	skb = calloc(1, sizeof(*skb));
	if (!skb)
		return NULL;
	skb->data = calloc(1, size ? size : 1);
	if (!skb->data) {
		free(skb);
		return NULL;
	}
	skb->size = size;
	__atomic_add_fetch(&live_skbs, 1, __ATOMIC_RELAXED);
	return skb;
}

void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	free(skb->data);
	free(skb);
	__atomic_sub_fetch(&live_skbs, 1, __ATOMIC_RELAXED);
}

int skb_tailroom(const struct sk_buff *skb)
{
	return (int)(skb->size - skb->len);
}

// Rounds the size up as nlmsg_put does, so one message with the same payload size fits exactly.
struct sk_buff *nlmsg_new(size_t payload, gfp_t gfp)
{
	return alloc_skb(NLMSG_ALIGN(NLMSG_HDRLEN + payload), gfp);
}

struct nlmsghdr *nlmsg_put(struct sk_buff *skb, uint32_t portid, uint32_t seq,
			   int type, int payload, int flags)
{
	// A payload of 5 gives nlmsg_len 21 but takes 24 bytes of the buffer; the 3 padding bytes are
	// zeroed with the rest.
	unsigned int total = NLMSG_ALIGN(NLMSG_HDRLEN + (unsigned int)payload);
	struct nlmsghdr *nlh;

	if (payload < 0 || skb_tailroom(skb) < (int)total)
		return NULL;
	nlh = (struct nlmsghdr *)(void *)(skb->data + skb->len);
	memset(nlh, 0, total);
	nlh->nlmsg_len = NLMSG_HDRLEN + (unsigned int)payload;
	nlh->nlmsg_type = (uint16_t)type;
	nlh->nlmsg_flags = (uint16_t)flags;
	nlh->nlmsg_seq = seq;
	nlh->nlmsg_pid = portid;
	skb->len += total;
	return nlh;
}

struct sock *kq_netlink_create(int unit, struct netlink_kernel_cfg *cfg)
{
	struct sock *sk;

	pthread_mutex_lock(&net_lock);
	// Only one kernel socket may exist at a time. An injected failure is used up by one call, so
	// the next attempt can succeed.
	if (fail_socket_create || kernel_sock) {
		fail_socket_create = false;
		pthread_mutex_unlock(&net_lock);
		return NULL;
	}
	sk = calloc(1, sizeof(*sk));
	if (sk) {
		sk->unit = unit;
		sk->input = cfg->input;
		sk->refs = 1;
		sk->caps = ~(uint64_t)0;
		kernel_sock = sk;
		sockets_created++;
	}
	pthread_mutex_unlock(&net_lock);
	return sk;
}

// Frees the socket whatever its reference count. Clearing the pointer first makes later sends to
// the kernel end in -ECONNREFUSED.
void netlink_kernel_release(struct sock *sk)
{
	pthread_mutex_lock(&net_lock);
	if (sk == kernel_sock)
		kernel_sock = NULL;
	pthread_mutex_unlock(&net_lock);
	free(sk);
}

static struct kstub_peer *peer_find(uint32_t port)
{
	struct kstub_peer *p;

	for (p = peers; p; p = p->next)
		if (p->port == port)
			return p;
	return NULL;
}

/* Queues a copy of the message; net_lock held. */
static bool peer_queue(struct kstub_peer *p, const struct sk_buff *skb)
{
	struct kstub_msg *m;

	// Lowering the limit below count drops nothing already queued; it refuses new messages until
	// enough are received.
	if (p->count >= p->limit)
		return false;
	m = malloc(sizeof(*m) + skb->len);
	if (!m)
		return false;
	m->next = NULL;
	m->len = skb->len;
	memcpy(m->data, skb->data, skb->len);
	if (p->tail)
		p->tail->next = m;
	else
		p->head = m;
	p->tail = m;
	p->count++;
	pthread_cond_broadcast(&net_cond);
	return true;
}

/* Delivers to the kernel socket in this thread, as the netlink core does,
 * with the sending socket (none: the kernel's own) and its credentials. */
static int deliver_to_kernel(struct sk_buff *skb, uint32_t from_port, struct sock *from)
{
	void (*input)(struct sk_buff *skb) = NULL;
	// Read now, because the buffer is freed before the return.
	int len = (int)skb->len;

	pthread_mutex_lock(&net_lock);
	if (kernel_sock)
		input = kernel_sock->input;
	if (!from)
		from = kernel_sock;
	pthread_mutex_unlock(&net_lock);
	// This return also protects the code below from a NULL from, which is possible only when there
	// is no kernel socket.
	if (!input) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	NETLINK_CB(skb).portid = from_port;
	NETLINK_CB(skb).sk = from;
	NETLINK_CB(skb).creds.uid = from->uid;
	input(skb);
	kfree_skb(skb);
	return len;
}

// Port 0 runs the input callback before returning; other ports get a copy queued. A missing peer
// gives -ECONNREFUSED and a full queue -EAGAIN.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, uint32_t portid, int nonblock)
{
	struct kstub_peer *p;
	int ret;

	(void)ssk;
	(void)nonblock;
	if (portid == 0)
		return deliver_to_kernel(skb, 0, NULL);
	pthread_mutex_lock(&net_lock);
	p = peer_find(portid);
	if (!p)
		ret = -ECONNREFUSED;
	else if (!peer_queue(p, skb))
		ret = -EAGAIN;
	else
		ret = (int)skb->len;
	pthread_mutex_unlock(&net_lock);
	kfree_skb(skb);
	return ret;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, uint32_t portid,
		      uint32_t group, gfp_t gfp)
{
	struct kstub_peer *p;
	unsigned int delivered = 0;

	(void)ssk;
	(void)portid;
	(void)gfp;
	pthread_mutex_lock(&net_lock);
	if (group >= 1 && group <= 32)
		for (p = peers; p; p = p->next)
			if ((p->groups & (1u << (group - 1))) && peer_queue(p, skb))
				delivered++;
	pthread_mutex_unlock(&net_lock);
	kfree_skb(skb);
	return delivered ? 0 : -ESRCH;
}

u32 kq_wall_seconds(void)
{
	uint32_t secs = __atomic_load_n(&wall_seconds, __ATOMIC_RELAXED);

	return secs ? secs : (uint32_t)time(NULL);
}

/* As rtc_time64_to_tm: whole days to a civil date by 400-year eras of
 * 146097 days counted from 0000-03-01, in integers of the stand-in's own,
 * so that the result does not depend on the host's time_t (32 bits on a
 * 32-bit host, like the device's). */
void kq_seconds_to_tm(u64 secs, struct rtc_time *tm)
{
	static const int before_month[12] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
	uint64_t days = secs / 86400u;
	uint32_t rest = (uint32_t)(secs % 86400u);
	// Moves day 0 from 1970-01-01 to 0000-03-01. Years then start in March, which puts the leap
	// day last. For 2000-02-29, days is 11016, z 730484, era 4 and doe 146096.
	uint64_t z = days + 719468u;
	uint64_t era = z / 146097u;
	uint32_t doe = (uint32_t)(z - era * 146097u);
	// Takes out the leap days before dividing by 365. In the example, (146096 - 100 + 4 - 1) / 365
	// gives 399; without the last term it would give 400, a year too many.
	uint32_t yoe = (doe - doe / 1460u + doe / 36524u - doe / 146096u) / 365u;
	uint32_t doy = doe - (365u * yoe + yoe / 4u - yoe / 100u);
	// Five months from March have 153 days, which gives the month without a table. In the example
	// doy is 365, so mp is 11, mday 29 and mon 2.
	uint32_t mp = (5u * doy + 2u) / 153u;
	uint32_t mday = doy - (153u * mp + 2u) / 5u + 1u;
	uint32_t mon = mp < 10u ? mp + 3u : mp - 9u; /* 1 to 12 */
	// January and February belong to the year that began the March before, hence the added one:
	// 399 + 1600 + 1 is 2000.
	uint64_t year = yoe + era * 400u + (mon <= 2u);
	bool leap = (year % 4u == 0 && year % 100u != 0) || year % 400u == 0;

	tm->tm_sec = (int)(rest % 60u);
	tm->tm_min = (int)(rest / 60u % 60u);
	tm->tm_hour = (int)(rest / 3600u);
	tm->tm_mday = (int)mday;
	tm->tm_mon = (int)mon - 1;
	tm->tm_year = (int)(year - 1900u);
	tm->tm_wday = (int)((days + 4u) % 7u); /* 1970-01-01 was a Thursday */
	tm->tm_yday = before_month[mon - 1u] + (int)mday - 1 + (mon > 2u && leap);
	tm->tm_isdst = 0;
}

// Port 0 is the kernel's own and a port has one peer at most; both cases return NULL. The queue
// holds 256 messages unless kstub_peer_set_limit changes that.
struct kstub_peer *kstub_peer_open(uint32_t port, uint32_t groups)
{
	struct kstub_peer *p;

	pthread_mutex_lock(&net_lock);
	if (port == 0 || peer_find(port)) {
		pthread_mutex_unlock(&net_lock);
		return NULL;
	}
	p = calloc(1, sizeof(*p));
	if (p) {
		p->port = port;
		p->groups = groups;
		p->limit = 256;
		p->sk = sock_new();
		p->next = peers;
		peers = p;
	}
	pthread_mutex_unlock(&net_lock);
	return p;
}

/* Takes the peer out of the port table and frees it; its socket is dead
 * from then on and freed with its last reference. The port. */
static uint32_t peer_release(struct kstub_peer *peer)
{
	struct kstub_peer **pp;
	struct kstub_msg *m, *next;
	uint32_t port;

	pthread_mutex_lock(&net_lock);
	for (pp = &peers; *pp; pp = &(*pp)->next) {
		if (*pp == peer) {
			*pp = peer->next;
			break;
		}
	}
	pthread_mutex_unlock(&net_lock);
	port = peer->port;
	// The queue is freed without the lock, so no other thread may still be using or waiting on
	// this peer.
	for (m = peer->head; m; m = next) {
		next = m->next;
		free(m);
	}
	// Set before the reference is given back, since sock_put may free the socket. A holder of
	// another reference then sees SOCK_DEAD.
	__atomic_store_n(&peer->sk->dead, true, __ATOMIC_RELEASE);
	sock_put(peer->sk);
	free(peer);
	return port;
}

void kstub_peer_close(struct kstub_peer *peer)
{
	uint32_t port;

	if (!peer)
		return;
	port = peer_release(peer);
	/* As in the kernel: the port is free again before the release is
	 * reported. */
	notify_release(port, KSTUB_NETLINK_PROTO, &init_net);
}

// No notifier hears of this close. It shows only in SOCK_DEAD on a socket still held, or in
// -ECONNREFUSED on a send to the port.
void kstub_peer_close_quietly(struct kstub_peer *peer)
{
	if (peer)
		(void)peer_release(peer);
}

// The uid is copied into each message when sent, while capabilities are read from the socket at
// the check, so a socket already held shows the new ones.
void kstub_peer_set_cred(struct kstub_peer *peer, uint32_t uid, uint64_t caps)
{
	pthread_mutex_lock(&net_lock);
	peer->sk->uid = uid;
	peer->sk->caps = caps;
	pthread_mutex_unlock(&net_lock);
}

uint32_t kstub_peer_port(const struct kstub_peer *peer)
{
	return peer->port;
}

void kstub_peer_set_limit(struct kstub_peer *peer, unsigned int messages)
{
	pthread_mutex_lock(&net_lock);
	peer->limit = messages;
	pthread_mutex_unlock(&net_lock);
}

int kstub_peer_send_raw(struct kstub_peer *peer, const void *msg, size_t len)
{
	// Built without alloc_skb, so injected failures and the call counter do not affect a peer's
	// sends. The bytes go out unchecked, which lets tests send malformed messages.
	struct sk_buff *skb = calloc(1, sizeof(*skb));

	if (!skb)
		return -ENOMEM;
	skb->data = malloc(len ? len : 1);
	if (!skb->data) {
		free(skb);
		return -ENOMEM;
	}
	if (len)
		memcpy(skb->data, msg, len);
	skb->len = skb->size = (unsigned int)len;
	__atomic_add_fetch(&live_skbs, 1, __ATOMIC_RELAXED);
	return deliver_to_kernel(skb, peer->port, peer->sk);
}

// Returns the message's full length even if only cap bytes were copied, so a larger result means
// it was cut. -1 means nothing arrived in time; a timeout of 0 or less only polls.
int kstub_peer_recv(struct kstub_peer *peer, void *buf, size_t cap, int timeout_ms)
{
	struct timespec deadline;
	struct kstub_msg *m;
	int len;

	// pthread_cond_timedwait takes an absolute time, by default on this clock. The nanoseconds
	// must stay below one second, hence the carry.
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += timeout_ms / 1000;
	deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000L;
	}
	pthread_mutex_lock(&net_lock);
	// All peers share net_cond, so a wake-up may be for another peer's message and the queue must
	// be checked again.
	while (!peer->head) {
		if (timeout_ms <= 0 ||
		    pthread_cond_timedwait(&net_cond, &net_lock, &deadline) == ETIMEDOUT) {
			// A message queued just as the wait timed out is still taken.
			if (peer->head)
				break;
			pthread_mutex_unlock(&net_lock);
			return -1;
		}
	}
	m = peer->head;
	peer->head = m->next;
	// Otherwise peer_queue would append to the message freed below.
	if (!peer->head)
		peer->tail = NULL;
	peer->count--;
	pthread_mutex_unlock(&net_lock);
	memcpy(buf, m->data, m->len < cap ? m->len : cap);
	len = (int)m->len;
	free(m);
	return len;
}

unsigned int kstub_peer_pending(struct kstub_peer *peer)
{
	unsigned int n;

	pthread_mutex_lock(&net_lock);
	n = peer->count;
	pthread_mutex_unlock(&net_lock);
	return n;
}

bool kstub_kernel_socket_exists(void)
{
	bool yes;

	pthread_mutex_lock(&net_lock);
	yes = kernel_sock != NULL;
	pthread_mutex_unlock(&net_lock);
	return yes;
}

unsigned int kstub_kernel_sockets_created(void)
{
	unsigned int n;

	pthread_mutex_lock(&net_lock);
	n = sockets_created;
	pthread_mutex_unlock(&net_lock);
	return n;
}

void kstub_fail_skb_alloc(unsigned int count)
{
	kstub_fail_skb_alloc_after(0, count);
}

// Replaces any earlier setting; a count of 0 calls off the failures.
void kstub_fail_skb_alloc_after(unsigned int skip, unsigned int count)
{
	pthread_mutex_lock(&net_lock);
	fail_skb_skip = count ? skip : 0;
	fail_skb_allocs = count;
	pthread_mutex_unlock(&net_lock);
}

unsigned int kstub_skb_alloc_calls(void)
{
	unsigned int n;

	pthread_mutex_lock(&net_lock);
	n = skb_alloc_calls;
	pthread_mutex_unlock(&net_lock);
	return n;
}

void kstub_fail_socket_create(void)
{
	pthread_mutex_lock(&net_lock);
	fail_socket_create = true;
	pthread_mutex_unlock(&net_lock);
}

int kstub_live_skbs(void)
{
	return __atomic_load_n(&live_skbs, __ATOMIC_RELAXED);
}

void kstub_set_wall_seconds(uint32_t secs)
{
	__atomic_store_n(&wall_seconds, secs, __ATOMIC_RELAXED);
}
