/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * For test programs that drive a bare bus endpoint over libkquib's
 * netlink transport (user/kquib_user.h) without the endpoint API: selects
 * the transport and waits for and dispatches one message. Not part of
 * libkquib.so; the programs link the kquib_user_poll archive.
 */
#ifndef KQUIB_TEST_USER_POLL_H
#define KQUIB_TEST_USER_POLL_H

#include <stdint.h>

#include "core/bus_endpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Selects user_transport_ops for the endpoints created afterwards. */
void kquib_user_init(void);

/*
 * Waits up to timeout_ms (negative: forever) for a message on the
 * endpoint's main handle and dispatches it with bus_receive. The result of
 * bus_receive, or BUS_ERR_NOTHING when nothing arrived in time.
 */
int32_t kquib_user_poll(struct bus_endpoint *ep, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
