/* SPDX-License-Identifier: GPL-2.0-only */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Message ids and payloads between the kquib test module (kquib_test.ko)
 * and the guest test programs. User-space peers drive the test module over
 * the bus itself: a command to KQT_ID_CMD is answered with a KQT_ID_REPLY
 * frame to the sender. Shared by kernel and user space: plain fixed-size
 * types only.
 */
#ifndef KQUIB_TEST_PROTO_H
#define KQUIB_TEST_PROTO_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#define KQT_ID_CMD         100u   /* commands */
#define KQT_ID_REPLY       101u   /* answers to the sender of a command */
#define KQT_ID_RECORD      102u   /* counted: sender, length, first bytes */
#define KQT_ID_BENCH       200u   /* answered at once with KQT_ID_BENCH_REPLY */
#define KQT_ID_BENCH_REPLY 201u
#define KQT_ID_LOCAL       20481u /* local-only, used by the self-checks */

enum kqt_op {
	KQT_OP_STATS = 1,    /* reply: v1 count, v2 last sender, v3 last length; resets */
	KQT_OP_PUSH_LOG,     /* msg_push_log(a, tag, b, "%s", text); result */
	KQT_OP_SEND,         /* msg_send(a, text, b); result */
	KQT_OP_SENDTO,       /* msg_sendto(a, text, b, c); result */
	KQT_OP_ATTACH,       /* msg_attach_handler(a, counting handler); result */
	KQT_OP_DETACH,       /* msg_detach_handler(a, counting handler); result */
	KQT_OP_SELFTEST,     /* reply: v1 checks, v2 failed, text the failed names */
	KQT_OP_SENDER,       /* reply: v1 the sender id the handler saw */
};

struct kqt_cmd {
	uint32_t op;
	uint32_t a, b, c;
	char tag[48];
	char text[320];
};

struct kqt_reply {
	uint32_t op;
	int32_t result;
	uint32_t v1, v2, v3;
	char text[480];
};

#endif
