// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * What kquibctl's commands do once the tool is an endpoint (kquibctl.h):
 * the dispatch loop and what stops it, every frame and log record printed
 * as one line, the sends and how their failures are said, and output that
 * cannot be written. The command line is read in kquibctl.c.
 */
#define _POSIX_C_SOURCE 200809L
#include "kquibctl.h"

#include "kquibctl_number.h"
#include "kquibctl_text.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop;
/* errno of the first write to stdout that failed (0: none). */
static int output_error;
/* Messages of the attached ids (log: records) taken in, and the count at
 * which the program stops (0: none). */
static uint32_t counted;
static uint32_t limit;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

/* errno's text, without the shared buffer of strerror. */
static const char *error_text(int err, char *buf, size_t size)
{
	if (strerror_r(err, buf, size) != 0)
		snprintf(buf, size, "error %d", err);
	return buf;
}

#define CODE(c) { c, #c }

static const struct {
	int32_t code;
	const char *name;
} code_names[] = {
	CODE(BUS_ERR_FAILED), CODE(BUS_ERR_INVALID), CODE(BUS_ERR_EXISTS),
	CODE(BUS_ERR_NOMEM), CODE(BUS_ERR_NOTHING), CODE(BUS_ERR_LENGTH),
	CODE(BUS_ERR_FORMAT), CODE(BUS_ERR_CRC), CODE(BUS_ERR_RESERVED),
};

static const char *code_name(int32_t rc)
{
	size_t i;

	for (i = 0; i < sizeof(code_names) / sizeof(code_names[0]); i++)
		if (code_names[i].code == rc)
			return code_names[i].name;
	return "unknown result";
}

/* A failed send: the transport's errno for BUS_ERR_FAILED, else the code. */
static void send_failed(const char *what, int32_t rc, int err)
{
	char text[128];

	if (rc == BUS_ERR_FAILED && err)
		fprintf(stderr, "kquibctl: %s failed: %s\n", what, error_text(err, text, sizeof(text)));
	else
		fprintf(stderr, "kquibctl: %s failed: %s (%d)\n", what, code_name(rc), (int)rc);
}

static uint32_t get_u32(const unsigned char *p)
{
	uint32_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static uint32_t get_u16(const unsigned char *p)
{
	uint16_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static const char *control_name(uint32_t id)
{
	switch (id) {
	case BUS_MSG_ANNOUNCE: return "announce";
	case BUS_MSG_GOODBYE: return "goodbye";
	case BUS_MSG_HELLO: return "hello";
	default: return NULL;
	}
}

/* After a line of output: once stdout cannot be written, nothing more is
 * printed and the program stops. */
static void flush_line(void)
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		if (!output_error)
			output_error = errno ? errno : EIO;
		stop = 1;
	}
}

/* The end of the program: output that could not be written is a failure,
 * said on stderr. */
int kquibctl_finish(int ret)
{
	char text[128];

	if (fflush(stdout) != 0 || ferror(stdout)) {
		if (!output_error)
			output_error = errno ? errno : EIO;
	}
	if (output_error) {
		fprintf(stderr, "kquibctl: cannot write the output: %s\n",
			error_text(output_error, text, sizeof(text)));
		return 1;
	}
	return ret;
}

/* Prints every frame the endpoint takes in, as it arrived. */
static void print_frame(kquib_endpoint *ep, const void *frame, uint32_t len,
			uint32_t sender, void *user)
{
	const unsigned char *f = frame;
	uint32_t id, n, i;
	const char *name;

	(void)ep;
	(void)user;
	if ((limit && counted >= limit) || output_error)
		return;	/* the rest of a batch after the last counted one */
	if (len < BUS_FRAME_OVERHEAD) {
		printf("from %u: short frame of %u bytes\n", sender, len);
		flush_line();
		return;
	}
	id = get_u16(f + BUS_OFF_MSG_ID);
	n = get_u16(f + BUS_OFF_PAYLOAD_LEN);
	if (n + BUS_FRAME_OVERHEAD > len)
		n = len - BUS_FRAME_OVERHEAD;
	name = control_name(id);
	printf("from %u to %u: msg %u", sender, get_u32(f + BUS_OFF_DST_ID), id);
	if (name)
		printf(" (%s)", name);
	if (id == BUS_MSG_ANNOUNCE) {
		printf(" ids");
		for (i = 0; i + 4 <= n; i += 4)
			printf(" %u", get_u32(f + BUS_OFF_PAYLOAD + i));
	} else {
		printf(" len %u:", n);
		for (i = 0; i < n && i < 64; i++)
			printf(" %02x", f[BUS_OFF_PAYLOAD + i]);
		if (n > 64)
			printf(" ...");
	}
	putchar('\n');
	flush_line();
}

/* The attached ids: the monitor has printed the frame already (it sees
 * every frame before it is checked); a good message of one of them counts
 * here. */
static void on_any(kquib_endpoint *ep, uint32_t msg_id, const void *payload,
		   uint32_t len, uint32_t sender, void *user)
{
	(void)ep;
	(void)msg_id;
	(void)payload;
	(void)len;
	(void)sender;
	(void)user;
	counted++;
}

/* One log record from the kernel as a line: time (UTC), level, code, tag,
 * text. Records from any other sender are not the kernel's and are passed
 * over: any process may send message 34 to endpoint 5000. */
static void on_log(kquib_endpoint *ep, uint32_t msg_id, const void *payload,
		   uint32_t len, uint32_t sender, void *user)
{
	const unsigned char *r = payload;
	char tag[KQUIBCTL_ESCAPED_SIZE(BUS_LOG_TAG_SIZE)];
	char text[KQUIBCTL_ESCAPED_SIZE(BUS_LOG_TEXT_SIZE)];
	char field[BUS_LOG_TEXT_SIZE], when[32];
	time_t t;
	struct tm tm;

	(void)ep;
	(void)msg_id;
	(void)user;
	if (sender != KQUIB_KERNEL_ENDPOINT)
		return;
	if ((limit && counted >= limit) || output_error)
		return;	/* the rest of a batch after the last one counted */
	counted++;
	if (len < BUS_LOG_RECORD_SIZE) {
		printf("log from %u: short record of %u bytes\n", sender, len);
		flush_line();
		return;
	}
	/* Field by field through memcpy: the record may start at any byte.
	 * Each field ends at its first zero byte, or at its end. */
	memcpy(field, r + offsetof(bus_log_record, tag), BUS_LOG_TAG_SIZE);
	kquibctl_escape(field, strnlen(field, BUS_LOG_TAG_SIZE), tag);
	memcpy(field, r + offsetof(bus_log_record, text), BUS_LOG_TEXT_SIZE);
	kquibctl_escape(field, strnlen(field, BUS_LOG_TEXT_SIZE), text);
	t = (time_t)get_u32(r + offsetof(bus_log_record, time));
	if (!gmtime_r(&t, &tm) || strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm) == 0)
		snprintf(when, sizeof(when), "%u", get_u32(r + offsetof(bus_log_record, time)));
	printf("%s level %u code %u [%s] %s\n", when, get_u32(r + offsetof(bus_log_record, level)),
	       get_u32(r + offsetof(bus_log_record, code)), tag, text);
	flush_line();
}
kquib_endpoint *kquibctl_endpoint(uint32_t id)
{
	kquib_endpoint *ep = kquib_create(id);
	char text[128];

	if (!ep)
		fprintf(stderr, "kquibctl: cannot be endpoint %u: %s\n", id,
			error_text(errno, text, sizeof(text)));
	return ep;
}
void kquibctl_catch_signals(void)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
}

static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Dispatches until stopped, the count is reached or the time is up. */
static void run(kquib_endpoint *ep, uint32_t count, uint32_t seconds)
{
	int64_t deadline = seconds ? now_ms() + (int64_t)seconds * 1000 : 0;
	struct pollfd pfd;

	limit = count;
	counted = 0;
	pfd.fd = kquib_fd(ep);
	pfd.events = POLLIN;
	while (!stop && (count == 0 || counted < count)) {
		int wait = 200;

		if (deadline) {
			int64_t left = deadline - now_ms();

			if (left <= 0)
				break;
			if (left < wait)
				wait = (int)left;
		}
		pfd.revents = 0;
		if (poll(&pfd, 1, wait) > 0)
			(void)kquib_dispatch(ep);
	}
}

int kquibctl_listen(kquib_endpoint *ep, const struct kquibctl_args *a)
{
	uint32_t id = 0;
	int32_t rc;
	int i;

	kquib_set_monitor(ep, print_frame, NULL);
	for (i = 0; i < a->id_count; i++) {
		(void)kquibctl_parse_number(a->ids[i], UINT32_MAX, &id);	/* checked */
		rc = kquib_attach(ep, id, on_any, NULL);
		if (rc != BUS_OK && rc != BUS_ERR_EXISTS) {
			fprintf(stderr, "kquibctl: cannot attach id %u: %s (%d)\n", id,
				code_name(rc), (int)rc);
			return 1;
		}
	}
	fprintf(stderr, "kquibctl: listening as endpoint %u\n", a->self);
	run(ep, a->count, a->seconds);
	return 0;
}

int kquibctl_log(kquib_endpoint *ep, const struct kquibctl_args *a)
{
	int32_t rc = kquib_attach(ep, BUS_MSG_LOG, on_log, NULL);

	if (rc != BUS_OK) {
		fprintf(stderr, "kquibctl: cannot attach the log id: %s (%d)\n", code_name(rc),
			(int)rc);
		return 1;
	}
	fprintf(stderr, "kquibctl: collecting log records as endpoint %u\n", BUS_LOG_ENDPOINT);
	run(ep, a->count, a->seconds);
	return 0;
}

int kquibctl_send(kquib_endpoint *ep, const struct kquibctl_args *a)
{
	int32_t rc;

	run(ep, 0, a->seconds ? a->seconds : 1);	/* hello answers fill the peer table */
	errno = 0;
	rc = kquib_send(ep, a->id, a->payload, a->len);
	if (rc != BUS_OK) {
		send_failed("send", rc, errno);
		return 1;
	}
	return 0;
}

int kquibctl_sendto(kquib_endpoint *ep, const struct kquibctl_args *a)
{
	int32_t rc;

	errno = 0;
	rc = kquib_sendto(ep, a->id, a->payload, a->len, a->dst);
	if (rc != BUS_OK) {
		char what[40];

		snprintf(what, sizeof(what), "sendto %u", a->dst);
		send_failed(what, rc, errno);
		return 1;
	}
	return 0;
}
