/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Host stand-in for the kernel services the kquib module calls, so that the
 * module's own sources (kernel/kquib_main.c, kernel/kquib_transport.c) run
 * unchanged in a user-space test program.
 *
 * Netlink is modelled in the process: one kernel socket per protocol (the
 * module's, port 0) and any number of simulated user-space sockets
 * ("peers"), each bound to a port, subscribed to groups and holding a
 * bounded queue of received messages. As in the kernel, a unicast to port 0
 * runs the kernel socket's input callback synchronously in the sending
 * thread; a unicast to a peer fails at once when it has no socket or its
 * queue is full; a broadcast fails with -ESRCH when nobody took it. Closing
 * a peer releases its socket: the registered netlink notifiers hear of it.
 * Mutexes are POSIX mutexes, printk is captured, the wall clock can be set.
 *
 * The services the module calls are declared once, in
 * kernel/kquib_services.h, which this header includes at its end: the
 * stand-in's definitions (here and in kstub.c) are checked against the
 * same declarations as the kernel's.
 */
#ifndef KQUIB_HOST_KSTUB_H
#define KQUIB_HOST_KSTUB_H

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <pthread.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include "kquib/standin/kstub_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- what the module's sources use -------------------------------------- */

#define __init
#define __exit
#define EXPORT_SYMBOL(sym) extern int kstub_exported_##sym
#define MODULE_DESCRIPTION(text) extern int kstub_module_description
#define MODULE_LICENSE(text) extern int kstub_module_license
#define MODULE_VERSION(text) extern int kstub_module_version
#define module_init(fn) int kstub_module_init(void) { return fn(); }
#define module_exit(fn) void kstub_module_exit(void) { fn(); }
#define might_sleep() do { } while (0)
#define KQ_OWN_PAGE __attribute__((aligned(4096), used))
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

typedef uint32_t u32;
typedef uint64_t u64;

/* Module parameters: the uint ones are reachable from tests by name
 * (kstub_param). */
void kstub_register_param(const char *name, unsigned int *value);
#define module_param(name, type, perm)                                       \
	__attribute__((constructor)) static void kstub_param_##name(void)    \
	{                                                                    \
		kstub_register_param(#name, &(name));                        \
	}                                                                    \
	extern int kstub_param_unused_##name
#define MODULE_PARM_DESC(name, text) extern int kstub_param_desc_##name

/* Jiffies advance only when a test says so (kstub_advance_jiffies). */
#define HZ KSTUB_HZ
unsigned long kstub_jiffies(void);
#define jiffies (kstub_jiffies())

/* The kernel's rate limit: burst calls pass per interval; when a new
 * interval begins after some were held back, one line says how many. */
struct ratelimit_state {
	pthread_mutex_t lock;
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
};
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)               \
	struct ratelimit_state name = { PTHREAD_MUTEX_INITIALIZER, (interval_init), \
					(burst_init), 0, 0, 0 }
int kstub_ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(rs) kstub_ratelimit((rs), __func__)
void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst);

typedef unsigned int gfp_t;
#define GFP_ATOMIC 0x20u

struct task_struct {
	int unused;
};
extern _Thread_local struct task_struct kstub_task;
#define current (&kstub_task)

struct mutex {
	pthread_mutex_t m;
};
/* As in the kernel, mutex_init gives no result: glibc's default mutex
 * initialisation cannot fail. */
#define mutex_init(lk) ((void)pthread_mutex_init(&(lk)->m, NULL))
/* Counts a lock taken in atomic context (see kstub_sleeps_in_atomic). */
void kstub_mutex_lock(struct mutex *lk);
#define mutex_lock(lk) kstub_mutex_lock(lk)
#define mutex_unlock(lk) pthread_mutex_unlock(&(lk)->m)

/* A spinlock is a POSIX mutex; while one is held the thread is in atomic
 * context, as it is while a release notifier runs. */
typedef struct {
	pthread_mutex_t m;
} spinlock_t;
#define DEFINE_SPINLOCK(x) spinlock_t x = { PTHREAD_MUTEX_INITIALIZER }
void kstub_spin_lock(spinlock_t *lk);
void kstub_spin_unlock(spinlock_t *lk);
#define spin_lock_irqsave(lk, flags) do { (flags) = 0; kstub_spin_lock(lk); } while (0)
#define spin_unlock_irqrestore(lk, flags) do { (void)(flags); kstub_spin_unlock(lk); } while (0)

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct sock;

struct sk_buff {
	unsigned char *data;
	unsigned int len;
	unsigned int size;
	char cb[48] __attribute__((aligned(8)));
};
struct kstub_creds {
	uint32_t uid;
};
struct netlink_skb_parms {
	struct kstub_creds creds;
	uint32_t portid;
	struct sock *sk;
};
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
static inline u32 kq_skb_portid(struct sk_buff *skb)
{
	return NETLINK_CB(skb).portid;
}

static inline struct sock *kq_skb_sender_sock(const struct sk_buff *skb)
{
	return NETLINK_CB(skb).sk;
}
static inline u32 kq_skb_sender_uid(const struct sk_buff *skb)
{
	return NETLINK_CB(skb).creds.uid;
}

/* Capabilities, as bits of a socket's capability set. */
#define CAP_NET_ADMIN KSTUB_CAP_NET_ADMIN
#define CAP_SYSLOG KSTUB_CAP_SYSLOG
/* Whether the process that sent skb (and opened its socket) holds cap. */
bool kq_skb_capable(const struct sk_buff *skb, int cap);

enum sock_flags { SOCK_DEAD };
/* A reference to a socket; the last one given back frees it. */
void sock_hold(struct sock *sk);
void sock_put(struct sock *sk);
bool sock_flag(const struct sock *sk, enum sock_flags flag);
static inline bool kq_sock_dead(struct sock *sk)
{
	return sock_flag(sk, SOCK_DEAD);
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp);
void kfree_skb(struct sk_buff *skb);
int skb_tailroom(const struct sk_buff *skb);
struct sk_buff *nlmsg_new(size_t payload, gfp_t gfp);
struct nlmsghdr *nlmsg_put(struct sk_buff *skb, uint32_t portid, uint32_t seq,
			   int type, int payload, int flags);
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb)
{
	return (struct nlmsghdr *)(void *)skb->data;
}
static inline void *nlmsg_data(const struct nlmsghdr *nlh)
{
	return (unsigned char *)nlh + NLMSG_HDRLEN;
}

#define NL_CFG_F_NONROOT_RECV (1u << 0)
#define NL_CFG_F_NONROOT_SEND (1u << 1)

struct net {
	int unused;
};
/* The initial namespace; the stand-in's sockets all live in it. */
extern struct net init_net;
static inline bool net_eq(const struct net *a, const struct net *b)
{
	return a == b;
}
struct sock;
struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
};

void netlink_kernel_release(struct sock *sk);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, uint32_t portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, uint32_t portid,
		      uint32_t group, gfp_t gfp);

/* Release notification: the netlink core calls every registered block
 * with NETLINK_URELEASE when a bound user socket is released, after it has
 * left the port table, in atomic context (an RCU read section: no sleeping,
 * no mutex), for every protocol and every namespace. */
struct notifier_block {
	int (*notifier_call)(struct notifier_block *nb, unsigned long action, void *data);
	struct notifier_block *next;
	int priority;
};
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NETLINK_URELEASE 0x0001
struct netlink_notify {
	struct net *net;
	uint32_t portid;
	int protocol;
};
static inline u32 kq_notify_portid(const struct netlink_notify *n)
{
	return n->portid;
}
/* 0; unregistering a block that is not registered gives -ENOENT. Once
 * unregister returns, the block is not called any more. */
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

struct rtc_time {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

/* Last: the stand-in's services against the one list (kq_wall_seconds,
 * kq_seconds_to_tm and kq_netlink_create are defined in kstub.c). */
#include "kernel/kquib_services.h"

#ifdef __cplusplus
}
#endif

#endif
