/*
 * User-space transport of the kquib bus: bus_transport_ops over AF_NETLINK
 * sockets of protocol 30, so that the bus core runs as a user-space
 * endpoint talking to the kernel module and to other user-space endpoints.
 *
 * The main handle is bound to the endpoint id as its netlink port and joins
 * the groups of group_mask (bit id-1 = netlink group id), so it hears the
 * announcement (group 1), the goodbye (group 2) and the hello (group 3).
 * Every frame leaves from the socket bound to the sender's id, so that
 * receivers see that id as the verified sender; a received message whose
 * header names another sender than the netlink core reports is dropped.
 * The table's locks are one process-wide recursive mutex.
 */
#ifndef KQUIB_USER_H
#define KQUIB_USER_H

#include "core/bus_endpoint.h"
#include "kquib/kquib_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const struct bus_transport_ops user_transport_ops;

/* Selects user_transport_ops for the endpoints created afterwards. */
void kquib_user_init(void);

/*
 * Waits up to timeout_ms (negative: forever) for a message on the
 * endpoint's main handle and dispatches it with bus_receive. The result of
 * bus_receive, or BUS_ERR_NOTHING when nothing arrived in time.
 */
int32_t kquib_user_poll(struct bus_endpoint *ep, int timeout_ms);

/* Called with every frame the transport takes in (before the endpoint
 * verifies it); none switches it off. For tools that show all traffic. */
typedef void (*kquib_user_tap)(const void *frame, uint32_t len, uint32_t sender);
void kquib_user_set_tap(kquib_user_tap tap);

#ifdef __cplusplus
}
#endif

#endif
