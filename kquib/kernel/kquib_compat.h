/* SPDX-License-Identifier: GPL-2.0-only */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/* Kernel calls that changed between the device's 3.10 kernel and the 6.1
 * kernel the module is tested on, behind one name each (the kq_ services
 * of kernel/kquib_services.h, checked against it at the end). Chosen by
 * LINUX_VERSION_CODE at build time. */
#ifndef KQUIB_COMPAT_H
#define KQUIB_COMPAT_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/netlink.h>
#include <linux/notifier.h>
#include <linux/rtc.h>
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/fs.h>
#include <linux/ratelimit.h>
#include <linux/uidgid.h>
#include <linux/user_namespace.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>

/* READ_ONCE and WRITE_ONCE came with 3.19; ACCESS_ONCE did their job. */
#ifndef READ_ONCE
#define READ_ONCE(x) ACCESS_ONCE(x)
#define WRITE_ONCE(x, v) (ACCESS_ONCE(x) = (v))
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 17, 0)
#include <linux/timekeeping.h>
#else
#include <linux/time.h>
#endif

/* Wall-clock seconds since 1970 UTC. do_gettimeofday went away in 5.0;
 * the 64-bit reader exists since 3.17 and is safe past 2038. */
static inline u32 kq_wall_seconds(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 17, 0)
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	return (u32)ts.tv_sec;
#else
	struct timeval tv;

	do_gettimeofday(&tv);
	return (u32)tv.tv_sec;
#endif
}

/* Seconds to broken-down UTC time. rtc_time_to_tm (unsigned long seconds)
 * was replaced by rtc_time64_to_tm in 3.19 and removed in 5.7. */
static inline void kq_seconds_to_tm(u64 secs, struct rtc_time *tm)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 19, 0)
	rtc_time64_to_tm((time64_t)secs, tm);
#else
	/* An unsigned long has 32 bits on the device and ends at 2106-02-07
	 * 06:28:15. A time up to a day later (32-bit seconds plus an offset
	 * of hours) is converted a day earlier and moved on by that day,
	 * which stays inside February 2106. */
	if (secs != (unsigned long)secs) {
		rtc_time_to_tm((unsigned long)(secs - 86400), tm);
		tm->tm_mday++;
		tm->tm_wday = (tm->tm_wday + 1) % 7;
		tm->tm_yday++;
	} else {
		rtc_time_to_tm((unsigned long)secs, tm);
	}
#endif
}

/* The verified sender port of a received netlink message ("pid" before
 * 3.7, "portid" since). */
static inline u32 kq_skb_portid(struct sk_buff *skb)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
	return NETLINK_CB(skb).portid;
#else
	return NETLINK_CB(skb).pid;
#endif
}

/* The port of a released socket in a netlink release notification ("pid"
 * before 3.7, "portid" since). */
static inline u32 kq_notify_portid(const struct netlink_notify *n)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
	return (u32)n->portid;
#else
	return (u32)n->pid;
#endif
}

/* The socket that sent a message to the kernel socket (set by the netlink
 * core for the input callback, alive while it runs), and the user id of
 * the sender's credentials in the initial namespace. */
static inline struct sock *kq_skb_sender_sock(const struct sk_buff *skb)
{
	return NETLINK_CB(skb).sk;
}

static inline u32 kq_skb_sender_uid(const struct sk_buff *skb)
{
	return (u32)from_kuid_munged(&init_user_ns, NETLINK_CB(skb).creds.uid);
}

/* Whether the sender of a message to the kernel socket holds cap, and so
 * did whoever opened its socket (a privileged program writing to a socket
 * that someone else opened must not lend it its rights). netlink_capable
 * says exactly this since 3.15; before, the same two checks by hand. */
static inline bool kq_skb_capable(const struct sk_buff *skb, int cap)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 15, 0)
	return netlink_capable(skb, cap);
#else
	const struct sock *sk = NETLINK_CB(skb).sk;

	return sk && sk->sk_socket && sk->sk_socket->file &&
	       file_ns_capable(sk->sk_socket->file, &init_user_ns, cap) && capable(cap);
#endif
}

/* Whether a socket has been released (its file closed). */
static inline bool kq_sock_dead(struct sock *sk)
{
	return sock_flag(sk, SOCK_DEAD);
}

/* Kernel netlink socket in the initial namespace. 3.10 and 6.1 agree on
 * (net, unit, cfg); 3.6, where netlink_kernel_cfg appeared, took the owning
 * module as a separate argument. */
static inline struct sock *kq_netlink_create(int unit, struct netlink_kernel_cfg *cfg)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
	return netlink_kernel_create(&init_net, unit, cfg);
#else
	return netlink_kernel_create(&init_net, unit, THIS_MODULE, cfg);
#endif
}

/* A variable placed at the start of a page of its own (see its use in
 * kquib_transport.c). */
#define KQ_OWN_PAGE __aligned(PAGE_SIZE) __used

/* The two below serve the test modules alone (kernel builds only), so
 * they are not in the services list. */

/* Appends len bytes to an skb and gives where they went (skb_put_data
 * arrived with 4.13). */
static inline void *kq_skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
	return skb_put_data(skb, data, len);
#else
	void *at = skb_put(skb, len);

	memcpy(at, data, len);
	return at;
#endif
}

/* Copies a zero-ended string into size bytes, cut if need be and always
 * ended by a zero (strscpy arrived with 4.3; strlcpy, before it, reads the
 * whole source, so src must be zero-ended). */
static inline void kq_copy_string(char *dst, const char *src, size_t size)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 3, 0)
	(void)strscpy(dst, src, size);
#else
	(void)strlcpy(dst, src, size);
#endif
}

/* Last: every service above, and the kernel's own, against the one list. */
#include "kernel/kquib_services.h"

#endif
