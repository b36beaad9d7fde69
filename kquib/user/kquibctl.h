/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The two halves of kquibctl: kquibctl.c reads the command line (the
 * table of commands, the options, every argument checked) into a
 * kquibctl_args; kquibctl_run.c does what the command says once the tool
 * is an endpoint.
 */
#ifndef KQUIBCTL_H
#define KQUIBCTL_H

#include <kquib/kquib_endpoint.h>

#include <stdint.h>

/* What a command line says, checked in full before the bus is touched. */
struct kquibctl_args {
	uint32_t count, seconds;	/* -n, -t (0: no limit) */
	uint32_t self;			/* the endpoint to be */
	uint32_t dst, id;		/* sendto's destination; the id to send */
	char **ids;			/* listen's and announce's ids (checked) */
	int id_count;
	uint32_t len;			/* of the payload to send */
	unsigned char payload[BUS_MAX_PAYLOAD];
};

/*
 * The commands, run as endpoint ep (a->self): an exit status, 0 or 1 with
 * the failure said on stderr. listen (and announce) and log say on stderr
 * when they are ready and take in frames until -n, -t or a signal stops
 * them; send listens for the peers' answers first.
 */
int kquibctl_listen(kquib_endpoint *ep, const struct kquibctl_args *a);
int kquibctl_log(kquib_endpoint *ep, const struct kquibctl_args *a);
int kquibctl_send(kquib_endpoint *ep, const struct kquibctl_args *a);
int kquibctl_sendto(kquib_endpoint *ep, const struct kquibctl_args *a);

/* Endpoint id, or NULL with the reason said on stderr. */
kquib_endpoint *kquibctl_endpoint(uint32_t id);

/* From here on SIGINT and SIGTERM stop the commands cleanly. */
void kquibctl_catch_signals(void);

/* The exit status for ret: 1, said on stderr, when the output could not
 * be written. */
int kquibctl_finish(int ret);

#endif /* KQUIBCTL_H */
