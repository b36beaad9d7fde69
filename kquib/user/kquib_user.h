/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * User-space transport of the kquib bus: bus_transport_ops over AF_NETLINK
 * sockets of protocol 30, so that the bus core runs as a user-space
 * endpoint talking to the kernel module and to other user-space endpoints.
 * Internal to libkquib and its tests; programs use kquib/kquib_endpoint.h.
 *
 * The main handle is bound to the endpoint id as its netlink port and joins
 * the groups of group_mask (bit id-1 = netlink group id), so it hears the
 * announcement (group 1), the goodbye (group 2) and the hello (group 3).
 * Every frame leaves from the socket bound to the sender's id, so that
 * receivers see that id as the verified sender; a broadcast only from the
 * handle it is sent on, once that is bound to the id (a main handle whose
 * bind failed sends none, though another socket holds the id). A received
 * message whose header names another sender than the netlink core reports,
 * or one too short for its envelope, is taken in as a frame that the
 * endpoint rejects (its length is reported as one past the capacity), so
 * that it counts as one message taken in. A recvmsg that reports an
 * overflow of the receive queue (ENOBUFS: the kernel dropped frames for the
 * socket) is read past, after telling the overflow hook, and recv takes
 * what is still queued (after 64 such reports in a row it gives up as if it
 * had taken in a message to reject).
 *
 * The main handle is bound with SO_PASSCRED: recv_sender reports the uid of
 * each message's credentials (uid 0 and the kernel as privileged; a message
 * without them as an unknown uid's, never 0). A unicast to a full receive
 * queue gives BUS_SEND_FULL with errno EAGAIN (or ENOBUFS).
 *
 * Locks: every lock object of the table is a plain (not recursive) mutex
 * of its own, from a pool of KQUIB_USER_MAX_LOCKS; the socket table has
 * its own mutex, never held while a lock object is. Plain mutexes suffice
 * because local delivery goes through a socket: no send re-enters the
 * endpoint in the sending thread, so the endpoint never takes a lock it
 * holds (state_lock is only taken inside log_lock).
 *
 * errno: a failed open, setup_size or bind leaves the socket call's errno
 * (EMFILE when the tables are full); a failed unicast send leaves
 * sendmsg's. Broadcasts (whose results the endpoint ignores) and close
 * leave errno as it was, so it survives the teardown of a failed
 * creation and reaches the caller.
 */
#ifndef KQUIB_USER_H
#define KQUIB_USER_H

#include "core/bus_endpoint.h"
#include "kquib/kquib_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sockets and lock objects of all endpoints of the process: three and two
 * per endpoint. */
#define KQUIB_USER_MAX_SOCKETS 192
#define KQUIB_USER_MAX_LOCKS   128

extern const struct bus_transport_ops user_transport_ops;

/*
 * bus_sendto over this transport for an endpoint with id own_id whose main
 * handle is handle, without the endpoint's send buffer: the envelope, a
 * header and a trailer made on the stack and the caller's payload where it
 * lies go out in one sendmsg (frame_build_parts), so the payload is never
 * copied in user space. The same frame, results and errno as bus_sendto:
 * 0; BUS_ERR_LENGTH for len above BUS_MAX_PAYLOAD; BUS_ERR_FAILED when the
 * send failed. Takes none of the endpoint's locks.
 */
int32_t kquib_user_sendto(int32_t handle, uint32_t own_id, uint32_t msg_id,
			  const void *payload, uint32_t len, uint32_t dst_id);

/* Called with every frame the transport takes in on a handle (before the
 * endpoint verifies it): at most the receive capacity of bytes; none
 * switches it off. For tools that show all traffic. */
typedef void (*kquib_user_tap)(int32_t handle, const void *frame, uint32_t len,
			       uint32_t sender);
void kquib_user_set_tap(kquib_user_tap tap);

/* Called by recv with the handle whose receive queue overflowed (frames
 * for it were dropped), before it reads on; none switches it off. */
typedef void (*kquib_user_overrun)(int32_t handle);
void kquib_user_set_overrun(kquib_user_overrun hook);

#ifdef __cplusplus
}
#endif

#endif
