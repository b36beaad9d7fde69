// SPDX-License-Identifier: GPL-2.0-only
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * kquib test module: calls the exports of kquib.ko from a real kernel.
 * At load it runs self-checks that must run outside dispatch (refused ids,
 * local delivery through the loopback, the time exports); afterwards user
 * space drives it with commands over the bus (see kquib_test_proto.h).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include "kernel/kquib.h"
#include "kernel/kquib_compat.h"
#include "kernel/test_modules/kquib_test_proto.h"

static unsigned int checks, failed;
static char failed_names[400];

/* Counting handler state; handlers run one at a time under kquib's lock. */
static uint32_t record_count, record_sender, record_len;
static uint32_t local_count, local_sender;
static int32_t nested_result;
static uint32_t cmd_sender;

static void check(bool ok, const char *name)
{
	checks++;
	if (ok)
		return;
	failed++;
	if (strlen(failed_names) + strlen(name) + 2 < sizeof(failed_names)) {
		strcat(failed_names, name);
		strcat(failed_names, " ");
	}
	pr_info("kquib_test: FAIL %s\n", name);
}

static int32_t on_record(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	record_count++;
	record_sender = sender;
	record_len = len;
	return 0;
}

static int32_t on_local(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	local_count++;
	local_sender = sender;
	return 0;
}

/* Sends to the kernel endpoint itself from inside dispatch: refused. */
static int32_t on_nested(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	nested_result = msg_sendto(KQT_ID_LOCAL, "n", 1, 0);
	return 0;
}

static int32_t on_bench(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	return msg_sendto(KQT_ID_BENCH_REPLY, payload, len, sender);
}

static struct kqt_reply reply;

static int32_t on_cmd(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	struct kqt_cmd cmd;

	if (len != sizeof(cmd))
		return 0;
	memcpy(&cmd, payload, sizeof(cmd));
	cmd.tag[sizeof(cmd.tag) - 1] = '\0';
	cmd.text[sizeof(cmd.text) - 1] = '\0';
	memset(&reply, 0, sizeof(reply));
	reply.op = cmd.op;
	cmd_sender = sender;
	switch (cmd.op) {
	case KQT_OP_STATS:
		reply.v1 = record_count;
		reply.v2 = record_sender;
		reply.v3 = record_len;
		record_count = record_sender = record_len = 0;
		break;
	case KQT_OP_PUSH_LOG:
		reply.result = msg_push_log(cmd.a, cmd.tag, cmd.b, "%s", cmd.text);
		break;
	case KQT_OP_SEND:
		reply.result = msg_send(cmd.a, cmd.text, min_t(uint32_t, cmd.b, sizeof(cmd.text)));
		break;
	case KQT_OP_SENDTO:
		reply.result = msg_sendto(cmd.a, cmd.text, min_t(uint32_t, cmd.b, sizeof(cmd.text)), cmd.c);
		break;
	case KQT_OP_ATTACH:
		reply.result = msg_attach_handler(cmd.a, on_record);
		break;
	case KQT_OP_DETACH:
		reply.result = msg_detach_handler(cmd.a, on_record);
		break;
	case KQT_OP_SELFTEST:
		reply.v1 = checks;
		reply.v2 = failed;
		kq_copy_string(reply.text, failed_names, sizeof(reply.text));
		break;
	case KQT_OP_SENDER:
		reply.v1 = sender;
		break;
	default:
		reply.result = -100;
		break;
	}
	return msg_sendto(KQT_ID_REPLY, &reply, sizeof(reply), sender);
}

static void self_checks(void)
{
	static const uint32_t refused[] = { 0, 1, 32, 12289, 16000, 20480 };
	static const uint32_t accepted[] = { 33, 12288, 20481, 65535 };
	struct bus_local_tm tm;
	uint32_t zero = 0, t = 0, i;
	char big[16];

	for (i = 0; i < ARRAY_SIZE(refused); i++)
		check(msg_attach_handler(refused[i], on_record) == -1, "attach-refused");
	for (i = 0; i < ARRAY_SIZE(accepted); i++) {
		check(msg_attach_handler(accepted[i], on_record) == 0, "attach-accepted");
		check(msg_detach_handler(accepted[i], on_record) == 0, "detach-accepted");
	}
	check(msg_attach_handler(40, NULL) == -2, "attach-null");
	check(msg_recv_handler(5) == -1, "recv-foreign-handle");
	check(msg_get_fd() == 1, "get-fd");
	check(msg_recv_handler(msg_get_fd()) == -6, "recv-nothing");

	check(msg_attach_handler(KQT_ID_LOCAL, on_local) == 0, "attach-local");
	check(msg_attach_handler(KQT_ID_LOCAL, on_local) == -3, "attach-twice");
	local_count = 0;
	check(msg_sendto(KQT_ID_LOCAL, "x", 1, 0) == 0 && local_count == 1 && local_sender == 0,
	      "sendto-local-loopback");
	check(msg_sendto(KQT_ID_LOCAL, "x", 1, 7) == -1, "sendto-local-elsewhere");
	check(msg_send(KQT_ID_LOCAL, "x", 1) == 0 && local_count == 2, "send-local");
	check(msg_send(12000, "x", 1) == 0, "send-unhandled");
	memset(big, 0, sizeof(big));
	check(msg_send(40, big, 8193) == -7, "send-too-long");

	check(msg_attach_handler(KQT_ID_LOCAL + 1, on_nested) == 0, "attach-nested");
	nested_result = 0;
	check(msg_sendto(KQT_ID_LOCAL + 1, "x", 1, 0) == 0 && nested_result == -1,
	      "loopback-from-handler-refused");
	check(msg_detach_handler(KQT_ID_LOCAL + 1, on_nested) == 0, "detach-nested");

	check(msg_debug(3, "t", 0, NULL) == -1, "debug-no-format");
	check(msg_debug(3, NULL, 0, "x") == -1, "debug-no-tag");
	check(msg_debug(3, "t", 0, "x %d", 1) == 0, "debug");
	check(msg_push_log(3, NULL, 0, "x") == -1, "push-log-no-tag");
	check(msg_push_log(3, "t", 0, "no collector %d", 1) == 0, "push-log-unsubscribed");

	check(k_time(NULL) == 0, "k-time-null");
	check(k_time(&t) == t && t > 1000000000u, "k-time");
	check(k_localtime(&zero, &tm) == &tm && tm.sec == 0 && tm.min == 0 && tm.hour == 8 &&
	      tm.mday == 1 && tm.mon == 0 && tm.year == 70, "k-localtime-epoch");
	check(k_localtime(NULL, &tm) == NULL && k_localtime(&zero, NULL) == NULL, "k-localtime-null");
}

static void detach_all(void)
{
	msg_detach_handler(KQT_ID_BENCH, on_bench);
	msg_detach_handler(KQT_ID_RECORD, on_record);
	msg_detach_handler(KQT_ID_CMD, on_cmd);
	msg_detach_handler(KQT_ID_LOCAL, on_local);
}

static int __init kquib_test_init(void)
{
	self_checks();
	if (msg_attach_handler(KQT_ID_CMD, on_cmd) || msg_attach_handler(KQT_ID_RECORD, on_record) ||
	    msg_attach_handler(KQT_ID_BENCH, on_bench)) {
		/* A failed load frees this module: no handler may stay behind. */
		detach_all();
		return -EINVAL;
	}
	pr_info("kquib_test: %u checks, %u failed\n", checks, failed);
	return 0;
}

static void __exit kquib_test_exit(void)
{
	detach_all();
}

module_init(kquib_test_init);
module_exit(kquib_test_exit);
MODULE_DESCRIPTION("kquib test module");
MODULE_LICENSE("GPL");
