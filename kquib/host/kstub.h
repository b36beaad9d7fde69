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
 * queue is full; a broadcast fails with -ESRCH when nobody took it.
 * Mutexes are POSIX mutexes, printk is captured, the wall clock can be set.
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
#include "host/kstub_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- what the module's sources use -------------------------------------- */

#define __init
#define __exit
#define EXPORT_SYMBOL(sym) extern int kstub_exported_##sym
#define MODULE_DESCRIPTION(text) extern int kstub_module_description
#define MODULE_LICENSE(text) extern int kstub_module_license
#define module_init(fn) int kstub_module_init(void) { return fn(); }
#define module_exit(fn) void kstub_module_exit(void) { fn(); }
#define might_sleep() do { } while (0)
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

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
#define mutex_init(lk) pthread_mutex_init(&(lk)->m, NULL)
#define mutex_lock(lk) pthread_mutex_lock(&(lk)->m)
#define mutex_unlock(lk) pthread_mutex_unlock(&(lk)->m)

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct sk_buff {
	unsigned char *data;
	unsigned int len;
	unsigned int size;
	char cb[48];
};
struct netlink_skb_parms {
	uint32_t portid;
};
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
#define kq_skb_portid(skb) (NETLINK_CB(skb).portid)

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
struct sock;
struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
};

struct sock *kq_netlink_create(int unit, struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, uint32_t portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, uint32_t portid,
		      uint32_t group, gfp_t gfp);

struct rtc_time {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
uint32_t kq_wall_seconds(void);
void kq_seconds_to_tm(uint64_t secs, struct rtc_time *tm);

#ifdef __cplusplus
}
#endif

#endif
