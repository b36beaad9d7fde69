/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * libkquib through its public header, in C, against whatever C library the
 * build uses: the results for missing endpoints and bad arguments, and
 * with --bus (the kquib module loaded, and kquib_test for the kernel's
 * answers) round trips between two endpoints of this process and with the
 * kernel, up to the largest payload, and the errors of a live bus.
 * Without --bus the module is not expected: joining the bus must fail
 * with EPROTONOSUPPORT.
 *
 * Usage: kquib_lean_test [--bus]
 */
#define _GNU_SOURCE
#include <kquib/kquib_endpoint.h>

#include <poll.h>
#include <stdint.h>
#include <stdlib.h>

#include "lean.h"

/* What kquib_test answers: a message to this id comes back to its sender
 * as the next id, payload unchanged. */
#define KERNEL_ECHO_ID 200u
#define KERNEL_ECHO_REPLY_ID 201u

#define ID_A 4301u
#define ID_B 4302u
#define MSG_PING 300u
#define MSG_PONG 301u

struct seen {
    int calls;
    uint32_t sender;
    uint32_t len;
    int same;  /* the payload was the expected one */
    int32_t inner; /* results of the calls the handler made */
};

static uint8_t big[BUS_MAX_PAYLOAD];
static struct seen at_a, at_b, at_kernel_reply;
static int monitored;

static void on_b(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len,
                 uint32_t sender, void *user)
{
    struct seen *s = user;
    (void)msg_id;
    s->calls++;
    s->sender = sender;
    s->len = len;
    s->same = len == 4 && memcmp(payload, "ping", 4) == 0;
    /* From inside its own handler an endpoint may send, but neither
     * dispatch nor be destroyed. */
    s->inner = kquib_dispatch(ep) == BUS_ERR_INVALID && kquib_destroy(ep) == BUS_ERR_INVALID &&
               kquib_sendto(ep, MSG_PONG, "pong", 4, sender) == 0;
}

static void on_a(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len,
                 uint32_t sender, void *user)
{
    struct seen *s = user;
    (void)ep;
    (void)msg_id;
    s->calls++;
    s->sender = sender;
    s->len = len;
    s->same = len == 4 && memcmp(payload, "pong", 4) == 0;
}

static void on_kernel_reply(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len,
                            uint32_t sender, void *user)
{
    struct seen *s = user;
    (void)ep;
    (void)msg_id;
    s->calls++;
    s->sender = sender;
    s->len = len;
    s->same = len == sizeof big && memcmp(payload, big, sizeof big) == 0;
}

static void on_frame(kquib_endpoint *ep, const void *frame, uint32_t len, uint32_t sender, void *user)
{
    (void)ep;
    (void)frame;
    (void)len;
    (void)sender;
    (void)user;
    monitored++;
}

static void on_any(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len,
                   uint32_t sender, void *user)
{
    (void)ep;
    (void)msg_id;
    (void)payload;
    (void)len;
    (void)sender;
    (void)user;
}

/* Dispatches ep as frames arrive until *calls reaches target: 1, or 0
 * when nothing more came within LEAN_WAIT_SECONDS. */
static int pump(kquib_endpoint *ep, const int *calls, int target)
{
    struct pollfd p = {kquib_fd(ep), POLLIN, 0};
    while (*calls < target) {
        if (poll(&p, 1, LEAN_WAIT_SECONDS * 1000) != 1)
            return 0;
        if (kquib_dispatch(ep) < 0)
            return 0;
    }
    return 1;
}

static void test_without_endpoint(void)
{
    lean_family("kquib");
    lean_check("null_endpoint_refused",
               kquib_destroy(NULL) == 0 && kquib_fd(NULL) == BUS_ERR_INVALID && kquib_id(NULL) == 0 &&
               kquib_attach(NULL, MSG_PING, on_any, NULL) == BUS_ERR_INVALID &&
               kquib_detach(NULL, MSG_PING, on_any, NULL) == BUS_ERR_INVALID &&
               kquib_send(NULL, MSG_PING, "x", 1) == BUS_ERR_INVALID &&
               kquib_sendto(NULL, MSG_PING, "x", 1, ID_B) == BUS_ERR_INVALID &&
               kquib_dispatch(NULL) == BUS_ERR_INVALID && kquib_overruns(NULL) == 0 &&
               kquib_set_monitor(NULL, on_frame, NULL) == BUS_ERR_INVALID,
               "a call without an endpoint was taken");
    errno = 0;
    kquib_endpoint *ep = kquib_create(0);
    int err = errno;
    lean_check("kernel_id_refused", ep == NULL && err == EINVAL, "errno %d", err);
}

static void test_no_module(void)
{
    errno = 0;
    kquib_endpoint *ep = kquib_create(ID_A);
    int err = errno;
    if (ep) {
        kquib_destroy(ep);
        lean_skip("no_module", "a kquib module serves the bus here");
        return;
    }
    lean_check("no_module", err == EPROTONOSUPPORT, "errno %d (%s)", err, strerror(err));
}

static void test_bus(void)
{
    kquib_endpoint *a = kquib_create(ID_A);
    if (!lean_check("create", a != NULL, "kquib_create(%u): %s", ID_A, strerror(errno)))
        return;
    kquib_endpoint *b = kquib_create(ID_B);
    if (!lean_check("create_second", b != NULL, "kquib_create(%u): %s", ID_B, strerror(errno))) {
        kquib_destroy(a);
        return;
    }
    lean_check("id_and_fd", kquib_id(a) == ID_A && kquib_fd(a) > 0 && kquib_fd(b) != kquib_fd(a),
               "id %u fd %d", kquib_id(a), kquib_fd(a));
    errno = 0;
    kquib_endpoint *again = kquib_create(ID_A);
    int err = errno;
    lean_check("id_in_use_refused", again == NULL && err == EADDRINUSE, "errno %d", err);
    lean_check("attach_bad_refused", kquib_attach(b, 5, on_b, &at_b) == BUS_ERR_RESERVED &&
               kquib_attach(b, BUS_MAX_MSG_ID + 1, on_b, &at_b) == BUS_ERR_INVALID &&
               kquib_attach(b, MSG_PING, NULL, &at_b) == BUS_ERR_INVALID,
               "a control id, a too large id or a null handler was attached");
    lean_check("attach", kquib_attach(b, MSG_PING, on_b, &at_b) == 0 &&
               kquib_attach(a, MSG_PONG, on_a, &at_a) == 0 &&
               kquib_attach(a, KERNEL_ECHO_REPLY_ID, on_kernel_reply, &at_kernel_reply) == 0,
               "kquib_attach failed");
    lean_check("attach_twice_refused", kquib_attach(b, MSG_PING, on_b, &at_b) == BUS_ERR_EXISTS,
               "attached twice");
    lean_check("monitor", kquib_set_monitor(a, on_frame, NULL) == 0, "kquib_set_monitor failed");

    /* One endpoint to the other and back, from inside the handler. */
    int32_t rc = kquib_sendto(a, MSG_PING, "ping", 4, ID_B);
    lean_check("sendto", rc == 0, "kquib_sendto: %d, %s", (int)rc, strerror(errno));
    int got = pump(b, &at_b.calls, 1);
    lean_check("sendto_arrived", got && at_b.sender == ID_A && at_b.same, "calls %d sender %u len %u",
               at_b.calls, at_b.sender, at_b.len);
    lean_check("handler_calls", at_b.inner, "dispatch or destroy from the handler was taken, or its send failed");
    got = pump(a, &at_a.calls, 1);
    lean_check("round_trip", got && at_a.sender == ID_B && at_a.same, "calls %d sender %u len %u",
               at_a.calls, at_a.sender, at_a.len);

    /* The kernel's answer, with the largest payload. */
    for (size_t i = 0; i < sizeof big; ++i)
        big[i] = (uint8_t)(i * 7 + 3);
    rc = kquib_sendto(a, KERNEL_ECHO_ID, big, sizeof big, KQUIB_KERNEL_ENDPOINT);
    lean_check("kernel_sendto", rc == 0, "kquib_sendto to the kernel: %d, %s", (int)rc, strerror(errno));
    got = pump(a, &at_kernel_reply.calls, 1);
    lean_check("kernel_round_trip", got && at_kernel_reply.sender == KQUIB_KERNEL_ENDPOINT && at_kernel_reply.same,
               "calls %d sender %u len %u", at_kernel_reply.calls, at_kernel_reply.sender, at_kernel_reply.len);
    lean_check("monitored", monitored >= 2, "%d frames seen", monitored);

    /* To every endpoint that announced the id: a learns b's ids from b's
     * announcement, dispatched like any frame. */
    int before = at_b.calls, rounds = 0;
    struct pollfd pa = {kquib_fd(a), POLLIN, 0};
    while (at_b.calls == before && rounds++ < 20) {
        if (kquib_send(a, MSG_PING, "ping", 4) != 0)
            break;
        if (kquib_dispatch(b) > 0)
            continue;
        if (poll(&pa, 1, LEAN_WAIT_SECONDS * 1000) == 1)
            kquib_dispatch(a);
    }
    lean_check("send_to_announcer", at_b.calls == before + 1 && at_b.sender == ID_A,
               "calls %d after %d rounds", at_b.calls - before, rounds);
    pump(a, &at_a.calls, 2);

    errno = 0;
    rc = kquib_sendto(a, MSG_PING, "x", 1, 4399);
    err = errno;
    lean_check("sendto_nobody", rc == BUS_ERR_FAILED && err == ECONNREFUSED, "result %d errno %d", (int)rc, err);
    lean_check("too_long_refused", kquib_send(a, MSG_PING, big, BUS_MAX_PAYLOAD + 1) == BUS_ERR_LENGTH,
               "a payload above the limit was taken");
    lean_check("overruns", kquib_overruns(a) == 0 && kquib_overruns(b) == 0, "overflows %u %u",
               kquib_overruns(a), kquib_overruns(b));
    lean_check("detach", kquib_detach(b, MSG_PING, on_b, &at_b) == 0 &&
               kquib_detach(b, 5, on_b, &at_b) == BUS_ERR_RESERVED, "kquib_detach");
    lean_check("destroy", kquib_destroy(b) == 0 && kquib_destroy(a) == 0, "kquib_destroy failed");
    b = kquib_create(ID_B);
    lean_check("id_free_after_destroy", b != NULL, "kquib_create(%u): %s", ID_B, strerror(errno));
    kquib_destroy(b);
}

int main(int argc, char **argv)
{
    int bus = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--bus") == 0) {
            bus = 1;
        } else {
            fprintf(stderr, "usage: %s [--bus]\n", argv[0]);
            return 2;
        }
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    test_without_endpoint();
    if (bus)
        test_bus();
    else
        test_no_module();
    return lean_finish("kquib_lean_test");
}
