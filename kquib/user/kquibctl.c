// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * kquibctl: a user-space endpoint of the kquib bus for device engineers,
 * built on libkquib (kquib/kquib_endpoint.h) alone; its number parser is in
 * kquibctl_number.c.
 *
 *   kquibctl [-n count] [-t seconds] listen <endpoint> [id...]
 *   kquibctl [-n count] [-t seconds] announce <endpoint> <id>...
 *       be endpoint <endpoint>, attach (and so announce) the ids, and print
 *       every frame that arrives, control messages included
 *   kquibctl [-t seconds] send <endpoint> <id> [text | -x hex]
 *       be <endpoint>, learn the peers from the answers to its hello for
 *       -t seconds (default 1), then send to every peer that announced <id>
 *   kquibctl sendto <endpoint> <dst> <id> [text | -x hex]
 *       send one frame to endpoint <dst> (0 is the kernel)
 *   kquibctl [-n count] [-t seconds] log
 *       be the log collector (endpoint 5000, announcing 34) and print each
 *       log record from the kernel as one line, every control character
 *       of its tag and text escaped (kquibctl_text.c)
 *   kquibctl -h | --help
 *   kquibctl --version
 *       print kquib's version (kquib/kquib_version.h)
 *
 * Numbers are decimal (no leading zero) or hexadecimal with 0x; endpoint
 * ids 1 to 4294967295 (a destination may be 0, the kernel), message ids 0
 * to 65535 (attached ones 33 to 65535), counts and seconds 0 to 4294967295
 * (0: no limit). Anything else is refused before the bus is touched.
 * -n stops after that many messages of the attached ids (log: records),
 * -t after that many seconds; control messages and frames of other ids are
 * printed but not counted, and nothing is printed after the last counted
 * one.
 * listen and log say on stderr when they are ready: by then the kernel
 * knows their ids. Exit status 0 on success, 1 on a failure (output that
 * cannot be written among them), 2 on a usage error.
 */
#define _POSIX_C_SOURCE 200809L
#include <kquib/kquib_endpoint.h>

#include "kquibctl_number.h"
#include "kquibctl_text.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXIT_USAGE 2

static const char usage_text[] =
	"usage: kquibctl [-n count] [-t seconds] listen <endpoint> [id...]\n"
	"       kquibctl [-n count] [-t seconds] announce <endpoint> <id>...\n"
	"       kquibctl [-t seconds] send <endpoint> <id> [text | -x hex]\n"
	"       kquibctl sendto <endpoint> <dst> <id> [text | -x hex]\n"
	"       kquibctl [-n count] [-t seconds] log\n"
	"       kquibctl -h | --help\n"
	"       kquibctl --version\n";

static const char help_text[] =
	"\n"
	"  listen    be <endpoint>, attach the ids and print every frame that arrives\n"
	"  announce  the same, with at least one id\n"
	"  send      be <endpoint>, learn the peers for -t seconds (default 1), then\n"
	"            send to every endpoint that handles <id>\n"
	"  sendto    send one frame to endpoint <dst> (0 is the kernel)\n"
	"  log       be the log collector (endpoint 5000) and print each record\n"
	"\n"
	"  -n count    stop after that many messages of the ids (log: records;\n"
	"              0: no limit); control messages do not count\n"
	"  -t seconds  stop after that many seconds (0: no limit)\n"
	"  -x hex      the payload as hex digits instead of text\n"
	"\n"
	"Numbers are decimal or 0x hex. Endpoint ids 1 to 4294967295, message ids\n"
	"0 to 65535 (33 to 65535 to attach). Exit status: 0 done, 1 failed,\n"
	"2 usage error.\n";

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

/* A usage error: the reason (none when it was printed already), then the
 * usage. */
static int usage_error(const char *reason)
{
	if (reason)
		fprintf(stderr, "kquibctl: %s\n", reason);
	fputs(usage_text, stderr);
	return EXIT_USAGE;
}

/* The same with an argument in the reason: fmt holds one %s. */
static int usage_error_with(const char *fmt, const char *arg)
{
	char reason[160];

	snprintf(reason, sizeof(reason), fmt, arg);
	return usage_error(reason);
}

/* errno's text, without the shared buffer of strerror. */
static const char *error_text(int err, char *buf, size_t size)
{
	if (strerror_r(err, buf, size) != 0)
		snprintf(buf, size, "error %d", err);
	return buf;
}

/* What one kind of number is and its range. */
struct number_kind {
	const char *what;
	uint32_t min, max;
	const char *range;	/* said when the value is out of range */
};

static const struct number_kind k_endpoint = {
	"endpoint id", 1, UINT32_MAX, "1 to 4294967295; 0 is the kernel" };
static const struct number_kind k_dst = {
	"destination id", 0, UINT32_MAX, "0 to 4294967295" };
static const struct number_kind k_msg_id = {
	"message id", 0, BUS_MAX_MSG_ID, "the wire carries 0 to 65535" };
static const struct number_kind k_attach_id = {
	"message id", BUS_MAX_CONTROL_ID + 1, BUS_MAX_MSG_ID,
	"attached ids are 33 to 65535; 0 to 32 are the bus's control ids" };
static const struct number_kind k_count = {
	"count", 0, UINT32_MAX, "0 to 4294967295" };
static const struct number_kind k_seconds = {
	"seconds", 0, UINT32_MAX, "0 to 4294967295" };

/* 0, or prints why not (a usage error). */
static int get_number(const struct number_kind *k, const char *arg, uint32_t *out)
{
	uint32_t v = 0;
	const char *why = kquibctl_parse_number(arg, UINT32_MAX, &v);

	/* Out of the kind's range, or of any number's: the range says why. */
	if (why == kquibctl_too_large || (!why && (v < k->min || v > k->max)))
		why = k->range;
	if (why) {
		fprintf(stderr, "kquibctl: bad %s \"%s\": %s\n", k->what, arg, why);
		return -1;
	}
	*out = v;
	return 0;
}

static const char *code_name(int32_t rc)
{
	switch (rc) {
	case BUS_ERR_FAILED: return "BUS_ERR_FAILED";
	case BUS_ERR_INVALID: return "BUS_ERR_INVALID";
	case BUS_ERR_EXISTS: return "BUS_ERR_EXISTS";
	case BUS_ERR_NOMEM: return "BUS_ERR_NOMEM";
	case BUS_ERR_NOTHING: return "BUS_ERR_NOTHING";
	case BUS_ERR_LENGTH: return "BUS_ERR_LENGTH";
	case BUS_ERR_FORMAT: return "BUS_ERR_FORMAT";
	case BUS_ERR_CRC: return "BUS_ERR_CRC";
	case BUS_ERR_RESERVED: return "BUS_ERR_RESERVED";
	default: return "unknown result";
	}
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
static int finish(int ret)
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

static int hex_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* The payload argument(s): text as given, or -x and hex digits. 0, or
 * prints why not. */
static int parse_payload(int argc, char **argv, unsigned char *out, uint32_t *len)
{
	size_t i, n;

	*len = 0;
	if (argc == 0)
		return 0;
	if (strcmp(argv[0], "-x") == 0) {
		if (argc != 2) {
			fputs(argc < 2 ? "kquibctl: -x needs hex digits\n"
				       : "kquibctl: too many arguments after the hex payload\n",
			      stderr);
			return -1;
		}
		n = strlen(argv[1]);
		if (n % 2) {
			fputs("kquibctl: the hex payload has an odd number of digits\n", stderr);
			return -1;
		}
		if (n / 2 > BUS_MAX_PAYLOAD) {
			fprintf(stderr, "kquibctl: the payload is %zu bytes, above %u\n", n / 2,
				BUS_MAX_PAYLOAD);
			return -1;
		}
		for (i = 0; i < n; i += 2) {
			int hi = hex_value(argv[1][i]), lo = hex_value(argv[1][i + 1]);

			if (hi < 0 || lo < 0) {
				fprintf(stderr, "kquibctl: not a hex digit in \"%s\"\n", argv[1]);
				return -1;
			}
			out[i / 2] = (unsigned char)(hi << 4 | lo);
		}
		*len = (uint32_t)(n / 2);
		return 0;
	}
	if (argc != 1) {
		fputs("kquibctl: the text payload must be one argument (quote it)\n", stderr);
		return -1;
	}
	n = strlen(argv[0]);
	if (n > BUS_MAX_PAYLOAD) {
		fprintf(stderr, "kquibctl: the payload is %zu bytes, above %u\n", n, BUS_MAX_PAYLOAD);
		return -1;
	}
	memcpy(out, argv[0], n);
	*len = (uint32_t)n;
	return 0;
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

static kquib_endpoint *make_endpoint(uint32_t id)
{
	kquib_endpoint *ep = kquib_create(id);
	char text[128];

	if (!ep)
		fprintf(stderr, "kquibctl: cannot be endpoint %u: %s\n", id,
			error_text(errno, text, sizeof(text)));
	return ep;
}

/* Which options a command takes. */
#define OPT_N 1
#define OPT_T 2

static int command_options(const char *cmd)
{
	if (strcmp(cmd, "listen") == 0 || strcmp(cmd, "announce") == 0 || strcmp(cmd, "log") == 0)
		return OPT_N | OPT_T;
	if (strcmp(cmd, "send") == 0)
		return OPT_T;
	if (strcmp(cmd, "sendto") == 0)
		return 0;
	return -1;
}

int main(int argc, char **argv)
{
	static unsigned char payload[BUS_MAX_PAYLOAD];
	uint32_t count = 0, seconds = 0, self = 0, dst = 0, id = 0, len = 0;
	const char *cmd;
	kquib_endpoint *ep;
	struct sigaction sa;
	int i, opts, given = 0, ret = 0;
	int32_t rc;

	for (i = 1; i < argc && argv[i][0] == '-'; i += 2) {
		const char *opt = argv[i];

		if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0) {
			fputs(usage_text, stdout);
			fputs(help_text, stdout);
			return finish(0);
		}
		if (strcmp(opt, "--version") == 0) {
			printf("kquibctl %s\n", KQUIB_VERSION_STRING);
			return finish(0);
		}
		if (strcmp(opt, "-n") != 0 && strcmp(opt, "-t") != 0)
			return usage_error_with("unknown option %s", opt);
		if (i + 1 >= argc)
			return usage_error_with(opt[1] == 'n' ? "%s needs a count" : "%s needs seconds", opt);
		if (opt[1] == 'n') {
			if (get_number(&k_count, argv[i + 1], &count))
				return usage_error(NULL);
			given |= OPT_N;
		} else {
			if (get_number(&k_seconds, argv[i + 1], &seconds))
				return usage_error(NULL);
			given |= OPT_T;
		}
	}
	if (i >= argc)
		return usage_error("no command given");
	cmd = argv[i];
	argv += i;
	argc -= i;
	opts = command_options(cmd);
	if (opts < 0)
		return usage_error_with("unknown command \"%s\"", cmd);
	if ((given & OPT_N) && !(opts & OPT_N))
		return usage_error_with("-n does not apply to %s", cmd);
	if ((given & OPT_T) && !(opts & OPT_T))
		return usage_error_with("-t does not apply to %s", cmd);

	/* Every argument is checked before the bus is touched. */
	if (strcmp(cmd, "listen") == 0 || strcmp(cmd, "announce") == 0) {
		if (argc < 2)
			return usage_error_with("%s needs an endpoint id", cmd);
		if (cmd[0] == 'a' && argc < 3)
			return usage_error("announce needs at least one message id");
		if (get_number(&k_endpoint, argv[1], &self))
			return usage_error(NULL);
		for (i = 2; i < argc; i++)
			if (get_number(&k_attach_id, argv[i], &id))
				return usage_error(NULL);
		/* Only messages of the attached ids count: without ids, -n
		 * would never be reached. */
		if (count && argc < 3)
			return usage_error("-n counts messages of the ids given, and listen has none");
	} else if (strcmp(cmd, "log") == 0) {
		if (argc != 1)
			return usage_error("log takes no arguments");
	} else if (strcmp(cmd, "send") == 0) {
		if (argc < 3)
			return usage_error("send needs an endpoint id and a message id");
		if (get_number(&k_endpoint, argv[1], &self) || get_number(&k_msg_id, argv[2], &id) ||
		    parse_payload(argc - 3, argv + 3, payload, &len))
			return usage_error(NULL);
	} else {
		if (argc < 4)
			return usage_error("sendto needs an endpoint id, a destination and a message id");
		if (get_number(&k_endpoint, argv[1], &self) || get_number(&k_dst, argv[2], &dst) ||
		    get_number(&k_msg_id, argv[3], &id) ||
		    parse_payload(argc - 4, argv + 4, payload, &len))
			return usage_error(NULL);
	}

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);

	if (strcmp(cmd, "listen") == 0 || strcmp(cmd, "announce") == 0) {
		ep = make_endpoint(self);
		if (!ep)
			return 1;
		kquib_set_monitor(ep, print_frame, NULL);
		for (i = 2; i < argc && ret == 0; i++) {
			(void)get_number(&k_attach_id, argv[i], &id);
			rc = kquib_attach(ep, id, on_any, NULL);
			if (rc != BUS_OK && rc != BUS_ERR_EXISTS) {
				fprintf(stderr, "kquibctl: cannot attach id %u: %s (%d)\n", id,
					code_name(rc), (int)rc);
				ret = 1;
			}
		}
		if (ret == 0) {
			fprintf(stderr, "kquibctl: listening as endpoint %u\n", self);
			run(ep, count, seconds);
		}
	} else if (strcmp(cmd, "log") == 0) {
		ep = make_endpoint(BUS_LOG_ENDPOINT);
		if (!ep)
			return 1;
		rc = kquib_attach(ep, BUS_MSG_LOG, on_log, NULL);
		if (rc != BUS_OK) {
			fprintf(stderr, "kquibctl: cannot attach the log id: %s (%d)\n",
				code_name(rc), (int)rc);
			ret = 1;
		} else {
			fprintf(stderr, "kquibctl: collecting log records as endpoint %u\n",
				BUS_LOG_ENDPOINT);
			run(ep, count, seconds);
		}
	} else if (strcmp(cmd, "send") == 0) {
		ep = make_endpoint(self);
		if (!ep)
			return 1;
		run(ep, 0, seconds ? seconds : 1);	/* hello answers fill the peer table */
		errno = 0;
		rc = kquib_send(ep, id, payload, len);
		if (rc != BUS_OK) {
			send_failed("send", rc, errno);
			ret = 1;
		}
	} else {
		ep = make_endpoint(self);
		if (!ep)
			return 1;
		errno = 0;
		rc = kquib_sendto(ep, id, payload, len, dst);
		if (rc != BUS_OK) {
			char what[40];

			snprintf(what, sizeof(what), "sendto %u", dst);
			send_failed(what, rc, errno);
			ret = 1;
		}
	}
	kquib_destroy(ep);
	return finish(ret);
}
