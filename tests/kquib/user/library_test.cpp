// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// libkquib's endpoint API over the in-memory transport: handler entries
// with their user values, what is announced when, local and one-to-one
// sends, dispatch batches, handlers that change the entries they are run
// from, refused calls, and allocation failures.
#include <cerrno>
#include <string>
#include <vector>

#include "../bus_wire.h"
#include "library_support.h"

using namespace libtest;

namespace {

int u1, u2;

class Library : public LibTest {};

TEST_F(Library, HandlersGetTheirUserValueTheIdAndTheVerifiedSenderNewestFirst)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(b, 40, rec<1>, &u1), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 40, rec<1>, &u2), BUS_OK);  // another user: another entry
    ASSERT_EQ(kquib_attach(b, 40, rec<2>, &u1), BUS_OK);
    settle();
    ASSERT_EQ(kquib_send(a, 40, "abc", 3), BUS_OK);
    EXPECT_EQ(kquib_dispatch(b), 1);
    auto c = take_calls();
    ASSERT_EQ(c.size(), 3u);
    const struct { int tag; void *user; } want[] = {{2, &u1}, {1, &u2}, {1, &u1}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c[i].tag, want[i].tag);
        EXPECT_EQ(c[i].user, want[i].user);
        EXPECT_EQ(c[i].ep, b);
        EXPECT_EQ(c[i].msg_id, 40u);
        EXPECT_EQ(c[i].payload, "abc");
        EXPECT_EQ(c[i].sender, 1u);
    }
    EXPECT_EQ(kquib_id(b), 2u);
    EXPECT_GT(kquib_fd(b), 0);
}

TEST_F(Library, RefusedArgumentsChangeNothing)
{
    kquib_endpoint *a = make(1);
    ASSERT_TRUE(a);
    ASSERT_EQ(kquib_attach(a, 40, rec<1>, nullptr), BUS_OK);
    tt_clear_sent();
    // Each is refused by attach and by detach with the same code.
    const struct {
        const char *name;
        int32_t rc;
        kquib_endpoint *ep;
        uint32_t id;
        kquib_handler h;
    } cases[] = {
        {"no endpoint", BUS_ERR_INVALID, nullptr, 41, rec<1>},
        {"no handler", BUS_ERR_INVALID, a, 41, nullptr},
        {"above 16 bits", BUS_ERR_INVALID, a, 65536, rec<1>},
        {"70000 would be 4464 on the wire", BUS_ERR_INVALID, a, 70000, rec<1>},
        {"id 0", BUS_ERR_RESERVED, a, 0, rec<1>},
        {"hello", BUS_ERR_RESERVED, a, BUS_MSG_HELLO, rec<1>},
        {"last control id", BUS_ERR_RESERVED, a, 32, rec<1>},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kquib_attach(c.ep, c.id, c.h, nullptr), c.rc);
        EXPECT_EQ(kquib_detach(c.ep, c.id, c.h, nullptr), c.rc);
    }
    EXPECT_EQ(kquib_attach(a, 40, rec<1>, nullptr), BUS_ERR_EXISTS);
    EXPECT_TRUE(bustest::sent().empty()) << "a refused call announced";
    EXPECT_EQ(kquib_send(a, 65536, "x", 1), BUS_ERR_INVALID);
    EXPECT_EQ(kquib_sendto(a, 70000, "x", 1, 2), BUS_ERR_INVALID);
    EXPECT_EQ(kquib_send(nullptr, 40, "x", 1), BUS_ERR_INVALID);
    EXPECT_EQ(kquib_send(a, 40, "x", BUS_MAX_PAYLOAD + 1), BUS_ERR_LENGTH);
    EXPECT_EQ(kquib_sendto(a, 40, "x", BUS_MAX_PAYLOAD + 1, 2), BUS_ERR_LENGTH);
    EXPECT_TRUE(bustest::sent().empty());
    EXPECT_EQ(kquib_detach(a, 41, rec<1>, nullptr), BUS_OK) << "never attached";
    EXPECT_EQ(kquib_detach(a, 40, rec<1>, &u1), BUS_OK) << "another user value";
    EXPECT_EQ(kquib_attach(a, 65535, rec<1>, nullptr), BUS_OK);
    EXPECT_EQ(kquib_attach(a, BUS_MIN_ORDINARY_ID, rec<1>, nullptr), BUS_OK);
    EXPECT_EQ(kquib_fd(nullptr), BUS_ERR_INVALID);
    EXPECT_EQ(kquib_id(nullptr), 0u);
    EXPECT_EQ(kquib_dispatch(nullptr), BUS_ERR_INVALID);
    EXPECT_EQ(kquib_set_monitor(nullptr, nullptr, nullptr), BUS_ERR_INVALID);
    EXPECT_EQ(kquib_destroy(nullptr), BUS_OK);
}

// The first handler of an id announces it and the last one's going
// announces it away; the peers forward accordingly.
TEST_F(Library, AnIdIsAnnouncedWithItsFirstHandlerAndWithdrawnWithItsLast)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    settle();
    ASSERT_EQ(kquib_attach(b, 40, rec<1>, nullptr), BUS_OK);
    auto ann = announcements_of(2);
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_TRUE(lists(ann[0], 40));
    EXPECT_TRUE(lists(ann[0], BUS_MSG_ANNOUNCE));  // the full list, control ids too
    tt_clear_sent();
    ASSERT_EQ(kquib_attach(b, 40, rec<2>, nullptr), BUS_OK);
    ASSERT_EQ(kquib_detach(b, 40, rec<1>, nullptr), BUS_OK);
    EXPECT_TRUE(announcements_of(2).empty()) << "40 stayed handled";
    settle();

    ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);
    EXPECT_EQ(kquib_dispatch(b), 1);
    EXPECT_EQ(take_calls().size(), 1u);

    ASSERT_EQ(kquib_detach(b, 40, rec<2>, nullptr), BUS_OK);
    ann = announcements_of(2);
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_FALSE(lists(ann[0], 40));
    settle();
    ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);
    EXPECT_TRUE(bustest::sent().empty()) << "a still forwards 40 to b";
}

TEST_F(Library, OwnHandlersGetASendOnTheNextDispatch)
{
    kquib_endpoint *a = make(1);
    ASSERT_TRUE(a);
    ASSERT_EQ(kquib_attach(a, 20481, rec<1>, &u1), BUS_OK);  // local-only
    ASSERT_EQ(kquib_attach(a, 20481, rec<2>, &u2), BUS_OK);
    settle();
    ASSERT_EQ(kquib_send(a, 20481, "me", 2), BUS_OK);
    EXPECT_TRUE(take_calls().empty()) << "a send never calls a handler itself";
    EXPECT_EQ(bustest::sent().size(), 1u) << "one frame for both handlers";
    EXPECT_EQ(kquib_dispatch(a), 1);
    auto c = take_calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].sender, 1u);
    EXPECT_EQ(c[1].payload, "me");
}

TEST_F(Library, SendtoReachesOneEndpointWhateverItHandles)
{
    kquib_endpoint *a = make(1), *b = make(2), *c = make(3);
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(kquib_attach(c, 41, rec<3>, nullptr), BUS_OK);
    settle();
    ASSERT_EQ(kquib_sendto(a, 41, "to b", 4, 2), BUS_OK);
    EXPECT_EQ(kquib_dispatch(c), 0);
    EXPECT_EQ(kquib_dispatch(b), 1) << "taken in, though no handler wants it";
    EXPECT_TRUE(take_calls().empty());
    ASSERT_EQ(kquib_sendto(a, 41, nullptr, 100, 3), BUS_OK);  // no payload: length 0
    EXPECT_EQ(kquib_dispatch(c), 1);
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload, "");
}

TEST_F(Library, DispatchTakesInABatchAndCountsRejectedFrames)
{
    kquib_endpoint *b = make(2);
    ASSERT_TRUE(b);
    ASSERT_EQ(kquib_attach(b, 40, rec<1>, nullptr), BUS_OK);
    settle();
    auto good = kqwire::make_frame(7, 40, "ok", 2);
    auto bad = good;
    bad[BUS_OFF_PAYLOAD] ^= 1;
    ASSERT_EQ(tt_inject(2, bad.data(), uint32_t(bad.size()), uint32_t(bad.size()), 7), 0);
    for (int i = 0; i < KQUIB_DISPATCH_BATCH + 5; i++)
        ASSERT_EQ(tt_inject(2, good.data(), uint32_t(good.size()), uint32_t(good.size()), 7), 0);
    EXPECT_EQ(kquib_dispatch(b), KQUIB_DISPATCH_BATCH);
    EXPECT_EQ(take_calls().size(), size_t(KQUIB_DISPATCH_BATCH - 1)) << "the bad one reached no handler";
    EXPECT_EQ(kquib_dispatch(b), 6);
    EXPECT_EQ(kquib_dispatch(b), 0);
    EXPECT_EQ(take_calls().size(), 6u);
}

// The peer table is bounded: announcements from ever new ports (each of
// which then closes, so no goodbye ever comes) fill it up to its limit and
// no further; a known peer may still announce again; room made by a
// goodbye or by a send that finds a peer gone takes a new one.
TEST_F(Library, ThePeerTableHoldsAtMostItsLimitOfPeers)
{
    kquib_endpoint *a = make(1);
    ASSERT_TRUE(a);
    settle();
    const uint32_t first = 1000, n = KQUIB_ENDPOINT_MAX_PEERS + 40;
    // An announcement of many ids (1000 and on), as a flood would send them.
    std::vector<uint32_t> many(2048);
    for (uint32_t i = 0; i < many.size(); i++)
        many[i] = 1000 + i;
    auto announce = [a](uint32_t sender, const std::vector<uint32_t> &ids) {
        auto p = bustest::id_bytes(ids);
        auto f = kqwire::make_frame(sender, BUS_MSG_ANNOUNCE, p.data(), uint32_t(p.size()));
        ASSERT_EQ(tt_inject(1, f.data(), uint32_t(f.size()), uint32_t(f.size()), sender), 0);
        while (kquib_dispatch(a) > 0) {
        }
    };
    int32_t blocks = bus_platform_live_blocks();
    for (uint32_t s = first; s < first + n; s++)
        announce(s, many);
    // Each entry holds its ids and the entry itself: the refused ones cost
    // nothing that stays.
    EXPECT_EQ(bus_platform_live_blocks() - blocks, int32_t(2 * KQUIB_ENDPOINT_MAX_PEERS));
    // Known peers, the oldest and the newest, announce again while full.
    announce(first, {41});
    announce(first + KQUIB_ENDPOINT_MAX_PEERS - 1, {41, 42});
    EXPECT_EQ(bus_platform_live_blocks() - blocks, int32_t(2 * KQUIB_ENDPOINT_MAX_PEERS));

    // Whom a send of id goes to (in the order tried), and forgetting each
    // of them: none of the senders is bound to anything any more.
    auto tried = [a](uint32_t id) {
        tt_clear_sent();
        EXPECT_EQ(kquib_send(a, id, "x", 1), BUS_OK);
        std::vector<uint32_t> dst;
        for (const bustest::Sent &s : bustest::sent())
            if (s.frame.msg == id) {
                EXPECT_EQ(s.result, BUS_SEND_GONE);
                dst.push_back(s.dst);
            }
        return dst;
    };
    EXPECT_EQ(tried(42), (std::vector<uint32_t>{first + KQUIB_ENDPOINT_MAX_PEERS - 1}));
    // The table has room for one now, and a new peer takes it.
    announce(first + n, {42});
    EXPECT_EQ(tried(42), (std::vector<uint32_t>{first + n}));
    EXPECT_EQ(tried(41), (std::vector<uint32_t>{first}));
    // 1003 goes to the peers still known: neither the refused ones nor the
    // two that announced again.
    std::vector<uint32_t> rest = tried(1003);
    EXPECT_EQ(rest.size(), size_t(KQUIB_ENDPOINT_MAX_PEERS - 2));
    for (uint32_t d : rest)
        EXPECT_TRUE(d > first && d < first + KQUIB_ENDPOINT_MAX_PEERS - 1) << d;
    EXPECT_EQ(bus_platform_live_blocks(), blocks) << "every entry was forgotten";
}

// Handlers that change the entries of the id they are run for.
int32_t g_result;

void detach_self(kquib_endpoint *ep, uint32_t msg_id, const void *p, uint32_t len,
                 uint32_t sender, void *user)
{
    record(10, ep, msg_id, p, len, sender, user);
    g_result = kquib_detach(ep, msg_id, detach_self, user);
}

TEST_F(Library, AHandlerMayDetachItselfAndItsIdIsWithdrawnAfterThePass)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(b, 40, detach_self, &u1), BUS_OK);
    settle();
    ASSERT_EQ(kquib_send(a, 40, "1", 1), BUS_OK);
    ASSERT_EQ(kquib_send(a, 40, "2", 1), BUS_OK);
    g_result = 99;
    EXPECT_EQ(kquib_dispatch(b), 2);
    EXPECT_EQ(g_result, BUS_OK);
    auto c = take_calls();
    ASSERT_EQ(c.size(), 1u) << "called once, then gone";
    EXPECT_EQ(c[0].payload, "1");
    auto ann = announcements_of(2);
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_FALSE(lists(ann[0], 40));
}

void detach_u2(kquib_endpoint *ep, uint32_t msg_id, const void *p, uint32_t len,
               uint32_t sender, void *user)
{
    record(20, ep, msg_id, p, len, sender, user);
    g_result = kquib_detach(ep, msg_id, rec<1>, &u2);
}

void attach_u2(kquib_endpoint *ep, uint32_t msg_id, const void *p, uint32_t len,
               uint32_t sender, void *user)
{
    record(30, ep, msg_id, p, len, sender, user);
    g_result = kquib_attach(ep, msg_id, rec<1>, &u2);
}

TEST_F(Library, AHandlerMayDetachAnEntryThePassHasNotReachedOrAttachOne)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(b, 40, rec<1>, &u1), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 40, rec<1>, &u2), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 40, detach_u2, nullptr), BUS_OK);  // runs first
    settle();
    ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);
    EXPECT_EQ(kquib_dispatch(b), 1);
    auto c = take_calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].tag, 20);
    EXPECT_EQ(c[1].user, &u1) << "the detached entry was passed over";

    // An entry attached during the pass is called from the next message on.
    ASSERT_EQ(kquib_detach(b, 40, detach_u2, nullptr), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 40, attach_u2, nullptr), BUS_OK);
    settle();
    ASSERT_EQ(kquib_send(a, 40, "y", 1), BUS_OK);
    EXPECT_EQ(kquib_dispatch(b), 1);
    EXPECT_EQ(g_result, BUS_OK);
    EXPECT_EQ(take_calls().size(), 2u);  // attach_u2, then u1
    ASSERT_EQ(kquib_send(a, 40, "z", 1), BUS_OK);
    EXPECT_EQ(kquib_dispatch(b), 1);
    c = take_calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].user, &u2);
    EXPECT_EQ(c[1].tag, 30);
}

// A handler of 40 changes the other ids: attaching 41 and detaching the
// last handler of 42 announce at once.
void rearrange(kquib_endpoint *ep, uint32_t msg_id, const void *p, uint32_t len,
               uint32_t sender, void *user)
{
    record(40, ep, msg_id, p, len, sender, user);
    if (kquib_attach(ep, 41, rec<1>, nullptr) != BUS_OK || kquib_detach(ep, 42, rec<1>, nullptr) != BUS_OK)
        g_result = -100;
}

TEST_F(Library, AHandlerMayAttachAndDetachOtherIds)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(b, 40, rearrange, nullptr), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 42, rec<1>, nullptr), BUS_OK);
    settle();
    g_result = 0;
    ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);
    EXPECT_EQ(kquib_dispatch(b), 1);
    EXPECT_EQ(g_result, 0);
    auto ann = announcements_of(2);
    ASSERT_EQ(ann.size(), 2u);
    EXPECT_TRUE(lists(ann[0], 41) && lists(ann[0], 42));
    EXPECT_TRUE(lists(ann[1], 41) && !lists(ann[1], 42));
    settle();
    ASSERT_EQ(kquib_send(a, 41, "y", 1), BUS_OK);
    EXPECT_EQ(kquib_dispatch(b), 1);
    EXPECT_EQ(take_calls().size(), 1u);
}

int32_t g_dispatch, g_destroy;
void reenter(kquib_endpoint *ep, uint32_t, const void *, uint32_t, uint32_t, void *)
{
    g_dispatch = kquib_dispatch(ep);
    g_destroy = kquib_destroy(ep);
}

TEST_F(Library, AHandlerCannotDispatchOrDestroyItsOwnEndpoint)
{
    kquib_endpoint *a = make(1);
    ASSERT_TRUE(a);
    ASSERT_EQ(kquib_attach(a, 20481, reenter, nullptr), BUS_OK);
    ASSERT_EQ(kquib_send(a, 20481, "x", 1), BUS_OK);
    ASSERT_EQ(kquib_send(a, 20481, "x", 1), BUS_OK);
    g_dispatch = g_destroy = 99;
    EXPECT_EQ(kquib_dispatch(a), 2) << "the second frame waited for the outer dispatch";
    EXPECT_EQ(g_dispatch, BUS_ERR_INVALID);
    EXPECT_EQ(g_destroy, BUS_ERR_INVALID);
}

TEST_F(Library, DestroySaysGoodbyeAndFreesEveryEntry)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(b, 40, rec<1>, nullptr), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 40, rec<2>, nullptr), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 50, rec<1>, nullptr), BUS_OK);
    settle();
    destroy(b);
    auto s = bustest::sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].frame.msg, BUS_MSG_GOODBYE);
    EXPECT_EQ(s[0].own, 2u);
    tt_clear_sent();
    pump();
    ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);
    EXPECT_TRUE(bustest::sent().empty()) << "a forgot b";
}

TEST_F(Library, CreationRefusesTheKernelsIdAndFailsCleanlyWhenTheTransportDoes)
{
    errno = 0;
    EXPECT_EQ(kquib_create(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    for (tt_op op : {TT_OPEN, TT_SETUP, TT_BIND, TT_LOCK_INIT}) {
        SCOPED_TRACE(op);
        tt_fail(op, TT_ANY_HANDLE, 0, 1, -1);
        EXPECT_EQ(make(1), nullptr);
        EXPECT_NE(errno, 0);
        tt_fail(op, TT_ANY_HANDLE, 0, 0, 0);
        EXPECT_EQ(tt_open_handles(), 0);
    }
}

// Every allocation of create, attach and detach fails once in turn: each
// step either works or reports BUS_ERR_NOMEM (creation: NULL and ENOMEM),
// and nothing is left behind.
TEST_F(Library, EveryAllocationFailureIsReportedAndLeavesNothing)
{
    int failures = 0;
    for (uint32_t skip = 0; skip < 60; skip++) {
        SCOPED_TRACE(skip);
        bus_platform_fail_alloc(skip, 1);
        errno = 0;
        kquib_endpoint *ep = kquib_create(9);
        if (!ep) {
            EXPECT_EQ(errno, ENOMEM);
            failures++;
        } else {
            for (uint32_t id : {40u, 40u, 41u}) {
                int32_t rc = kquib_attach(ep, id, id == 40 ? rec<1> : rec<2>, id == 40 ? &u1 : &u2);
                EXPECT_TRUE(rc == BUS_OK || rc == BUS_ERR_EXISTS || rc == BUS_ERR_NOMEM) << rc;
                failures += rc == BUS_ERR_NOMEM;
            }
            EXPECT_EQ(kquib_detach(ep, 40, rec<1>, &u1), BUS_OK);
            EXPECT_EQ(kquib_detach(ep, 41, rec<2>, &u2), BUS_OK);
            EXPECT_EQ(kquib_destroy(ep), BUS_OK);
        }
        bus_platform_fail_alloc(0, 0);
        EXPECT_EQ(bus_platform_live_blocks(), baseline_);
        EXPECT_EQ(tt_open_handles(), 0);
        tt_reset();
        bus_set_transport(&test_transport_ops);
    }
    EXPECT_GT(failures, 5);
}

} // namespace
