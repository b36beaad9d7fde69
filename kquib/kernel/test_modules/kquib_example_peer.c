// SPDX-License-Identifier: GPL-2.0-only
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * kquib_example_peer: the kernel side of the bus daemon example's test
 * (examples/bus_daemon). It sends the daemon requests through kquib's
 * exports, one by one, and checks each answer.
 *
 * Writing an endpoint id to /sys/module/kquib_example_peer/parameters/run
 * runs the whole exchange with that endpoint, in the writer's context;
 * .../parameters/result then reads "pass <steps>" or "fail: <why>". The
 * answers arrive in the daemon's context (its send runs kquib's netlink
 * input), where the handlers only keep them and wake the waiting writer.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>
#include <linux/string.h>
/* 3.10's wait.h uses what sched.h declares without including it. */
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/jiffies.h>
#include "kernel/kquib.h"

/* The example's protocol (examples/bus_daemon/bus_daemon.c). */
#define PEER_REQUEST 300u
#define PEER_ANSWER  301u
#define PEER_NOTICE  302u
#define PEER_WAIT    (10 * HZ)

struct peer_got {
	bool have;
	uint32_t sender;
	char text[128];
};

static DEFINE_SPINLOCK(got_lock);
static DECLARE_WAIT_QUEUE_HEAD(got_wait);
static struct peer_got answer, notice;
/* The text of the last message expect() accepted. */
static char last_text[sizeof(answer.text)];
static char result[200] = "not run";
module_param_string(result, result, sizeof(result), 0444);
MODULE_PARM_DESC(result, "outcome of the last run: pass <steps> or fail: <why>");

static void keep(struct peer_got *g, const void *payload, uint32_t len, uint32_t sender)
{
	uint32_t n = min_t(uint32_t, len, sizeof(g->text) - 1);

	spin_lock(&got_lock);
	memcpy(g->text, payload, n);
	g->text[n] = '\0';
	g->sender = sender;
	g->have = true;
	spin_unlock(&got_lock);
	wake_up(&got_wait);
}

static bool has(struct peer_got *g)
{
	bool h;

	spin_lock(&got_lock);
	h = g->have;
	spin_unlock(&got_lock);
	return h;
}

static void forget(struct peer_got *g)
{
	spin_lock(&got_lock);
	g->have = false;
	g->text[0] = '\0';
	spin_unlock(&got_lock);
}

static int32_t on_answer(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	keep(&answer, payload, len, sender);
	return 0;
}

static int32_t on_notice(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	keep(&notice, payload, len, sender);
	return 0;
}

/* Waits for g from daemon and checks its text (exact, or its start). */
static int expect(struct peer_got *g, const char *what, uint32_t daemon, const char *want,
		  bool prefix)
{
	struct peer_got seen;

	if (!wait_event_timeout(got_wait, has(g), PEER_WAIT)) {
		snprintf(result, sizeof(result), "fail: %s: nothing came", what);
		return -1;
	}
	spin_lock(&got_lock);
	seen = *g;
	spin_unlock(&got_lock);
	if (seen.sender != daemon) {
		snprintf(result, sizeof(result), "fail: %s: from %u, not %u", what, seen.sender, daemon);
		return -1;
	}
	if (prefix ? strncmp(seen.text, want, strlen(want)) != 0 : strcmp(seen.text, want) != 0) {
		snprintf(result, sizeof(result), "fail: %s: \"%s\", not \"%s\"", what, seen.text, want);
		return -1;
	}
	memcpy(last_text, seen.text, sizeof(last_text));
	return 0;
}

/* One request, to the daemon alone (msg_sendto) or to every endpoint that
 * announced the request id (msg_send), and its answer. */
static int ask(uint32_t daemon, bool to_all, const char *request, const char *want, bool prefix)
{
	uint32_t len = strlen(request);
	int32_t rc;

	forget(&answer);
	rc = to_all ? msg_send(PEER_REQUEST, request, len)
		    : msg_sendto(PEER_REQUEST, request, len, daemon);
	if (rc != 0) {
		snprintf(result, sizeof(result), "fail: %s: %s gave %d", request,
			 to_all ? "msg_send" : "msg_sendto", rc);
		return -1;
	}
	return expect(&answer, request, daemon, want, prefix);
}

static void exchange(uint32_t daemon)
{
	const char *digit;
	int32_t rc;

	if (ask(daemon, false, "ping", "pong", false) ||
	    ask(daemon, false, "echo hello bus", "hello bus", false) ||
	    ask(daemon, true, "uptime", "uptime ", true))
		return;
	digit = last_text + strlen("uptime ");
	if (*digit < '0' || *digit > '9') {
		snprintf(result, sizeof(result), "fail: uptime: \"%s\"", last_text);
		return;
	}
	forget(&notice);
	if (ask(daemon, false, "notify from the kernel", "notified", false) ||
	    expect(&notice, "notice", daemon, "from the kernel", false) ||
	    ask(daemon, false, "what", "unknown request", false))
		return;
	/* A notice to every endpoint that announced the id, the kernel's own
	 * handler included; the daemon only prints it. */
	rc = msg_send(PEER_NOTICE, "bye from the kernel", strlen("bye from the kernel"));
	if (rc != 0) {
		snprintf(result, sizeof(result), "fail: notice: msg_send gave %d", rc);
		return;
	}
	snprintf(result, sizeof(result), "pass 7");
}

/* Runs under the module's parameter lock, so result is not read meanwhile. */
static int run_set(const char *val, const struct kernel_param *kp)
{
	uint32_t daemon;
	int err = kstrtou32(val, 10, &daemon);

	if (err)
		return err;
	exchange(daemon);
	return 0;
}

static const struct kernel_param_ops run_ops = {
	.set = run_set,
};
module_param_cb(run, &run_ops, NULL, 0200);
MODULE_PARM_DESC(run, "endpoint id of a bus daemon to run the exchange with");

static int __init example_peer_init(void)
{
	int32_t rc = msg_attach_handler(PEER_ANSWER, on_answer);

	if (rc == 0)
		rc = msg_attach_handler(PEER_NOTICE, on_notice);
	if (rc != 0) {
		msg_detach_handler(PEER_ANSWER, on_answer);
		return -EINVAL;
	}
	return 0;
}

static void __exit example_peer_exit(void)
{
	msg_detach_handler(PEER_NOTICE, on_notice);
	msg_detach_handler(PEER_ANSWER, on_answer);
}

module_init(example_peer_init);
module_exit(example_peer_exit);
MODULE_DESCRIPTION("kquib test peer of the bus daemon example");
MODULE_LICENSE("GPL");
