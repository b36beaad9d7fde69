/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * libkquib: a user-space endpoint of the kquib message bus.
 *
 * An endpoint is one participant of the bus, known by its id (a netlink
 * port of protocol 30; the kernel module is endpoint 0). It attaches
 * handlers for message ids, announces them to the other endpoints, learns
 * from their announcements which ids they handle, sends messages to every
 * endpoint that handles them or to one endpoint, and dispatches the
 * messages it receives to its handlers.
 *
 * The library does no waiting of its own: wait on kquib_fd() (register it
 * with libsysutil's inet_add_socket, or poll it) and call kquib_dispatch()
 * when it is readable. Handlers run inside kquib_dispatch(), in the thread
 * that called it.
 *
 *     kquib_endpoint *ep = kquib_create(4200);
 *     if (!ep) { perror("kquib_create"); ... }
 *     kquib_attach(ep, 300, on_request, &state);
 *     ... poll(kquib_fd(ep)) / inet_add_socket(kquib_fd(ep), ...) ...
 *     kquib_dispatch(ep);
 *     kquib_destroy(ep);
 *
 * Threads: Every call may be made from any thread, also from inside a
 * handler, except that one kquib_dispatch() of an endpoint runs at a time
 * (a second thread waits for the first), and kquib_destroy() must not run
 * while another thread uses the endpoint. A handler may attach, detach and
 * send. The library creates no thread.
 *
 * Results: the bus codes of kquib_wire.h. BUS_OK (0) on success;
 * BUS_ERR_FAILED (-1) a transport send failed (errno tells why);
 * BUS_ERR_INVALID (-2) a missing endpoint or handler, a message id above
 * BUS_MAX_MSG_ID, or a call the rules below forbid; BUS_ERR_EXISTS (-3);
 * BUS_ERR_NOMEM (-4); BUS_ERR_LENGTH (-7) a payload above BUS_MAX_PAYLOAD;
 * BUS_ERR_RESERVED (-12) a control id (0 to 32) given to attach or detach.
 *
 * Message ids are 16 bits on the wire: ids above BUS_MAX_MSG_ID are
 * refused (BUS_ERR_INVALID) rather than sent as another id.
 */
#ifndef KQUIB_ENDPOINT_H
#define KQUIB_ENDPOINT_H

#include <stdint.h>

#include "kquib_version.h"
#include "kquib_wire.h"

#if defined(__GNUC__) || defined(__clang__)
#define KQUIB_API __attribute__((visibility("default")))
#else
#define KQUIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Endpoints per process (each holds three sockets and two locks). */
#define KQUIB_MAX_ENDPOINTS   64
/* Frames that one kquib_dispatch() takes in at most. */
#define KQUIB_DISPATCH_BATCH  64
/*
 * Peers one endpoint keeps in its peer table (see kquib_dispatch()): well
 * above the few dozen bus processes of a device, and a bound on what other
 * processes' announcements cost this one (an entry holds up to 8 KiB of
 * ids). The peers of one user other than root hold at most
 * KQUIB_ENDPOINT_USER_PEERS of the entries and KQUIB_ENDPOINT_USER_IDS
 * announced ids between them, so that one user cannot fill the table, and
 * a send costs at most that many ids' worth of looking per such user.
 */
#define KQUIB_ENDPOINT_MAX_PEERS 256
#define KQUIB_ENDPOINT_USER_PEERS 64
#define KQUIB_ENDPOINT_USER_IDS   4096

typedef struct kquib_endpoint kquib_endpoint;

/*
 * A message handler. payload points into the endpoint's receive buffer and
 * is valid only during the call; len is the payload length (0 to
 * BUS_MAX_PAYLOAD); sender is the id of the endpoint that sent it, as the
 * netlink core verified it; user is the value given to kquib_attach().
 */
typedef void (*kquib_handler)(kquib_endpoint *ep, uint32_t msg_id,
                              const void *payload, uint32_t len,
                              uint32_t sender, void *user);

/*
 * Sees every frame kquib_dispatch() takes in, before it is checked: the
 * len bytes that arrived (at most BUS_MAX_FRAME; the frame may be short or
 * malformed), sender as verified. For tools that show the traffic,
 * control messages included. Runs in the dispatching thread.
 */
typedef void (*kquib_monitor)(kquib_endpoint *ep, const void *frame,
                              uint32_t len, uint32_t sender, void *user);

/*
 * Joins the bus as endpoint `id` (1 or more): opens its sockets, binds the
 * id and the control groups, and broadcasts its announcement and a hello,
 * whose answers (dispatched later) tell it the ids the others handle.
 * NULL on failure with errno set: EINVAL for id 0 (the kernel's),
 * EPROTONOSUPPORT when no kquib module serves the bus, EADDRINUSE when
 * another socket holds the id, EMFILE beyond KQUIB_MAX_ENDPOINTS or out of
 * descriptors, ENOMEM, or what else the failing socket call reported.
 */
KQUIB_API kquib_endpoint *kquib_create(uint32_t id);

/*
 * Broadcasts the goodbye (the others forget the endpoint), closes its
 * sockets and frees it with every handler entry. Deregister kquib_fd()
 * from an event loop first. ep may be NULL (0). BUS_ERR_INVALID, and
 * nothing is done, when called from one of the endpoint's own handlers.
 */
KQUIB_API int32_t kquib_destroy(kquib_endpoint *ep);

/*
 * Calls `handler` with `user` for every message `msg_id` this endpoint
 * receives, newest handler first. The first handler of an id makes the
 * endpoint announce its ids again, so the others start forwarding it.
 * 0; BUS_ERR_INVALID; BUS_ERR_EXISTS when this id, handler and user are
 * attached already (another user value is another entry); BUS_ERR_NOMEM;
 * BUS_ERR_RESERVED for ids 0 to 32.
 */
KQUIB_API int32_t kquib_attach(kquib_endpoint *ep, uint32_t msg_id,
                               kquib_handler handler, void *user);

/*
 * Removes the entry of this id, handler and user; the last one of an id
 * makes the endpoint announce its ids again. When the handler is running in
 * another thread, waits until it has returned, so that `user` may be freed
 * afterwards. A handler may detach itself (or any other entry): it is not
 * called again, and its entry goes when it returns. 0 (also when there was
 * no such entry); BUS_ERR_INVALID; BUS_ERR_RESERVED for ids 0 to 32.
 */
KQUIB_API int32_t kquib_detach(kquib_endpoint *ep, uint32_t msg_id,
                               kquib_handler handler, void *user);

/*
 * Sends a message to every endpoint that handles it: one frame to this
 * endpoint's own handlers, if it has any for the id (they run in a later
 * kquib_dispatch()), then, for ids up to BUS_MAX_ORDINARY_ID, one to every
 * peer whose last announcement listed the id. Peers are known only from
 * announcements already dispatched; a peer whose socket is gone is
 * forgotten, as its goodbye would, and the next one gets its frame. A
 * peer whose receive queue is full (it reads slowly, or not at all) is
 * skipped, and counted in kquib_skipped(); the next one gets its frame.
 * payload may be NULL (len is then taken as 0). 0 (also when nobody
 * handles the id); BUS_ERR_INVALID; BUS_ERR_LENGTH; BUS_ERR_FAILED when the
 * frame to itself or to a peer could not be sent (errno tells why, for
 * the first such frame: EAGAIN for a skipped peer); after any failure but
 * a full queue later peers get nothing.
 */
KQUIB_API int32_t kquib_send(kquib_endpoint *ep, uint32_t msg_id,
                             const void *payload, uint32_t len);

/*
 * Sends one frame to endpoint `dst` (0 is the kernel), whether or not it
 * handles the id. 0; BUS_ERR_INVALID; BUS_ERR_LENGTH; BUS_ERR_FAILED with
 * errno ECONNREFUSED when no endpoint has that id, EAGAIN when its queue
 * is full, or what else the send reported.
 */
KQUIB_API int32_t kquib_sendto(kquib_endpoint *ep, uint32_t msg_id,
                               const void *payload, uint32_t len,
                               uint32_t dst);

/* The descriptor that becomes readable when messages are waiting (never
 * 0); BUS_ERR_INVALID without an endpoint. The library owns it. */
KQUIB_API int kquib_fd(const kquib_endpoint *ep);

/* The endpoint's id; 0 without an endpoint. */
KQUIB_API uint32_t kquib_id(const kquib_endpoint *ep);

/*
 * Takes in what is waiting, without blocking, up to KQUIB_DISPATCH_BATCH
 * messages, and calls the handlers of each good frame; control messages
 * update the peer table. Bad frames (wrong length, format or CRC) and
 * messages that speak for another endpoint than their sender are dropped.
 * The number of messages taken in, dropped ones included (0 only when
 * nothing was waiting); more may be left when it is KQUIB_DISPATCH_BATCH.
 * BUS_ERR_INVALID without an endpoint, or when called from one of this
 * endpoint's own handlers.
 *
 * The peer table holds one entry per other endpoint, with the ids of its
 * last announcement, and at most KQUIB_ENDPOINT_MAX_PEERS entries, of
 * which the endpoints of one user hold at most KQUIB_ENDPOINT_USER_PEERS
 * with KQUIB_ENDPOINT_USER_IDS ids between them (counted by the uid of the
 * credentials that come with each announcement; endpoints of uid 0 and the
 * kernel are held only to the whole table). An announcement from an
 * endpoint the table does not know is dropped while the table is full,
 * and so is one that would take its user beyond a share (that endpoint
 * gets nothing, or nothing for its new ids, from kquib_send() here until
 * there is room and it announces again); known endpoints may always
 * announce again within their share. An entry goes with its endpoint's
 * goodbye, or when a kquib_send() finds that endpoint's socket gone: a
 * process that died without a goodbye keeps its entry, and its place,
 * until then, since user space hears of no released socket.
 */
KQUIB_API int32_t kquib_dispatch(kquib_endpoint *ep);

/*
 * How many overflows of the endpoint's receive queue kquib_dispatch() has
 * met since the endpoint was created. In an overflow the kernel drops the
 * frame that does not fit and, until the queue has been read empty, every
 * further frame from the kernel and every broadcast (announcements and
 * goodbyes among them, so the peer table may lack an endpoint's latest ids
 * or keep one that left); no kquib_dispatch() sees them. A unicast from
 * another process that does not fit fails at its sender's kquib_send()
 * or kquib_sendto() instead (BUS_ERR_FAILED, errno EAGAIN; kquib_send()
 * skips this endpoint then and goes on). The kernel reports an overflow
 * once, however many frames it dropped: the count grows by one per
 * overflow, not per frame lost. kquib_dispatch() reads on past it, and its
 * result counts only the messages taken in, not the overflows. Drain the
 * descriptor promptly, and watch this count where a lost message matters.
 * 0 without an endpoint.
 */
KQUIB_API uint32_t kquib_overruns(const kquib_endpoint *ep);

/*
 * How many frames kquib_send() has not delivered to a peer since the
 * endpoint was created because that peer's receive queue was full (it
 * skipped the peer and went on). 0 without an endpoint.
 */
KQUIB_API uint32_t kquib_skipped(const kquib_endpoint *ep);

/* Calls `monitor` with every frame kquib_dispatch() takes in from now on;
 * NULL switches it off. 0; BUS_ERR_INVALID without an endpoint. */
KQUIB_API int32_t kquib_set_monitor(kquib_endpoint *ep, kquib_monitor monitor,
                                    void *user);

#ifdef __cplusplus
}
#endif

#endif /* KQUIB_ENDPOINT_H */
