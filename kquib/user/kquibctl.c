// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * kquibctl: a user-space endpoint of the kquib bus for device engineers,
 * built on libkquib (kquib/kquib_endpoint.h) alone; its number parser is in
 * kquibctl_number.c. This file reads the command line: the commands are a
 * table (commands[]), each with its usage and help lines, the options it
 * takes, the check of its arguments and what it does once the tool is an
 * endpoint (kquibctl_run.c); the options before the command are read with
 * getopt.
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
#include "kquibctl.h"

#include "kquibctl_number.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define EXIT_USAGE 2

/* The options a command takes. */
#define OPT_N 1
#define OPT_T 2

static void print_usage(FILE *to);

/* A usage error: the reason (none when it was printed already), then the
 * usage. */
static int usage_error(const char *reason)
{
	if (reason)
		fprintf(stderr, "kquibctl: %s\n", reason);
	print_usage(stderr);
	return EXIT_USAGE;
}

/* The same with an argument in the reason: fmt holds one %s. */
static int usage_error_with(const char *fmt, const char *arg)
{
	char reason[160];

	snprintf(reason, sizeof(reason), fmt, arg);
	return usage_error(reason);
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
			int hi = kquibctl_digit(argv[1][i], 16), lo = kquibctl_digit(argv[1][i + 1], 16);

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

/*
 * A command: its line of the usage, its line of the help (a longer one
 * goes on at the help's indent), the options it takes, the check of its
 * arguments into a (argv[0] is the command; 0, or the usage error's exit
 * status once it is said) and what it does as the endpoint a->self (an
 * exit status).
 */
struct command {
	const char *name;
	const char *usage;
	const char *help;
	int options;
	int (*check)(int argc, char **argv, struct kquibctl_args *a);
	int (*run)(kquib_endpoint *ep, const struct kquibctl_args *a);
};

/* ---- the commands' checks: every argument before the bus is touched ---- */

static int check_listen(int argc, char **argv, struct kquibctl_args *a)
{
	uint32_t id;
	int i;

	if (argc < 2)
		return usage_error_with("%s needs an endpoint id", argv[0]);
	if (get_number(&k_endpoint, argv[1], &a->self))
		return usage_error(NULL);
	for (i = 2; i < argc; i++)
		if (get_number(&k_attach_id, argv[i], &id))
			return usage_error(NULL);
	a->ids = argv + 2;
	a->id_count = argc - 2;
	/* Only messages of the attached ids count: without ids, -n would
	 * never be reached. */
	if (a->count && a->id_count == 0)
		return usage_error("-n counts messages of the ids given, and listen has none");
	return 0;
}

static int check_announce(int argc, char **argv, struct kquibctl_args *a)
{
	if (argc == 2)
		return usage_error("announce needs at least one message id");
	return check_listen(argc, argv, a);
}

static int check_send(int argc, char **argv, struct kquibctl_args *a)
{
	if (argc < 3)
		return usage_error("send needs an endpoint id and a message id");
	if (get_number(&k_endpoint, argv[1], &a->self) || get_number(&k_msg_id, argv[2], &a->id) ||
	    parse_payload(argc - 3, argv + 3, a->payload, &a->len))
		return usage_error(NULL);
	return 0;
}

static int check_sendto(int argc, char **argv, struct kquibctl_args *a)
{
	if (argc < 4)
		return usage_error("sendto needs an endpoint id, a destination and a message id");
	if (get_number(&k_endpoint, argv[1], &a->self) || get_number(&k_dst, argv[2], &a->dst) ||
	    get_number(&k_msg_id, argv[3], &a->id) ||
	    parse_payload(argc - 4, argv + 4, a->payload, &a->len))
		return usage_error(NULL);
	return 0;
}

static int check_log(int argc, char **argv, struct kquibctl_args *a)
{
	(void)argv;
	if (argc != 1)
		return usage_error("log takes no arguments");
	a->self = BUS_LOG_ENDPOINT;
	return 0;
}

#define HELP_INDENT "\n            "

static const struct command commands[] = {
	{ "listen", "[-n count] [-t seconds] listen <endpoint> [id...]",
	  "be <endpoint>, attach the ids and print every frame that arrives",
	  OPT_N | OPT_T, check_listen, kquibctl_listen },
	{ "announce", "[-n count] [-t seconds] announce <endpoint> <id>...",
	  "the same, with at least one id",
	  OPT_N | OPT_T, check_announce, kquibctl_listen },
	{ "send", "[-t seconds] send <endpoint> <id> [text | -x hex]",
	  "be <endpoint>, learn the peers for -t seconds (default 1), then"
	  HELP_INDENT "send to every endpoint that handles <id>",
	  OPT_T, check_send, kquibctl_send },
	{ "sendto", "sendto <endpoint> <dst> <id> [text | -x hex]",
	  "send one frame to endpoint <dst> (0 is the kernel)",
	  0, check_sendto, kquibctl_sendto },
	{ "log", "[-n count] [-t seconds] log",
	  "be the log collector (endpoint 5000) and print each record",
	  OPT_N | OPT_T, check_log, kquibctl_log },
};

#define COMMAND_COUNT (sizeof(commands) / sizeof(commands[0]))

static const char usage_options[] =
	"       kquibctl -h | --help\n"
	"       kquibctl --version\n";

static const char help_options[] =
	"\n"
	"  -n count    stop after that many messages of the ids (log: records;\n"
	"              0: no limit); control messages do not count\n"
	"  -t seconds  stop after that many seconds (0: no limit)\n"
	"  -x hex      the payload as hex digits instead of text\n"
	"\n"
	"Numbers are decimal or 0x hex. Endpoint ids 1 to 4294967295, message ids\n"
	"0 to 65535 (33 to 65535 to attach). Exit status: 0 done, 1 failed,\n"
	"2 usage error.\n";

static void print_usage(FILE *to)
{
	size_t i;

	for (i = 0; i < COMMAND_COUNT; i++)
		fprintf(to, "%s kquibctl %s\n", i ? "      " : "usage:", commands[i].usage);
	fputs(usage_options, to);
}

static void print_help(void)
{
	size_t i;

	print_usage(stdout);
	putchar('\n');
	for (i = 0; i < COMMAND_COUNT; i++)
		printf("  %-10s%s\n", commands[i].name, commands[i].help);
	fputs(help_options, stdout);
}

static const struct command *find_command(const char *name)
{
	size_t i;

	for (i = 0; i < COMMAND_COUNT; i++)
		if (strcmp(commands[i].name, name) == 0)
			return &commands[i];
	return NULL;
}

/* ---- the command line ---- */

/*
 * The options before the command, into a and *given (OPT_N, OPT_T: the
 * options that came); optind is left at the command.
 * -1 to go on, or the exit status: help, the version, or a usage error
 * (said). Each option is a word of its own and its value the next word,
 * whatever that holds: getopt's other forms (-n5, -hn 5, "--" ending the
 * options) are refused as unknown options, as is every other word that
 * starts with '-'. The first word that does not is the command: "+" keeps
 * getopt from looking past it (GNU getopt would otherwise take options
 * from among the command's arguments).
 */
static int parse_options(int argc, char **argv, struct kquibctl_args *a, int *given)
{
	opterr = 0;	/* the messages are the tool's own */
	while (optind < argc && argv[optind][0] == '-') {
		const char *word = argv[optind];
		int c;

		if (strcmp(word, "--help") == 0) {
			c = 'h';
		} else if (strcmp(word, "--version") == 0) {
			c = 'V';
		} else if (word[1] == '\0' || word[1] == '-' || word[2] != '\0') {
			return usage_error_with("unknown option %s", word);
		} else {
			/* NOLINTNEXTLINE(concurrency-mt-unsafe): the only thread there is yet */
			c = getopt(argc, argv, "+:hn:t:");
		}
		switch (c) {
		case 'h':
			print_help();
			return kquibctl_finish(0);
		case 'V':
			printf("kquibctl %s\n", KQUIB_VERSION_STRING);
			return kquibctl_finish(0);
		case 'n':
			if (get_number(&k_count, optarg, &a->count))
				return usage_error(NULL);
			*given |= OPT_N;
			break;
		case 't':
			if (get_number(&k_seconds, optarg, &a->seconds))
				return usage_error(NULL);
			*given |= OPT_T;
			break;
		case ':':
			return usage_error_with(optopt == 'n' ? "%s needs a count" : "%s needs seconds",
						word);
		default:
			return usage_error_with("unknown option %s", word);
		}
	}
	return -1;
}

int main(int argc, char **argv)
{
	static struct kquibctl_args a;
	const struct command *cmd;
	kquib_endpoint *ep;
	int given = 0, ret = parse_options(argc, argv, &a, &given);

	if (ret >= 0)
		return ret;
	if (optind >= argc)
		return usage_error("no command given");
	cmd = find_command(argv[optind]);
	if (!cmd)
		return usage_error_with("unknown command \"%s\"", argv[optind]);
	if ((given & OPT_N) && !(cmd->options & OPT_N))
		return usage_error_with("-n does not apply to %s", cmd->name);
	if ((given & OPT_T) && !(cmd->options & OPT_T))
		return usage_error_with("-t does not apply to %s", cmd->name);
	ret = cmd->check(argc - optind, argv + optind, &a);
	if (ret)
		return ret;

	kquibctl_catch_signals();
	ep = kquibctl_endpoint(a.self);
	if (!ep)
		return 1;
	ret = cmd->run(ep, &a);
	kquib_destroy(ep);
	return kquibctl_finish(ret);
}
