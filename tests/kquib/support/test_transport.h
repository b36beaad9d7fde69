/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * An in-memory bus transport for tests (user space only). It joins every
 * endpoint of the process: a main handle bound to an endpoint id receives
 * unicasts to that id and the broadcasts of the groups it subscribed to
 * (never its own); each queued frame carries the sender id the sending
 * endpoint passed. A unicast to an id nothing is bound to gives
 * BUS_SEND_GONE. Every send is recorded, every other operation traced,
 * and any operation can be made to fail on demand. Frames wait in per-handle
 * queues until the endpoint's bus_receive takes them.
 *
 * Lock objects hold an index into the transport's table of recursive
 * mutexes, so a send that re-enters the endpoint in the same thread works.
 *
 * Senders are privileged (root) unless tt_set_sender says otherwise; a
 * sender set there comes with a reference that the transport counts.
 */
#ifndef KQUIB_TEST_TRANSPORT_H
#define KQUIB_TEST_TRANSPORT_H

#include "bus_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

enum tt_op {
	TT_OPEN, TT_SETUP, TT_SETUP_SIZE, TT_SETUP_VALUE, TT_BIND, TT_SEND,
	TT_RECV, TT_CLOSE, TT_LOCK_INIT, TT_LOCK_DESTROY, TT_LOCK, TT_UNLOCK,
	TT_OP_COUNT
};

#define TT_ANY_HANDLE (-2)
#define TT_MAX_HANDLES 256
#define TT_MAX_LOCKS 512

extern const struct bus_transport_ops test_transport_ops;

/* Frees every queue, record and lock and starts handles at 1 again. */
void tt_reset(void);

/*
 * The op's calls on handle (TT_ANY_HANDLE: any) after the next `skip` give
 * `code` instead of doing their work, `count` times. open, setup*, bind,
 * send, recv and lock_init honour it; count 0 cancels.
 */
void tt_fail(enum tt_op op, int32_t handle, uint32_t skip, uint32_t count,
	     int32_t code);
/* Calls of op that its plan failed since the last tt_fail of op. */
uint32_t tt_failed_calls(enum tt_op op);

/* The value the next open gives (later opens count up from it). */
void tt_set_next_handle(int32_t handle);

/* One recorded send. */
struct tt_sent {
	int32_t handle;
	uint32_t dst_id;
	uint32_t group;
	uint32_t own_id;
	int32_t result;
	uint32_t len;
	uint8_t *frame;        /* len bytes */
};
uint32_t tt_sent_count(void);
/* Valid until the next tt_clear_sent or tt_reset. */
const struct tt_sent *tt_sent_at(uint32_t i);
void tt_clear_sent(void);

/* One traced call of an operation other than send, lock and unlock. */
struct tt_call {
	enum tt_op op;
	int32_t handle;        /* handle argument, or the result of open */
	uint32_t a;            /* size, value, own_id or lock word */
	uint32_t b;            /* group_mask */
};
uint32_t tt_call_count(void);
const struct tt_call *tt_call_at(uint32_t i);
void tt_clear_calls(void);

/* Frames waiting on a handle. */
uint32_t tt_pending(int32_t handle);

/*
 * Queues raw bytes for the main handle bound to dst_id as if sent by
 * `sender`: recv copies copy_len bytes (at most its capacity) and reports
 * reported_len as the frame length. -1 when no handle is bound to dst_id.
 */
int32_t tt_inject(uint32_t dst_id, const void *bytes, uint32_t copy_len,
		  uint32_t reported_len, uint32_t sender);

/* Handles open, locks initialised and not destroyed, lock holds not yet
 * released (all endpoints together). */
int32_t tt_open_handles(void);
int32_t tt_live_locks(void);
int32_t tt_locks_held(void);

/*
 * Called in the sending thread, after send has queued a frame, once per
 * receiving endpoint id (outside the transport's own lock): a hook that runs
 * bus_receive there makes delivery synchronous, like the kernel loopback.
 */
void tt_set_deliver_hook(void (*hook)(uint32_t dst_id, void *ctx), void *ctx);

/* Called (outside the transport's own lock) after every lock. */
void tt_set_lock_hook(void (*hook)(void *ctx), void *ctx);

#define TT_MAX_SENDERS 64
/*
 * What recv_sender reports for the frames that the endpoint `id` sends
 * from now on: uid, the BUS_SENDER_* flags and a reference of its own
 * (TT_MAX_SENDERS ids at most; the rest stay privileged). tt_reset forgets
 * them all.
 */
void tt_set_sender(uint32_t id, uint32_t uid, uint32_t flags);
/* References that recv_sender handed out and that are held now. */
int32_t tt_sender_refs_held(void);

#ifdef __cplusplus
}
#endif

#endif /* KQUIB_TEST_TRANSPORT_H */
