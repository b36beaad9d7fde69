// SPDX-License-Identifier: GPL-2.0-only
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * An out-of-tree module that uses kquib the way a firmware team's module
 * does: built only against the installed kquib.h and kquib's
 * Module.symvers (see Makefile), it calls each of the ten exports once at
 * load and prints one "kquib_extmod: PASS <check>" or "FAIL <check>" line
 * per call, then "kquib_extmod: <n> checks, <m> failed". Loading proves
 * that the installed header matches the module's interface and that the
 * symbol versions resolve; the checks prove the calls arrive.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <kquib.h>

/* An id of this module alone, and one that is never forwarded to peers. */
#define EXT_ID       4660u
#define EXT_LOCAL_ID 30000u

static unsigned int checks, failed;
static uint32_t calls, last_len, last_sender;
static char last_payload[8];
/* One byte more than a payload may hold. */
static char too_long[8193];

static void check(bool ok, const char *name)
{
	checks++;
	if (!ok)
		failed++;
	pr_info("kquib_extmod: %s %s\n", ok ? "PASS" : "FAIL", name);
}

/* Runs through the loopback, in the sending thread. */
static int32_t on_message(struct bus_endpoint *ep, const void *payload, uint32_t len,
			  uint32_t sender)
{
	calls++;
	last_len = len;
	last_sender = sender;
	memset(last_payload, 0, sizeof(last_payload));
	memcpy(last_payload, payload, min_t(uint32_t, len, sizeof(last_payload) - 1));
	return 0;
}

static int __init kquib_extmod_init(void)
{
	struct bus_local_tm tm;
	uint32_t zero = 0, now = 0;

	check(msg_get_fd() == 1, "get_fd");
	check(msg_attach_handler(32, on_message) == -1, "attach_control_id_refused");
	check(msg_attach_handler(EXT_ID, on_message) == 0, "attach");
	check(msg_attach_handler(EXT_ID, on_message) == -3, "attach_twice");

	calls = 0;
	check(msg_send(EXT_ID, "ping", 4) == 0 && calls == 1 && last_len == 4 &&
	      last_sender == 0 && strcmp(last_payload, "ping") == 0, "send_reaches_handler");
	check(msg_send(EXT_ID, too_long, sizeof(too_long)) == -7 && calls == 1,
	      "send_too_long");

	check(msg_attach_handler(EXT_LOCAL_ID, on_message) == 0, "attach_local");
	check(msg_sendto(EXT_LOCAL_ID, "here", 4, 0) == 0 && calls == 2 &&
	      strcmp(last_payload, "here") == 0, "sendto_kernel");
	check(msg_sendto(EXT_LOCAL_ID, "away", 4, 7) == -1 && calls == 2, "sendto_local_id_elsewhere");
	check(msg_detach_handler(EXT_LOCAL_ID, on_message) == 0, "detach_local");

	check(msg_recv_handler(msg_get_fd()) == -6, "recv_nothing_pending");
	check(msg_recv_handler(5) == -1, "recv_foreign_handle");
	check(msg_push_log(3, "extmod", 7, "loaded %d", 1) == 0, "push_log");
	check(msg_debug(3, "extmod", 7, "loaded %d", 1) == 0, "debug");

	check(k_time(NULL) == 0, "k_time_without_place");
	check(k_time(&now) == now && now > 1000000000u, "k_time");
	check(k_localtime(&zero, &tm) == &tm && tm.year == 70 && tm.mon == 0 && tm.mday == 1 &&
	      tm.hour == 8 && tm.min == 0 && tm.sec == 0, "k_localtime_epoch");

	check(msg_detach_handler(EXT_ID, on_message) == 0, "detach");
	check(msg_send(EXT_ID, "gone", 4) == 0 && calls == 2, "detached_handler_not_called");

	pr_info("kquib_extmod: %u checks, %u failed\n", checks, failed);
	return 0;
}

static void __exit kquib_extmod_exit(void)
{
}

module_init(kquib_extmod_init);
module_exit(kquib_extmod_exit);
MODULE_DESCRIPTION("kquib out-of-tree user test");
MODULE_LICENSE("GPL");
