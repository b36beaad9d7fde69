/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Failure injection into libkquib's socket and set-up calls, for tests.
 * Only the test archive (kquib_user_testlib) has it: the build renames the
 * library objects' calls of socket, setsockopt, bind, sendmsg, recvmsg
 * and of the mutex and condition variable set-up and tear-down calls to
 * the kquib_seam_* functions of kquib_fault_seam.c, which pass every call on to
 * the system unless a test planned a failure. libkquib.so and the kquib_user
 * archive call the system directly and know nothing of this. Allocations
 * have their own seam in the bus core (kquib/support/bus_platform_test.h).
 *
 * The seam also counts the mutexes, condition variables and mutex
 * attribute objects the library has initialised and not yet destroyed,
 * and can hand recvmsg bytes from a test instead of a socket.
 */
#ifndef KQUIB_FAULT_SEAM_H
#define KQUIB_FAULT_SEAM_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msghdr;

/* Kinds of calls a plan can fail, and how each fails. */
enum kquib_fault_kind {
	KQUIB_FAULT_SOCKET = 1u << 0,	/* socket: -1, errno EMFILE */
	KQUIB_FAULT_SOCKOPT = 1u << 1,	/* setsockopt: -1, errno ENOBUFS */
	KQUIB_FAULT_BIND = 1u << 2,	/* bind: -1, errno EADDRINUSE */
	/* pthread_mutexattr_init, pthread_mutex_init, pthread_cond_init:
	 * ENOMEM; pthread_mutexattr_settype: EINVAL */
	KQUIB_FAULT_MUTEX = 1u << 3,
	KQUIB_FAULT_SEND = 1u << 4,	/* sendmsg: -1, errno EAGAIN */
	KQUIB_FAULT_RECV = 1u << 5,	/* recvmsg: -1, errno ENOBUFS */
};
#define KQUIB_FAULT_ALL 0x3fu

/*
 * From now on counts the calls of `kinds`: the call after the next `skip`
 * of them fails, and with `persistent` every later one too. Replaces any
 * earlier plan.
 */
void kquib_fault_plan(unsigned kinds, uint32_t skip, int persistent);
/* Ends the plan; the number of calls it failed. */
uint32_t kquib_fault_stop(void);
/* Calls of the planned kinds counted since kquib_fault_plan. */
uint32_t kquib_fault_calls(void);
/* The errno (or, for the pthread calls, the result) of the last failure
 * injected; 0 before the first. */
int kquib_fault_last_error(void);

/* Mutexes, condition variables and mutex attribute objects initialised
 * through the seam and not yet destroyed. */
int32_t kquib_fault_live_objects(void);

/*
 * While set, every recvmsg of the library is answered by `feed` (with
 * `ctx`) instead of a socket, after the plan had its say; NULL switches
 * back to the socket. The feed fills msg as the kernel would and gives
 * recvmsg's result.
 */
typedef ssize_t (*kquib_recv_feed)(int fd, struct msghdr *msg, int flags, void *ctx);
void kquib_fault_set_recv_feed(kquib_recv_feed feed, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KQUIB_FAULT_SEAM_H */
