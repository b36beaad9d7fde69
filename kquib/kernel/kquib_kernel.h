/* SPDX-License-Identifier: GPL-2.0-only */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/* The kernel services that the module's own files use. In a kernel build
 * they are the kernel's; in the host test build they come from the host
 * stand-in (tests/kquib/standin), which provides the same names in user
 * space. */
#ifndef KQUIB_KERNEL_H
#define KQUIB_KERNEL_H

#ifdef __KERNEL__
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/sched.h>
#include <linux/ratelimit.h>
#include <linux/skbuff.h>
#include <linux/socket.h>
#include <net/sock.h>
#include <net/netlink.h>
#include "kernel/kquib_compat.h"
#else
#include "kquib/standin/kstub.h"
#endif

#endif
