/* SPDX-License-Identifier: GPL-2.0-only */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/* Kernel calls that changed between the device's 3.10 kernel and the 6.1
 * kernel the module is tested on, behind one name each. Chosen by
 * LINUX_VERSION_CODE at build time. */
#ifndef KQUIB_COMPAT_H
#define KQUIB_COMPAT_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/netlink.h>
#include <linux/notifier.h>
#include <linux/rtc.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <net/net_namespace.h>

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
static inline void kq_seconds_to_tm(u32 secs, struct rtc_time *tm)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 19, 0)
	rtc_time64_to_tm((time64_t)secs, tm);
#else
	rtc_time_to_tm((unsigned long)secs, tm);
#endif
}

/* The verified sender port of a received netlink message ("pid" before
 * 3.7, "portid" since). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
#define kq_skb_portid(skb) (NETLINK_CB(skb).portid)
#else
#define kq_skb_portid(skb) (NETLINK_CB(skb).pid)
#endif

/* The port of a released socket in a netlink release notification ("pid"
 * before 3.7, "portid" since). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
#define kq_notify_portid(n) ((u32)(n)->portid)
#else
#define kq_notify_portid(n) ((u32)(n)->pid)
#endif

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

#endif
