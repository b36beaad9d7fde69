/*
 * kquibctl: a user-space endpoint of the kquib bus for device engineers.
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
 *       log record as one line
 *
 * -n stops after that many printed messages, -t after that many seconds
 * (listen and log run until interrupted otherwise). listen and log say
 * on stderr when they are ready: by then the kernel knows their ids.
 * Exit status 0 on success, 1 on a failure, 2 on a usage error.
 */
#define _GNU_SOURCE
#include "user/kquib_user.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define LOG_MSG_ID       34u
#define LOG_ENDPOINT     5000u
#define LOG_RECORD_SIZE  204u

static volatile sig_atomic_t stop;
static long printed;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

static int usage(void)
{
	fputs("usage: kquibctl [-n count] [-t seconds] listen <endpoint> [id...]\n"
	      "       kquibctl [-n count] [-t seconds] announce <endpoint> <id>...\n"
	      "       kquibctl [-t seconds] send <endpoint> <id> [text | -x hex]\n"
	      "       kquibctl sendto <endpoint> <dst> <id> [text | -x hex]\n"
	      "       kquibctl [-n count] [-t seconds] log\n", stderr);
	return 2;
}

static int parse_u32(const char *s, uint32_t *out)
{
	char *end;
	unsigned long v;

	errno = 0;
	v = strtoul(s, &end, 0);
	if (errno || end == s || *end || v > 0xFFFFFFFFul || s[0] == '-')
		return -1;
	*out = (uint32_t)v;
	return 0;
}

static uint32_t get_u32(const unsigned char *p)
{
	uint32_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static const char *control_name(uint32_t id)
{
	switch (id) {
	case 1: return "announce";
	case 2: return "goodbye";
	case 3: return "hello";
	default: return NULL;
	}
}

/* Prints every frame the transport takes in. */
static void print_frame(const void *frame, uint32_t len, uint32_t sender)
{
	const unsigned char *f = frame;
	uint32_t id, n, i;
	const char *name;

	if (len < BUS_FRAME_OVERHEAD) {
		printf("from %u: short frame of %u bytes\n", sender, len);
		return;
	}
	id = (uint32_t)f[BUS_OFF_MSG_ID] | (uint32_t)f[BUS_OFF_MSG_ID + 1] << 8;
	n = (uint32_t)f[BUS_OFF_PAYLOAD_LEN] | (uint32_t)f[BUS_OFF_PAYLOAD_LEN + 1] << 8;
	if (n + BUS_FRAME_OVERHEAD > len)
		n = len - BUS_FRAME_OVERHEAD;
	name = control_name(id);
	printf("from %u to %u: msg %u", sender, get_u32(f + BUS_OFF_DST_ID), id);
	if (name)
		printf(" (%s)", name);
	if (id == 1) {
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
	fflush(stdout);
	printed++;
}

static int32_t on_any(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	(void)ep;
	(void)payload;
	(void)len;
	(void)sender;
	return 0;
}

/* Keeps a record on one readable line: control bytes become '?'. */
static void make_printable(char *s)
{
	for (; *s; s++)
		if ((unsigned char)*s < 0x20 || *s == 0x7f)
			*s = '?';
}

/* One log record as a line: time (UTC), level, code, tag, text. */
static int32_t on_log(struct bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
	const unsigned char *r = payload;
	char tag[33], text[161], when[32];
	time_t t;
	struct tm tm;

	(void)ep;
	if (len < LOG_RECORD_SIZE) {
		printf("log from %u: short record of %u bytes\n", sender, len);
		fflush(stdout);
		printed++;
		return 0;
	}
	memcpy(tag, r + 12, 32);
	tag[32] = '\0';
	memcpy(text, r + 44, 160);
	text[160] = '\0';
	make_printable(tag);
	make_printable(text);
	t = (time_t)get_u32(r + 8);
	if (!gmtime_r(&t, &tm) || strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm) == 0)
		snprintf(when, sizeof(when), "%u", get_u32(r + 8));
	printf("%s level %u code %u [%s] %s\n", when, get_u32(r), get_u32(r + 4), tag, text);
	fflush(stdout);
	printed++;
	return 0;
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

/* The payload argument(s): text as given, or -x and hex digits. */
static int parse_payload(int argc, char **argv, unsigned char *out, uint32_t *len)
{
	size_t i, n;

	*len = 0;
	if (argc == 0)
		return 0;
	if (strcmp(argv[0], "-x") == 0) {
		if (argc != 2)
			return -1;
		n = strlen(argv[1]);
		if (n % 2 || n / 2 > BUS_MAX_PAYLOAD)
			return -1;
		for (i = 0; i < n; i += 2) {
			int hi = hex_value(argv[1][i]), lo = hex_value(argv[1][i + 1]);

			if (hi < 0 || lo < 0)
				return -1;
			out[i / 2] = (unsigned char)(hi << 4 | lo);
		}
		*len = (uint32_t)(n / 2);
		return 0;
	}
	if (argc != 1)
		return -1;
	n = strlen(argv[0]);
	if (n > BUS_MAX_PAYLOAD)
		return -1;
	memcpy(out, argv[0], n);
	*len = (uint32_t)n;
	return 0;
}

static long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Dispatches until stopped, the count is reached or the time is up. */
static void run(struct bus_endpoint *ep, long count, long seconds)
{
	long deadline = seconds > 0 ? now_ms() + seconds * 1000 : 0;

	while (!stop && (count <= 0 || printed < count)) {
		int wait = 200;

		if (deadline) {
			long left = deadline - now_ms();

			if (left <= 0)
				break;
			if (left < wait)
				wait = (int)left;
		}
		(void)kquib_user_poll(ep, wait);
	}
}

static struct bus_endpoint *make_endpoint(uint32_t id)
{
	struct bus_endpoint *ep = bus_endpoint_create(id);

	if (!ep)
		fprintf(stderr, "kquibctl: cannot be endpoint %u (is kquib loaded, is the id free?)\n", id);
	return ep;
}

int main(int argc, char **argv)
{
	static unsigned char payload[BUS_MAX_PAYLOAD];
	long count = 0, seconds = 0;
	struct bus_endpoint *ep;
	uint32_t self, dst, id, len;
	int i, ret = 0, r;
	const char *cmd;

	while (argc > 2 && argv[1][0] == '-' && (argv[1][1] == 'n' || argv[1][1] == 't') && !argv[1][2]) {
		char *end;
		long v = strtol(argv[2], &end, 10);

		if (*end || v < 0)
			return usage();
		if (argv[1][1] == 'n')
			count = v;
		else
			seconds = v;
		argv += 2;
		argc -= 2;
	}
	if (argc < 2)
		return usage();
	cmd = argv[1];
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);
	kquib_user_init();

	if (strcmp(cmd, "listen") == 0 || strcmp(cmd, "announce") == 0) {
		if (argc < (cmd[0] == 'a' ? 4 : 3) || parse_u32(argv[2], &self))
			return usage();
		kquib_user_set_tap(print_frame);
		ep = make_endpoint(self);
		if (!ep)
			return 1;
		for (i = 3; i < argc; i++) {
			if (parse_u32(argv[i], &id) || bus_attach(ep, id, on_any) != 0) {
				fprintf(stderr, "kquibctl: cannot attach id %s\n", argv[i]);
				ret = 1;
			}
		}
		fprintf(stderr, "kquibctl: listening as endpoint %u\n", self);
		run(ep, count, seconds);
	} else if (strcmp(cmd, "log") == 0) {
		if (argc != 2)
			return usage();
		ep = make_endpoint(LOG_ENDPOINT);
		if (!ep)
			return 1;
		if (bus_attach(ep, LOG_MSG_ID, on_log) != 0) {
			fprintf(stderr, "kquibctl: cannot attach the log id\n");
			ret = 1;
		} else {
			fprintf(stderr, "kquibctl: collecting log records as endpoint %u\n", LOG_ENDPOINT);
			run(ep, count, seconds);
		}
	} else if (strcmp(cmd, "send") == 0) {
		if (argc < 4 || parse_u32(argv[2], &self) || parse_u32(argv[3], &id) ||
		    parse_payload(argc - 4, argv + 4, payload, &len))
			return usage();
		ep = make_endpoint(self);
		if (!ep)
			return 1;
		run(ep, 0, seconds > 0 ? seconds : 1);	/* hello answers fill the peer table */
		r = bus_send(ep, id, payload, len);
		if (r != 0) {
			fprintf(stderr, "kquibctl: send failed (%d)\n", (int)r);
			ret = 1;
		}
	} else if (strcmp(cmd, "sendto") == 0) {
		if (argc < 5 || parse_u32(argv[2], &self) || parse_u32(argv[3], &dst) ||
		    parse_u32(argv[4], &id) || parse_payload(argc - 5, argv + 5, payload, &len))
			return usage();
		ep = make_endpoint(self);
		if (!ep)
			return 1;
		r = bus_sendto(ep, bus_get_main_handle(ep), id, payload, len, dst);
		if (r != 0) {
			fprintf(stderr, "kquibctl: send failed (%d)\n", (int)r);
			ret = 1;
		}
	} else {
		return usage();
	}
	bus_endpoint_destroy(ep);
	return ret;
}
