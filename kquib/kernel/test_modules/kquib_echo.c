// SPDX-License-Identifier: GPL-2.0-only
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * Bare netlink echo: the baseline of the bus round-trip benchmark. Every
 * message sent to port 0 of its protocol comes back unchanged to the
 * sender's verified port, with no framing and no CRC.
 *
 * The guest tests also use it to watch kquib load: with proto=30 it holds
 * protocol 30 so that user sockets can be opened before kquib exists (they
 * pin this module, not kquib); writing 1 to its "release" parameter then
 * gives the protocol up while those sockets stay bound.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/mutex.h>
#include <linux/moduleparam.h>
#include <linux/socket.h>
#include <net/sock.h>
#include <net/netlink.h>
#include "kernel/kquib_compat.h"

static int proto = 31;
module_param(proto, int, 0444);
MODULE_PARM_DESC(proto, "netlink protocol to echo on");

static struct sock *echo_sock;
static DEFINE_MUTEX(echo_lock);

/* Runs in the sender's context. The reply goes out on the socket the
 * message came in on (skb->sk), which the netlink core holds for the call:
 * echo_sock may be released and cleared meanwhile (the release
 * parameter), and a pointer read from it here could be gone by the time
 * it is used. */
static void echo_input(struct sk_buff *skb)
{
	struct sk_buff *out;

	if (!skb->sk || skb->len < NLMSG_HDRLEN)
		return;
	out = alloc_skb(skb->len, GFP_ATOMIC);
	if (!out)
		return;
	kq_skb_put_data(out, skb->data, skb->len);
	netlink_unicast(skb->sk, out, kq_skb_portid(skb), MSG_DONTWAIT);
}

static int echo_release_set(const char *val, const struct kernel_param *kp)
{
	mutex_lock(&echo_lock);
	if (echo_sock) {
		netlink_kernel_release(echo_sock);
		echo_sock = NULL;
	}
	mutex_unlock(&echo_lock);
	return 0;
}

static const struct kernel_param_ops echo_release_ops = {
	.set = echo_release_set,
};
module_param_cb(release, &echo_release_ops, NULL, 0200);
MODULE_PARM_DESC(release, "write 1 to release the netlink socket");

static struct netlink_kernel_cfg echo_cfg = {
	.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND,
	.input = echo_input,
};

static int __init kquib_echo_init(void)
{
	echo_sock = kq_netlink_create(proto, &echo_cfg);
	return echo_sock ? 0 : -ENOMEM;
}

static void __exit kquib_echo_exit(void)
{
	echo_release_set(NULL, NULL);
}

module_init(kquib_echo_init);
module_exit(kquib_echo_exit);
MODULE_DESCRIPTION("kquib bare netlink echo (benchmark baseline)");
MODULE_LICENSE("GPL");
