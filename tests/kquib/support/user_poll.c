// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/* Selecting and polling libkquib's netlink transport (see user_poll.h). */
#include "kquib/support/user_poll.h"

#include <errno.h>
#include <poll.h>

#include "user/kquib_user.h"

void kquib_user_init(void)
{
	bus_set_transport(&user_transport_ops);
}

int32_t kquib_user_poll(struct bus_endpoint *ep, int timeout_ms)
{
	struct pollfd pfd;
	int32_t fd = bus_get_main_handle(ep);
	int r;

	if (fd <= 0)
		return BUS_ERR_INVALID;
	pfd.fd = fd;
	pfd.events = POLLIN;
	pfd.revents = 0;
	do {
		r = poll(&pfd, 1, timeout_ms);
	} while (r < 0 && errno == EINTR);
	if (r <= 0)
		return BUS_ERR_NOTHING;
	return bus_receive(ep);
}
