/* SPDX-License-Identifier: GPL-2.0-only */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Every kernel service the module's own sources call, declared once: the
 * kq_ services, which differ between kernel versions, and the netlink and
 * message buffer calls, which do not.
 *
 * There are two implementations. In a kernel build the kq_ services are
 * kernel/kquib_compat.h's and the others the kernel's own; in the host
 * tests all of them are the host stand-in's (tests/kquib/standin). Each
 * implementation includes this header at its end, after its own
 * definitions and declarations, so a service whose parameters or result
 * differ from the declaration here fails to compile in that build: the
 * kernel's prototypes and the stand-in's are both checked against the
 * same list. The declarations carry no storage class, so they take the
 * linkage of the definition before them (static inline in the kernel
 * headers and the compatibility header, either in the stand-in).
 *
 * The types (u32, u64, gfp_t and the kernel structures) come from the
 * implementation. Kernel macros (printk, the mutex and spinlock calls,
 * READ_ONCE) cannot be declared and are not listed; neither are the
 * kernel's string functions.
 */
#ifndef KQUIB_SERVICES_H
#define KQUIB_SERVICES_H

/* ---- the kq_ services: one name for what changed between 3.10 and 6.1 ---- */

/* Wall-clock seconds since 1970 UTC, in the 32 bits the module's interface
 * gives them (the device's time_t ends in 2038, these in 2106). */
u32 kq_wall_seconds(void);

/*
 * Seconds since 1970 UTC to broken-down UTC time. 64 bits: the callers add
 * an offset to 32-bit seconds (k_localtime's 8 hours), which must not wrap
 * back to 1970 near the end of the 32-bit range. Correct at least up to
 * 2^32 - 1 + 86400 seconds (2106-02-08) on every kernel the module builds
 * for; on 3.19 and later for any time the kernel can show.
 */
void kq_seconds_to_tm(u64 secs, struct rtc_time *tm);

/* The kernel netlink socket of protocol `unit` in the initial namespace,
 * or none. */
struct sock *kq_netlink_create(int unit, struct netlink_kernel_cfg *cfg);

/* The port the netlink core verified as the sender of a received message. */
u32 kq_skb_portid(struct sk_buff *skb);

/* The port of the socket a release notification is about. */
u32 kq_notify_portid(const struct netlink_notify *n);

/* The socket that sent a message to the kernel socket, alive while the
 * input callback runs, and the user id of the sender's credentials in the
 * initial user namespace. */
struct sock *kq_skb_sender_sock(const struct sk_buff *skb);
u32 kq_skb_sender_uid(const struct sk_buff *skb);

/* Whether the sender of a message to the kernel socket holds capability
 * cap, and so did whoever opened its socket. */
bool kq_skb_capable(const struct sk_buff *skb, int cap);

/* Whether a socket has been released. */
bool kq_sock_dead(struct sock *sk);

/* ---- netlink and message buffers, the same in 3.10 and 6.1 ---- */

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
		      gfp_t allocation);
void netlink_kernel_release(struct sock *sk);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

struct sk_buff *nlmsg_new(size_t payload, gfp_t flags);
struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type,
			   int payload, int flags);
struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb);
void *nlmsg_data(const struct nlmsghdr *nlh);
int skb_tailroom(const struct sk_buff *skb);
void kfree_skb(struct sk_buff *skb);

/* References to a socket; the last one given back frees it. */
void sock_hold(struct sock *sk);
void sock_put(struct sock *sk);

/* A rate limit of burst passes per interval jiffies (__ratelimit, a
 * macro, takes them). */
void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst);

/* The initial network namespace. */
extern struct net init_net;

#endif /* KQUIB_SERVICES_H */
