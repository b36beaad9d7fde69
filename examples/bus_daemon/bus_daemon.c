// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * bus_daemon: a device daemon on the kquib message bus, run by libsysutil's
 * event loop.
 *
 *   usage: bus_daemon [endpoint id]     (default: 4300)
 *
 * It joins the bus as an endpoint, attaches a handler for requests and one
 * for notices, and registers the endpoint's descriptor with the event loop:
 * whenever it is readable the loop calls on_bus_readable(), which hands
 * what is waiting to kquib_dispatch(), and the handlers run there, on the
 * loop thread. Every request is answered to its sender; every message is
 * printed as one line.
 *
 * The protocol of this example (the ids are ordinary ids, 33 to 12288, so
 * that the kernel module may handle them too):
 *
 *   BUSD_REQUEST  a text request     answered with BUSD_ANSWER to the sender
 *       "ping"           -> "pong"
 *       "echo <text>"    -> "<text>"
 *       "uptime"         -> "uptime <seconds since boot>"
 *       "notify <text>"  -> "notified"; <text> also goes out as BUSD_NOTICE
 *                           to every endpoint that handles notices
 *       anything else    -> "unknown request"
 *   BUSD_NOTICE   a text notice      printed, never answered
 *
 * Payloads are bytes, not C strings: they are copied out with their length
 * and made printable before they are shown.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <inetd.h>
#include <sysclock.h>
#include <kquib/kquib_endpoint.h>

#define BUSD_REQUEST  300u
#define BUSD_ANSWER   301u
#define BUSD_NOTICE   302u
#define BUSD_DEFAULT_ID 4300u

/* Longest request or notice text shown or parsed; longer ones are cut. */
#define BUSD_TEXT_MAX 256u

struct busd_state {
    kquib_endpoint *ep;
    int loop_id; /* the descriptor's registration with the loop */
    unsigned requests, answered, failed, notices;
};

static struct busd_state state;
static int stop_pipe[2] = {-1, -1};
static char wake_path[64];

/* A payload as a printable C string (control bytes become '?'). */
static void as_text(const void *payload, uint32_t len, char *out, size_t size)
{
    size_t i, n = len < size - 1 ? len : size - 1;

    memcpy(out, payload, n);
    out[n] = '\0';
    for (i = 0; i < n; i++)
        if ((unsigned char)out[i] < 0x20 || out[i] == 0x7f)
            out[i] = '?';
}

static int starts_with(const char *s, const char *word)
{
    return strncmp(s, word, strlen(word)) == 0;
}

/* Runs inside kquib_dispatch(), on the loop thread. */
static void on_request(kquib_endpoint *ep, uint32_t msg_id, const void *payload,
                       uint32_t len, uint32_t sender, void *user)
{
    struct busd_state *st = user;
    char text[BUSD_TEXT_MAX + 1], answer[BUSD_TEXT_MAX + 32];
    int32_t rc;

    (void)msg_id;
    as_text(payload, len, text, sizeof text);
    st->requests++;
    printf("bus: request from %u: %s\n", sender, text);

    if (strcmp(text, "ping") == 0) {
        snprintf(answer, sizeof answer, "pong");
    } else if (starts_with(text, "echo ")) {
        snprintf(answer, sizeof answer, "%s", text + 5);
    } else if (strcmp(text, "uptime") == 0) {
        snprintf(answer, sizeof answer, "uptime %ld", (long)get_sys_uptime());
    } else if (starts_with(text, "notify ")) {
        /* To every endpoint whose announcement listed BUSD_NOTICE. */
        rc = kquib_send(ep, BUSD_NOTICE, text + 7, (uint32_t)strlen(text + 7));
        snprintf(answer, sizeof answer, rc == BUS_OK ? "notified" : "notify failed (%d)", (int)rc);
    } else {
        snprintf(answer, sizeof answer, "unknown request");
    }

    rc = kquib_sendto(ep, BUSD_ANSWER, answer, (uint32_t)strlen(answer), sender);
    if (rc == BUS_OK) {
        st->answered++;
        printf("bus: answer to %u: %s\n", sender, answer);
    } else {
        /* BUS_ERR_FAILED: errno says why (ECONNREFUSED: the sender left). */
        st->failed++;
        printf("bus: answer to %u failed: %s\n", sender,
               rc == BUS_ERR_FAILED ? strerror(errno) : "bad answer");
    }
}

static void on_notice(kquib_endpoint *ep, uint32_t msg_id, const void *payload,
                      uint32_t len, uint32_t sender, void *user)
{
    struct busd_state *st = user;
    char text[BUSD_TEXT_MAX + 1];

    (void)ep;
    (void)msg_id;
    as_text(payload, len, text, sizeof text);
    st->notices++;
    printf("bus: notice from %u: %s\n", sender, text);
}

/*
 * The loop's handler of the endpoint's descriptor. inetd's handlers get
 * no user value, so the endpoint comes from the daemon's state. One call
 * takes in a batch; should more be waiting, the descriptor stays readable
 * and the loop calls again.
 */
static int on_bus_readable(int fd, int readable)
{
    (void)fd;
    (void)readable;
    (void)kquib_dispatch(state.ep);
    return 0;
}

static void on_stop_signal(int sig)
{
    unsigned char b = (unsigned char)sig;
    int saved = errno;

    if (write(stop_pipe[1], &b, 1) < 0) {
        /* Non-blocking: a full pipe already holds a stop request. */
    }
    errno = saved;
}

/* On the loop thread: leave the bus with a goodbye, then end. */
static int on_stop_request(int fd, int readable)
{
    unsigned char sig = 0;

    (void)readable;
    if (read(fd, &sig, 1) != 1)
        return 0;
    printf("bus: %s received, leaving the bus\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    printf("bus: %u requests, %u answered, %u failed, %u notices\n", state.requests,
           state.answered, state.failed, state.notices);
    /* Off the loop first: kquib_destroy() closes the descriptor. */
    inet_del_socket(state.loop_id);
    kquib_destroy(state.ep);
    unlink(wake_path);
    exit(0);
}

static int set_up_stop_signals(void)
{
    struct sigaction sa;
    int i;

    if (pipe(stop_pipe) != 0)
        return -1;
    for (i = 0; i < 2; i++) {
        fcntl(stop_pipe[i], F_SETFL, fcntl(stop_pipe[i], F_GETFL) | O_NONBLOCK);
        fcntl(stop_pipe[i], F_SETFD, FD_CLOEXEC);
    }
    if (inet_add_socket(stop_pipe[0], on_stop_request, NULL, NULL) < 0)
        return -1;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, NULL) != 0 || sigaction(SIGTERM, &sa, NULL) != 0)
        return -1;
    return 0;
}

/* The endpoint id: digits only, 1 to 4294967295. */
static int parse_id(const char *s, uint32_t *id)
{
    uint32_t v = 0;

    if (*s == '\0')
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || v > (UINT32_MAX - (uint32_t)(*s - '0')) / 10)
            return -1;
        v = v * 10 + (uint32_t)(*s - '0');
    }
    if (v == 0)
        return -1;
    *id = v;
    return 0;
}

int main(int argc, char **argv)
{
    uint32_t id = BUSD_DEFAULT_ID;

    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc > 2 || (argc == 2 && parse_id(argv[1], &id) != 0)) {
        fprintf(stderr, "usage: bus_daemon [endpoint id, 1 to 4294967295]\n");
        return 2;
    }

    /* 1. The event loop, and stop requests through it. */
    snprintf(wake_path, sizeof wake_path, "/tmp/inet_triger_%d", (int)getpid());
    unlink(wake_path);
    if (inet_init() != 0)
        printf("bus: no wake-up channel, timers may start up to 1 s late\n");
    if (set_up_stop_signals() != 0) {
        perror("bus: stop signals");
        return 1;
    }

    /* 2. The bus: join, attach (which announces the ids), and hand the
     *    descriptor to the loop. */
    state.ep = kquib_create(id);
    if (!state.ep) {
        fprintf(stderr, "bus: cannot join the bus as endpoint %u: %s\n", id, strerror(errno));
        return 1;
    }
    if (kquib_attach(state.ep, BUSD_REQUEST, on_request, &state) != BUS_OK ||
        kquib_attach(state.ep, BUSD_NOTICE, on_notice, &state) != BUS_OK ||
        (state.loop_id = inet_add_socket(kquib_fd(state.ep), on_bus_readable, NULL, NULL)) < 0) {
        fprintf(stderr, "bus: cannot attach the handlers\n");
        kquib_destroy(state.ep);
        return 1;
    }
    printf("bus: endpoint %u ready\n", id);

    /* 3. This thread becomes the loop thread for good. */
    inet_start_loop();
    return 1; /* not reached */
}
