// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Bus endpoints over the in-memory transport: creation and teardown, the
// attach/detach rules, local delivery, forwarding, the log path and
// dispatch of received frames.
#include <algorithm>
#include <vector>

#include "bus_test_support.h"

using namespace bustest;

namespace {

// Adds nothing to BusTest but its own name for the tests; the delivery hook in
// SynchronousDeliveryDispatchesInsideSend casts its context back to this type to reach eps_.
class Endpoint : public BusTest {};

TEST_F(Endpoint, CreationAnnouncesThenSaysHello)
{
    bus_endpoint *ep = make(0);
    ASSERT_NE(ep, nullptr);
    // Id n owns bit n - 1 of the mask, so the built-in ids 1, 2 and 3 give 1 + 2 + 4 = 7.
    EXPECT_EQ(ep->group_mask, 7u);
    // New handlers go in at the head of the list, so this order means that 3 was attached first,
    // then 1, then 2.
    EXPECT_EQ(handler_ids(ep), (Ids{2, 1, 3}));
    EXPECT_EQ(ep->handler_count, 3u);
    EXPECT_EQ(bus_get_own_id(ep), 0);

    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].handle, ep->main_handle);
    EXPECT_EQ(s[0].group, BUS_GROUP_ANNOUNCE);
    EXPECT_EQ(s[0].dst, 0u);
    EXPECT_EQ(s[0].frame.msg, BUS_MSG_ANNOUNCE);
    EXPECT_EQ(s[0].frame.dst, 0u);
    // 20 bytes of header, three ids of 4 bytes and 4 bytes of CRC make 36.
    EXPECT_EQ(s[0].frame.bytes.size(), 36u);
    EXPECT_EQ(as_ids(s[0].frame.payload), (Ids{2, 1, 3}));
    EXPECT_EQ(s[1].group, BUS_GROUP_HELLO);
    EXPECT_EQ(s[1].frame.msg, BUS_MSG_HELLO);
    // The value holds for source 0, destination 0 and no payload, so the test depends on make(0);
    // frame_test.cpp checks the same frame byte for byte.
    EXPECT_EQ(s[1].frame.crc, 0x1B5E4179u) << "the worked hello example";
    EXPECT_EQ(s[1].frame.bytes.size(), 24u);
}

TEST_F(Endpoint, CreationConfiguresHandlesInOrder)
{
    bus_endpoint *ep = make(42);
    ASSERT_NE(ep, nullptr);
    int32_t m = ep->main_handle, l = ep->loop_handle, g = ep->log_handle;
    EXPECT_GT(m, 0);
    EXPECT_TRUE(m != l && l != g && m != g);
    // Calls are flattened to plain numbers so that the log can be compared as a whole. Lock and
    // open calls are reduced to their operation; the others keep the handle and both arguments.
    std::vector<std::vector<uint32_t>> got;
    for (uint32_t i = 0; i < tt_call_count(); ++i) {
        const tt_call *c = tt_call_at(i);
        if (c->op == TT_LOCK_INIT || c->op == TT_OPEN)
            got.push_back({uint32_t(c->op)});
        else
            got.push_back({uint32_t(c->op), uint32_t(c->handle), c->a, c->b});
    }
    // The order matters: locks first, then the three opens, then setup per handle, and the bind
    // last, once everything is configured. Only the main handle gets a size, and it gets it before
    // its own setup. The bind carries the own id 42 and the group mask 7.
    std::vector<std::vector<uint32_t>> want = {
        {TT_LOCK_INIT}, {TT_LOCK_INIT}, {TT_OPEN}, {TT_OPEN}, {TT_OPEN},
        {TT_SETUP_SIZE, uint32_t(m), 32768, 0}, {TT_SETUP, uint32_t(m), 0, 0},
        {TT_SETUP_VALUE, uint32_t(m), 10, 0}, {TT_SETUP, uint32_t(l), 0, 0},
        {TT_SETUP_VALUE, uint32_t(l), 10, 0}, {TT_SETUP, uint32_t(g), 0, 0},
        {TT_SETUP_VALUE, uint32_t(g), 10, 0}, {TT_BIND, uint32_t(m), 42, 7},
    };
    // Comparing the entire log also catches an extra call, a missing one or two that changed
    // places.
    EXPECT_EQ(got, want);
}

TEST_F(Endpoint, FailedCreationStepLeavesNothingBehind)
{
    // skip is the number of matching calls let through before the failing one. {TT_OPEN, 2} lets
    // the main and loop opens succeed and fails the log open, so the cleanup then has two open
    // handles and two locks to undo.
    struct Case {
        const char *what;
        tt_op op;
        uint32_t skip;
    } cases[] = {
        {"first lock_init", TT_LOCK_INIT, 0}, {"second lock_init", TT_LOCK_INIT, 1},
        {"main open", TT_OPEN, 0}, {"loop open", TT_OPEN, 1}, {"log open", TT_OPEN, 2},
        {"setup_size", TT_SETUP_SIZE, 0}, {"main setup", TT_SETUP, 0},
        {"loop setup", TT_SETUP, 1}, {"log setup", TT_SETUP, 2},
        {"main setup_value", TT_SETUP_VALUE, 0}, {"loop setup_value", TT_SETUP_VALUE, 1},
        {"log setup_value", TT_SETUP_VALUE, 2}, {"bind", TT_BIND, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The arguments are operation, handle filter, calls to skip, calls to fail, and the result
        // to return.
        tt_fail(c.op, TT_ANY_HANDLE, c.skip, 1, -1);
        EXPECT_EQ(bus_endpoint_create(5), nullptr);
        // Handles, existing locks, held locks and memory are counted separately, because a failure
        // at a late step has some of each to give back.
        EXPECT_EQ(tt_open_handles(), 0);
        EXPECT_EQ(tt_live_locks(), 0);
        EXPECT_EQ(tt_locks_held(), 0);
        EXPECT_EQ(bus_platform_live_blocks(), baseline_);
        // A count of 0 disarms the rule, so that nothing left over from this case can hit the next
        // one.
        tt_fail(c.op, TT_ANY_HANDLE, 0, 0, 0);
    }
    SCOPED_TRACE("endpoint block");
    // Skipping no allocation hits the endpoint block itself, which comes before the handler
    // entries; the locks must not outlive this failure either.
    bus_platform_fail_alloc(0, 1);
    EXPECT_EQ(bus_endpoint_create(5), nullptr);
    EXPECT_EQ(tt_live_locks(), 0);
}

TEST_F(Endpoint, OnlyMinusOneIsAFailureOfConfiguration)
{
    // Covers the setups of the main, loop and log handles. Neither -5 here nor the positive result
    // of the bind stops the creation, since the steps are compared with -1 and not tested for
    // being negative or nonzero.
    tt_fail(TT_SETUP, TT_ANY_HANDLE, 0, 3, -5);
    tt_fail(TT_BIND, TT_ANY_HANDLE, 0, 1, 1);
    EXPECT_NE(make(5), nullptr);
}

TEST_F(Endpoint, BuiltInHandlerThatCannotBeAttachedFailsTheCreation)
{
    // Allocations 1 to 3 are the handler entries (hello, announce,
    // goodbye). An endpoint without one of them would never learn its
    // peers, answer a hello or forget a peer that left.
    for (uint32_t skip = 1; skip <= 3; ++skip) {
        SCOPED_TRACE(skip);
        // skip starts at 1 because allocation 0 is the endpoint block, which
        // FailedCreationStepLeavesNothingBehind covers.
        bus_platform_fail_alloc(skip, 1);
        EXPECT_EQ(make(5), nullptr);
        bus_platform_fail_alloc(0, 0);
        EXPECT_EQ(tt_open_handles(), 0);
        EXPECT_EQ(tt_live_locks(), 0);
        EXPECT_EQ(bus_platform_live_blocks(), baseline_);
    }
    // Creating with the same id 5 also shows that the failed attempts gave up their bind, as an id
    // still in use would be refused.
    bus_endpoint *ep = make(5);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(handler_ids(ep), (Ids{2, 1, 3}));
    EXPECT_EQ(ep->group_mask, 7u);
}

TEST_F(Endpoint, NoTransportNoEndpoint)
{
    bus_set_transport(nullptr);
    EXPECT_EQ(bus_endpoint_create(1), nullptr);
}

TEST_F(Endpoint, SameIdTwiceIsRefusedByTheTransport)
{
    // The first endpoint has to stay alive here, because it is its binding to id 9 that makes the
    // second creation return null.
    ASSERT_NE(make(9), nullptr);
    EXPECT_EQ(make(9), nullptr);
}

TEST_F(Endpoint, GettersWithAndWithoutEndpoint)
{
    bus_endpoint *ep = make(77);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(bus_get_main_handle(ep), ep->main_handle);
    EXPECT_EQ(bus_get_own_id(ep), 77);
    EXPECT_EQ(bus_get_log_handle(ep), ep->log_handle);
    // The getters return handles and ids in the same integer as error codes, so a missing endpoint
    // shows up as a code and not as a crash.
    EXPECT_EQ(bus_get_main_handle(nullptr), BUS_ERR_INVALID);
    EXPECT_EQ(bus_get_own_id(nullptr), BUS_ERR_INVALID);
    EXPECT_EQ(bus_get_log_handle(nullptr), BUS_ERR_INVALID);
}

TEST_F(Endpoint, AttachRules)
{
    bus_endpoint *ep = make(1);
    ASSERT_NE(ep, nullptr);
    // Drops the frames sent by the creation, so that the counts below belong to the attach calls
    // alone.
    tt_clear_sent();
    EXPECT_EQ(bus_attach(nullptr, 40, rec<1>), BUS_ERR_INVALID);
    EXPECT_EQ(bus_attach(ep, 40, nullptr), BUS_ERR_INVALID);
    // 1 is taken by a built-in handler, while 0 and 4 are not, so the refusal depends on the range
    // and not on the id being in use. 32 is the last reserved id and 33 the first free one.
    for (uint32_t id : {0u, 1u, 4u, 32u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(bus_attach(ep, id, rec<1>), BUS_ERR_RESERVED);
    }
    EXPECT_EQ(tt_sent_count(), 0u) << "refused attaches announce nothing";

    EXPECT_EQ(bus_attach(ep, 33, rec<1>), BUS_OK);
    // A duplicate is the same pair of id and callback; sharing just one of the two is allowed, as
    // the next two calls show.
    EXPECT_EQ(bus_attach(ep, 33, rec<1>), BUS_ERR_EXISTS);
    EXPECT_EQ(bus_attach(ep, 33, rec<2>), BUS_OK) << "same id, other callback";
    EXPECT_EQ(bus_attach(ep, 34, rec<1>), BUS_OK) << "same callback, other id";
    EXPECT_EQ(handler_ids(ep), (Ids{34, 33, 33, 2, 1, 3}));
    EXPECT_EQ(ep->handler_count, 6u);
    // Ids above 32 have no group bit, so attaching them leaves the mask alone.
    EXPECT_EQ(ep->group_mask, 7u);

    auto s = sent();
    ASSERT_EQ(s.size(), 3u) << "one announcement per successful attach";
    EXPECT_EQ(as_ids(s[0].frame.payload), (Ids{33, 2, 1, 3}));
    // 33 appears twice because the announcement copies the handler list as it stands, without
    // removing repeated ids.
    EXPECT_EQ(as_ids(s[2].frame.payload), (Ids{34, 33, 33, 2, 1, 3}));
    EXPECT_EQ(s[2].group, BUS_GROUP_ANNOUNCE);

    tt_clear_sent();
    // The handler entry cannot be allocated: the list must stay as it was, and peers must not be
    // told of an id that has no handler.
    bus_platform_fail_alloc(0, 1);
    EXPECT_EQ(bus_attach(ep, 50, rec<1>), BUS_ERR_NOMEM);
    EXPECT_EQ(handler_ids(ep), (Ids{34, 33, 33, 2, 1, 3}));
    EXPECT_EQ(tt_sent_count(), 0u);
}

TEST_F(Endpoint, DetachRules)
{
    bus_endpoint *ep = make(1);
    ASSERT_NE(ep, nullptr);
    bus_attach(ep, 40, rec<1>);
    bus_attach(ep, 41, rec<1>);
    tt_clear_sent();
    EXPECT_EQ(bus_detach(nullptr, 40, rec<1>), BUS_ERR_INVALID);
    EXPECT_EQ(bus_detach(ep, 40, nullptr), BUS_ERR_INVALID);
    // The pair is attached and matches exactly, yet an endpoint that is up refuses to give up a
    // built-in handler.
    EXPECT_EQ(bus_detach(ep, 2, on_goodbye), BUS_ERR_RESERVED);
    EXPECT_EQ(tt_sent_count(), 0u);

    // BUS_OK therefore does not tell the caller whether an entry was removed.
    EXPECT_EQ(bus_detach(ep, 40, rec<2>), BUS_OK) << "never attached";
    ASSERT_EQ(tt_sent_count(), 1u) << "still announces";
    EXPECT_EQ(bus_detach(ep, 40, rec<1>), BUS_OK);
    EXPECT_EQ(handler_ids(ep), (Ids{41, 2, 1, 3}));
    EXPECT_EQ(ep->handler_count, 4u);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(as_ids(s[1].frame.payload), (Ids{41, 2, 1, 3}));

    EXPECT_EQ(bus_detach(ep, 41, rec<1>), BUS_OK);
    s = sent();
    EXPECT_EQ(as_ids(s.back().frame.payload), (Ids{2, 1, 3}))
        << "the built-in ids stay announced";
}

TEST_F(Endpoint, EndpointThatIsNotUpTakesControlIdsAndAnnouncesNothing)
{
    // With this handle the reserved-id check and the announcements are switched off, which is what
    // the rest of the test relies on.
    tt_set_next_handle(0); // main handle 0: open, but not up
    bus_endpoint *ep = make(3);
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(ep->main_handle, 0);
    tt_clear_sent();
    EXPECT_EQ(bus_attach(ep, 5, rec<1>), BUS_OK);
    // Id 5 sets bit 5 - 1 = 4, giving 7 + 16 = 23.
    EXPECT_EQ(ep->group_mask, 7u | (1u << 4));
    // Id 0 is accepted as well, but the rule "bit id - 1" has no bit for it, so the mask must be
    // left untouched.
    EXPECT_EQ(bus_attach(ep, 0, rec<1>), BUS_OK);
    EXPECT_EQ(ep->group_mask, 7u | (1u << 4)) << "id 0 has no group bit";
    EXPECT_EQ(bus_detach(ep, 5, rec<1>), BUS_OK);
    // The bit stays set after the last handler of id 5 has gone, so the mask cannot be used to
    // tell which ids have a handler.
    EXPECT_EQ(ep->group_mask, 7u | (1u << 4)) << "detach leaves group_mask";
    EXPECT_EQ(tt_sent_count(), 0u);

    // Without any handler nothing is announced at all.
    bus_detach(ep, 0, rec<1>);
    // The same kind of call gives BUS_ERR_RESERVED in DetachRules; it works here because the
    // endpoint is not up.
    bus_detach(ep, 1, on_announce);
    bus_detach(ep, 2, on_goodbye);
    bus_detach(ep, 3, on_hello);
    EXPECT_EQ(ep->handler_count, 0u);
    EXPECT_EQ(bus_announce(ep), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 0u);
}

TEST_F(Endpoint, LocalDeliveryIsOneFrameForAllLocalHandlers)
{
    bus_endpoint *ep = make(8);
    bus_attach(ep, 40, rec<1>);
    bus_attach(ep, 40, rec<2>);
    // After settle() the endpoints know each other's ids, and sent() and calls() start again from
    // empty.
    settle();
    const char pl[] = "hello";
    // Length 5 leaves out the terminating zero of the array, hence the 24 + 5 = 29 bytes checked
    // below.
    EXPECT_EQ(bus_send(ep, 40, pl, 5), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    // Local delivery goes through the loop handle to the endpoint's own id, with group 0, and
    // comes back through the normal receive path. One frame serves both handlers, since the
    // fan-out happens on receipt.
    EXPECT_EQ(s[0].handle, ep->loop_handle);
    EXPECT_EQ(s[0].dst, 8u);
    EXPECT_EQ(s[0].group, 0u);
    EXPECT_EQ(s[0].frame.src, 8u);
    EXPECT_EQ(s[0].frame.dst, 8u);
    EXPECT_EQ(s[0].frame.bytes.size(), 29u);
    // pump() returns one result per received frame, so a single BUS_OK also proves that a single
    // frame arrived.
    EXPECT_EQ(pump(), (std::vector<int32_t>{BUS_OK}));
    EXPECT_EQ(call_tags(), (std::vector<int>{2, 1})) << "newest first, each once";
    for (auto &c : calls()) {
        EXPECT_EQ(c.sender, 8u);
        EXPECT_EQ(std::string(c.payload.begin(), c.payload.end()), "hello");
    }
}

TEST_F(Endpoint, ForwardsOnlyToPeersThatAnnouncedTheId)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2), *c = make(3), *d = make(4);
    bus_attach(b, 40, rec<2>);
    bus_attach(c, 40, rec<3>);
    // d is a known peer, but it announced 41 and not 40, so it must not show up among the
    // destinations.
    bus_attach(d, 41, rec<4>);
    settle();
    std::vector<uint8_t> pl(204, 0x42);
    EXPECT_EQ(bus_send(a, 40, pl.data(), 204), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u) << "no local handler, two interested peers";
    std::vector<uint32_t> dsts{s[0].dst, s[1].dst};
    // Sorted because this test is about who gets the frame, not in which order.
    std::sort(dsts.begin(), dsts.end());
    EXPECT_EQ(dsts, (Ids{2, 3}));
    for (auto &x : s) {
        EXPECT_EQ(x.handle, a->main_handle);
        EXPECT_EQ(x.group, 0u);
        EXPECT_EQ(x.frame.dst, x.dst);
    }
    // The frames differ only in dst_id and CRC.
    auto f0 = s[0].frame.bytes, f1 = s[1].frame.bytes;
    // Each frame is 20 + 204 + 4 = 228 bytes. The loop leaves out bytes 12 to 15, the destination,
    // and the CRC from byte 224 on.
    ASSERT_EQ(f0.size(), f1.size());
    for (size_t i = 0; i < f0.size(); ++i)
        if (!(i >= 12 && i < 16) && i < f0.size() - 4) {
            ASSERT_EQ(f0[i], f1[i]) << "byte " << i;
        }
    pump();
    auto tags = call_tags();
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<int>{2, 3}));
    for (auto &x : calls())
        EXPECT_EQ(x.sender, 1u);
}

TEST_F(Endpoint, ForwardingStopsAtTheFirstFailingSend)
{
    bus_endpoint *a = make(1);
    for (uint32_t id : {2u, 3u, 4u})
        bus_attach(make(id), 40, rec<9>);
    settle();
    ASSERT_EQ(peers(a).size(), 3u);
    // Skips one send and fails the next, so the first peer is served, the second fails and the
    // third is not tried. The filter on the main handle keeps other sends from using up the rule.
    tt_fail(TT_SEND, a->main_handle, 1, 1, -5);
    // A failure while forwarding comes back with the transport's own code, unlike a failed local
    // delivery, which becomes BUS_ERR_FAILED.
    EXPECT_EQ(bus_send(a, 40, "x", 1), -5);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u) << "the third peer gets nothing";
    EXPECT_EQ(s[0].result, 0);
    EXPECT_EQ(s[1].result, -5);
    // Only the first frame reached a queue; the failed one is recorded by sent() but has nothing
    // to receive.
    EXPECT_EQ(pump().size(), 1u);
}

// A peer whose receive queue is full (it reads slowly, or not at all) is
// skipped: the peers behind it still get the message, the send reports the
// first failure, and the skip is counted; the peer stays in the table.
TEST_F(Endpoint, ForwardingSkipsAPeerWhoseQueueIsFull)
{
    bus_endpoint *a = make(1);
    for (uint32_t id : {2u, 3u, 4u})
        bus_attach(make(id), 40, rec<9>);
    settle();
    ASSERT_EQ(peers(a).size(), 3u);
    EXPECT_EQ(bus_get_sends_skipped(a), 0u);
    EXPECT_EQ(bus_get_sends_skipped(nullptr), 0u);
    tt_fail(TT_SEND, a->main_handle, 0, 2, BUS_SEND_FULL);
    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_ERR_FAILED);
    auto s = sent();
    ASSERT_EQ(s.size(), 3u) << "every peer was tried";
    EXPECT_EQ(s[0].result, BUS_SEND_FULL);
    EXPECT_EQ(s[1].result, BUS_SEND_FULL);
    EXPECT_EQ(s[2].result, BUS_OK);
    EXPECT_EQ(bus_get_sends_skipped(a), 2u);
    EXPECT_EQ(peers(a).size(), 3u) << "a full queue is no reason to forget a peer";
    EXPECT_EQ(pump().size(), 1u);

    // Elsewhere a full queue is a plain failure.
    tt_fail(TT_SEND, a->main_handle, 0, 1, BUS_SEND_FULL);
    EXPECT_EQ(bus_sendto(a, a->main_handle, 40, "z", 1, 2), BUS_ERR_FAILED);
    EXPECT_EQ(bus_get_sends_skipped(a), 2u);
}

// A peer that went away without its goodbye (its socket closed, nothing
// bound to its id any more): forwarding forgets it as its goodbye would and
// the peers behind it still get the message, now and later.
TEST_F(Endpoint, ForwardingForgetsAPeerWhoseSocketIsGone)
{
    bus_endpoint *a = make(1);
    bus_endpoint *gone = nullptr;
    for (uint32_t id : {2u, 3u, 4u}) {
        bus_endpoint *p = make(id);
        bus_attach(p, 40, rec<9>);
        // The second id is there to show that the whole peer entry is dropped, not just the id
        // being sent.
        bus_attach(p, 41, rec<9>);
        if (id == 3)
            gone = p;
    }
    settle();
    ASSERT_EQ(peers(a).size(), 3u);
    // Closing the handle directly in the transport skips bus_endpoint_destroy, so no goodbye goes
    // out and a still lists the peer.
    test_transport_ops.close(gone->main_handle);

    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    // Peers are visited newest first, so 3 sits in the middle: the loop must remove the entry it
    // stands on and still reach 2 behind it.
    EXPECT_EQ(s[0].dst, 4u);
    EXPECT_EQ(s[1].dst, 3u);
    EXPECT_EQ(s[1].result, BUS_SEND_GONE);
    EXPECT_EQ(s[2].dst, 2u);
    // A gone peer does not count as a failure of bus_send, which returned BUS_OK above.
    EXPECT_EQ(s[2].result, BUS_OK);
    EXPECT_EQ(peers(a), (Peers{{4, {41, 40, 2, 1, 3}}, {2, {41, 40, 2, 1, 3}}}))
        << "the other ids of the gone peer went with it";
    EXPECT_EQ(pump().size(), 2u);

    tt_clear_sent();
    // The gone peer had announced 41 too, so a leftover entry would show here as a third send.
    EXPECT_EQ(bus_send(a, 41, "y", 1), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 2u) << "no further attempt at the gone peer";
    pump();
}

// Outside the forwarding loop a gone destination is an ordinary failure,
// reported as BUS_ERR_FAILED, and no peer entry changes.
TEST_F(Endpoint, AGoneDestinationIsAPlainFailureElsewhere)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(a, 50, rec<1>);
    bus_attach(b, 40, rec<2>);
    settle();
    test_transport_ops.close(b->main_handle);
    EXPECT_EQ(bus_sendto(a, a->main_handle, 40, "x", 1, 2), BUS_ERR_FAILED);
    // b announced 40, so the call gets past the check for interested peers and really tries to
    // send.
    EXPECT_EQ(bus_send_subscribed(a, a->log_handle, 40, "x", 1, 2), BUS_ERR_FAILED);
    // Called directly with sender 2: the handler answers that sender, and the failed answer is
    // turned into the same general code.
    EXPECT_EQ(on_hello(a, nullptr, 0, 2), BUS_ERR_FAILED);
    // The entry of the gone peer stays; removing it is left to the forwarding loop and to the
    // goodbye handler.
    EXPECT_EQ(peers(a).size(), 1u);
    for (auto &x : sent())
        EXPECT_EQ(x.result, BUS_SEND_GONE);
}

TEST_F(Endpoint, FailedLocalDeliveryStopsBeforeForwarding)
{
    bus_endpoint *a = make(1);
    bus_attach(a, 40, rec<1>);
    bus_attach(make(2), 40, rec<2>);
    settle();
    // The filter on the loop handle hits the local frame. Its -7 is not passed on, and peer 2 gets
    // nothing although it announced 40.
    tt_fail(TT_SEND, a->loop_handle, 0, 1, -7);
    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_ERR_FAILED);
    EXPECT_EQ(tt_sent_count(), 1u);
}

TEST_F(Endpoint, LocalOnlyIdsAreNeverForwarded)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(b, 20481, rec<2>);
    settle();
    ASSERT_EQ(peers(a).size(), 1u);
    // Announcing works as for other ids, so a knows of b's interest; it is the sending side that
    // refuses to forward 20481.
    EXPECT_EQ(peers(a)[0].second[0], 20481u) << "b announced it";

    EXPECT_EQ(bus_send(a, 20481, "x", 1), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 0u) << "no local handler: nothing at all";

    bus_attach(a, 20481, rec<1>);
    settle();
    // With a local handler the frame takes the loop path to id 1, and b is still left out.
    EXPECT_EQ(bus_send(a, 20481, "x", 1), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].dst, 1u);
    pump();
    EXPECT_EQ(call_tags(), (std::vector<int>{1}));
}

TEST_F(Endpoint, PayloadLimitsOfTheSendingOperations)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(a, 40, rec<1>);
    bus_attach(b, 40, rec<2>);
    settle();
    // One byte above the limit, so the same buffer serves for the refused length and for the
    // largest accepted one.
    std::vector<uint8_t> big(BUS_MAX_PAYLOAD + 1, 7);
    EXPECT_EQ(bus_send(a, 40, big.data(), BUS_MAX_PAYLOAD + 1), BUS_ERR_LENGTH);
    EXPECT_EQ(bus_sendto(a, a->main_handle, 40, big.data(), BUS_MAX_PAYLOAD + 1, 2), BUS_ERR_LENGTH);
    EXPECT_EQ(bus_send_subscribed(a, a->log_handle, 40, big.data(), BUS_MAX_PAYLOAD + 1, 2), BUS_ERR_LENGTH);
    // The length is checked before anything is sent, so no receiver gets part of an operation that
    // was refused.
    EXPECT_EQ(tt_sent_count(), 0u);

    EXPECT_EQ(bus_send(a, 40, big.data(), BUS_MAX_PAYLOAD), BUS_OK);
    auto s = sent();
    // One frame for the local handler and one forwarded to b, both exactly at the frame limit.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].frame.bytes.size(), BUS_MAX_FRAME);
    EXPECT_EQ(s[1].frame.bytes.size(), BUS_MAX_FRAME);
    pump();
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].len, BUS_MAX_PAYLOAD);

    settle();
    // A null payload overrides the length: 10 is ignored and an empty frame of 24 bytes goes out,
    // locally and to b.
    EXPECT_EQ(bus_send(a, 40, nullptr, 10), BUS_OK);
    for (auto &x : sent()) {
        EXPECT_EQ(x.frame.bytes.size(), 24u);
        EXPECT_EQ(x.frame.plen, 0u);
    }
}

TEST_F(Endpoint, SendtoGoesOutWhoeverHandlesTheId)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    settle();
    EXPECT_EQ(bus_sendto(a, a->main_handle, 999, "abc", 3, 2), BUS_OK);
    // bus_sendto does not consult the peer list, so an unknown destination is noticed by the
    // transport and its result is handed back.
    EXPECT_EQ(bus_sendto(a, a->main_handle, 999, "abc", 3, 77), -1) << "nobody at 77";
    tt_fail(TT_SEND, TT_ANY_HANDLE, 0, 1, -33);
    EXPECT_EQ(bus_sendto(a, a->main_handle, 999, "abc", 3, 2), -33);
    EXPECT_EQ(bus_sendto(nullptr, 1, 999, "abc", 3, 2), BUS_ERR_INVALID);
    // Of the three attempts just the first was queued. The receiver drops it with BUS_OK, since no
    // handler is attached for 999.
    EXPECT_EQ(pump(), (std::vector<int32_t>{BUS_OK}));
    EXPECT_TRUE(calls().empty());
    (void)b;
}

TEST_F(Endpoint, EverySendStartsANewFrame)
{
    // Same source, id and length as the frame left in the send buffer: the
    // new payload must go out, not the old frame re-addressed.
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(b, 40, rec<2>);
    settle();
    EXPECT_EQ(bus_sendto(a, a->main_handle, 40, "aaaa", 4, 2), BUS_OK);
    EXPECT_EQ(bus_sendto(a, a->main_handle, 40, "bbbb", 4, 2), BUS_OK);
    EXPECT_EQ(bus_send(a, 40, "cccc", 4), BUS_OK);
    // 40 - 8 is 32, the last reserved id. No endpoint listens to its group, hence -1, but the
    // attempt is recorded and its payload can be checked.
    EXPECT_EQ(bus_send_control(a, 40 - 8, "dddd", 4), -1);
    // Sent twice in a row with the same source, id, length and destination, so the second call
    // finds a matching frame left by the first on the log path.
    EXPECT_EQ(bus_send_subscribed(a, a->log_handle, 40, "eeee", 4, 2), BUS_OK);
    EXPECT_EQ(bus_send_subscribed(a, a->log_handle, 40, "ffff", 4, 2), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 6u);
    const char *want[] = {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff"};
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(s[i].frame.payload.begin(), s[i].frame.payload.end()), want[i]);
        // frame_fill_header does not write the reserved field, so a zero here depends on how the
        // send prepares its buffer.
        EXPECT_EQ(s[i].frame.reserved, 0u);
        EXPECT_EQ(frame_verify(s[i].frame.bytes.data(), uint32_t(s[i].frame.bytes.size())), BUS_OK);
    }
}

TEST_F(Endpoint, LogPathSendsOnlyWhenSomePeerAnnouncedTheId)
{
    bus_endpoint *k = make(0);
    bus_endpoint *collector = make(5000);
    bus_endpoint *other = make(9);
    bus_attach(collector, 34, rec<1>);
    settle();
    const uint8_t rec204[204] = {1, 2, 3};

    EXPECT_EQ(bus_send_subscribed(nullptr, 1, 34, rec204, 204, 5000), BUS_ERR_INVALID);
    // BUS_OK with nothing sent: to the caller, having no interested peer is not an error.
    EXPECT_EQ(bus_send_subscribed(k, k->log_handle, 35, rec204, 204, 5000), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 0u) << "nobody announced 35";

    EXPECT_EQ(bus_send_subscribed(k, k->log_handle, 34, rec204, 204, 5000), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].handle, k->log_handle);
    EXPECT_EQ(s[0].dst, 5000u);
    // 204 bytes of payload plus 24 for header and CRC.
    EXPECT_EQ(s[0].frame.bytes.size(), 228u);
    EXPECT_EQ(s[0].frame.msg, 34u);

    // The peer that announced need not be the destination.
    bus_detach(collector, 34, rec<1>);
    // Now other is the one that announced 34, while the collector lists just 36 of the attached
    // ids. The frame still goes to 5000, because the check asks whether some peer wants the id and
    // not whether the destination does.
    bus_attach(other, 34, rec<2>);
    bus_attach(collector, 36, rec<3>);
    settle();
    EXPECT_EQ(bus_send_subscribed(k, k->log_handle, 34, rec204, 204, 5000), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 1u);

    // Local-only ids go out without looking at the peers; send's code is
    // passed back.
    EXPECT_EQ(bus_send_subscribed(k, k->log_handle, 30000, nullptr, 0, 5000), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 2u);
    // Nobody is bound to 6000, so the transport's -1 comes through, which also proves that a send
    // was attempted.
    EXPECT_EQ(bus_send_subscribed(k, k->log_handle, 30000, nullptr, 0, 6000), -1);
}

TEST_F(Endpoint, ReceiveRefusesBadInputAndCallsNoHandler)
{
    bus_endpoint *a = make(1);
    bus_attach(a, 40, rec<1>);
    settle();
    EXPECT_EQ(bus_receive(nullptr), BUS_ERR_INVALID);
    EXPECT_EQ(bus_receive(a), BUS_ERR_NOTHING);

    std::vector<uint8_t> good(BUS_MAX_FRAME);
    // Four bytes of payload make a frame of 28 bytes, the length used in the cases below.
    frame_build(good.data(), 9, 40, "abcd", 4, 1);
    // The transport reports a length separately from the 28 bytes it is given. A flip of 0 leaves
    // the frame intact, so the first two cases fail on the reported length alone. Byte 21 lies in
    // the payload, bytes 20 to 23, so flipping it makes the stored CRC wrong.
    struct Case {
        const char *what;
        size_t byte;
        uint8_t flip;
        uint32_t reported;
        int32_t expect;
    } cases[] = {
        {"reported length above the buffer", 0, 0, BUS_MAX_FRAME + 1, BUS_ERR_LENGTH},
        {"reported length one short", 0, 0, 27, BUS_ERR_LENGTH},
        {"bad magic", 0, 1, 28, BUS_ERR_FORMAT},
        {"bad CRC", 21, 1, 28, BUS_ERR_CRC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto f = good;
        f[c.byte] ^= c.flip;
        ASSERT_EQ(tt_inject(1, f.data(), 28, c.reported, 9), 0);
        EXPECT_EQ(bus_receive(a), c.expect);
    }
    EXPECT_TRUE(calls().empty());
    // A failed receive looks like an empty queue and does not consume the message: the next call
    // delivers the good frame.
    tt_fail(TT_RECV, TT_ANY_HANDLE, 0, 1, -1);
    ASSERT_EQ(tt_inject(1, good.data(), 28, 28, 9), 0);
    EXPECT_EQ(bus_receive(a), BUS_ERR_NOTHING);
    EXPECT_EQ(bus_receive(a), BUS_OK);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Endpoint, DispatchIgnoresFrameAddressesAndUsesTheTransportSender)
{
    bus_endpoint *a = make(1);
    bus_attach(a, 40, rec<1>);
    bus_attach(a, 41, rec<2>);
    settle();
    std::vector<uint8_t> f(BUS_MAX_FRAME);
    // Both addresses in the frame differ from what the transport knows: the endpoint is 1 and the
    // sender is 7. The handler must be told 7.
    frame_build(f.data(), 555, 40, "zz", 2, 999); // src 555, addressed to 999
    ASSERT_EQ(tt_inject(1, f.data(), 26, 26, 7), 0);
    EXPECT_EQ(bus_receive(a), BUS_OK);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].tag, 1);
    EXPECT_EQ(calls()[0].sender, 7u);
    EXPECT_EQ(calls()[0].len, 2u);

    frame_build(f.data(), 1, 4444, nullptr, 0, 1);
    tt_inject(1, f.data(), 24, 24, 7);
    EXPECT_EQ(bus_receive(a), BUS_OK) << "a frame nobody handles is dropped";
    EXPECT_EQ(calls().size(), 1u);
}

// Handlers that change the handler list and send while a pass is running.
int32_t attach_other(bus_endpoint *ep, const void *, uint32_t, uint32_t)
{
    // rec<10> is called as a plain function to leave its tag, so the order of calls can be checked
    // afterwards.
    rec<10>(ep, "", 0, 0);
    bus_attach(ep, 40, rec<11>); // inserted at the head: not in this pass
    return 0;
}
// Relies on being attached directly after rec<21>, which makes that entry the next one in the list
// when this handler runs.
int32_t detach_next(bus_endpoint *ep, const void *, uint32_t, uint32_t)
{
    rec<20>(ep, "", 0, 0);
    bus_detach(ep, 40, rec<21>); // the entry after this one
    return 0;
}
int32_t send_more(bus_endpoint *ep, const void *, uint32_t, uint32_t)
{
    rec<30>(ep, "", 0, 0);
    // Sends while the frame that triggered this handler is still being dispatched.
    bus_send(ep, 41, "again", 5);
    return 0;
}

TEST_F(Endpoint, HandlersMayAttachDetachAndSendDuringDispatch)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(b, 41, rec<40>);
    bus_attach(a, 41, rec<31>);
    // Attach order is the reverse of call order: the pass for 40 meets attach_other, send_more,
    // detach_next and then rec<21>.
    bus_attach(a, 40, rec<21>);
    bus_attach(a, 40, detach_next);
    bus_attach(a, 40, send_more);
    bus_attach(a, 40, attach_other);
    settle();
    ASSERT_EQ(bus_send(a, 40, "go", 2), BUS_OK);
    // One receive and not pump(), so that the tags below come from this single pass; the frames
    // sent by the handlers are still queued.
    ASSERT_EQ(bus_receive(a), BUS_OK);
    EXPECT_EQ(call_tags(), (std::vector<int>{10, 30, 20}))
        << "new entry not visited, detached entry not called";
    // Four entries for 40 before, plus rec<11>, minus rec<21>, leaves four.
    EXPECT_EQ(handler_ids(a), (Ids{40, 40, 40, 40, 41, 2, 1, 3}));
    pump();
    auto tags = call_tags();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 31), 1) << "local 41 delivered";
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 40), 1) << "41 forwarded to b";
}

int32_t send_41_on(bus_endpoint *ep, const void *, uint32_t, uint32_t)
{
    rec<50>(ep, "", 0, 0);
    // Checked inside the handler, because dispatch gives the test no other way to see the result
    // of the nested send.
    EXPECT_EQ(bus_send(ep, 41, "nested", 6), BUS_OK);
    return 0;
}

TEST_F(Endpoint, SynchronousDeliveryDispatchesInsideSend)
{
    // Like the kernel loopback: the receiver dispatches in the sending
    // thread while the sender still holds its state_lock.
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(a, 41, rec<3>);
    bus_attach(a, 40, rec<1>);
    bus_attach(a, 40, send_41_on);
    bus_attach(b, 41, rec<4>);
    settle();
    // The transport calls this after queueing a frame. It finds the endpoint with the destination
    // id and drains its main handle at once, which is also where loop frames arrive.
    tt_set_deliver_hook(
        [](uint32_t dst, void *ctx) {
            for (bus_endpoint *ep : static_cast<Endpoint *>(ctx)->eps_)
                if (ep->own_id == dst)
                    while (tt_pending(ep->main_handle))
                        bus_receive(ep);
        },
        this);
    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_OK);
    // 50 starts the pass for 40, its nested send delivers 41 locally as 3 and forwards it as 4,
    // and then the outer pass resumes with 1. The outer state must survive the nested dispatch.
    EXPECT_EQ(call_tags(), (std::vector<int>{50, 3, 4, 1}))
        << "nested local delivery and forward, all before bus_send returned";
    EXPECT_EQ(tt_locks_held(), 0);
    EXPECT_EQ(tt_pending(a->main_handle) + tt_pending(b->main_handle), 0u);

    // A hello answered inside the hello's own broadcast.
    calls().clear();
    EXPECT_EQ(bus_send_control(b, BUS_MSG_HELLO, nullptr, 0), BUS_OK);
    // The answer to a hello lists just the attached ids, without the built-in 2, 1, 3 that a
    // broadcast announcement carries, and it replaces the entry b already had.
    EXPECT_EQ(peers(b), (Peers{{1, {40, 40, 41}}})) << "duplicates are announced as attached";
    // The hook holds a pointer to this test object and must not be called once the test has ended.
    tt_set_deliver_hook(nullptr, nullptr);
}

TEST_F(Endpoint, DestroyBroadcastsGoodbyeBeforeClosingAndFreesEverything)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    for (uint32_t id = 40; id < 60; ++id)
        bus_attach(a, id, rec<1>);
    settle();
    ASSERT_EQ(peers(b).size(), 1u);
    ASSERT_EQ(peers(a).size(), 1u);
    // Saved beforehand, because the endpoint must not be read after destroy().
    int32_t main = a->main_handle;
    destroy(a);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].frame.msg, BUS_MSG_GOODBYE);
    EXPECT_EQ(s[0].group, BUS_GROUP_GOODBYE);
    // The goodbye went out on the main handle, so it had to be sent while that handle was still
    // open.
    EXPECT_EQ(s[0].handle, main);
    bool closed_main = false;
    for (uint32_t i = 0; i < tt_call_count(); ++i)
        closed_main |= tt_call_at(i)->op == TT_CLOSE && tt_call_at(i)->handle == main;
    EXPECT_TRUE(closed_main);
    // The main, loop and log handles of b are what remains.
    EXPECT_EQ(tt_open_handles(), 3);
    pump();
    // Receiving the goodbye is what makes b drop its entry for a.
    EXPECT_TRUE(peers(b).empty());
    bus_endpoint_destroy(nullptr);
}

TEST_F(Endpoint, LockHoldsAreBalancedOnEveryPath)
{
    // The return values below are ignored on purpose: the calls walk through success, duplicate,
    // reserved id, failed allocation, failed send and unannounced id, and the one thing checked is
    // that no lock is still held at the end.
    bus_endpoint *a = make(1);
    bus_attach(make(2), 40, rec<1>);
    settle();
    bus_attach(a, 40, rec<1>);
    bus_attach(a, 40, rec<1>);
    bus_attach(a, 5, rec<1>);
    bus_platform_fail_alloc(0, 1);
    bus_attach(a, 41, rec<1>);
    // Skips the local frame and fails the forwarded one, so bus_send leaves from inside its loop
    // over the peers.
    tt_fail(TT_SEND, TT_ANY_HANDLE, 1, 1, -1);
    bus_send(a, 40, "x", 1);
    bus_send_subscribed(a, a->log_handle, 77, "x", 1, 2);
    bus_send_subscribed(a, a->log_handle, 40, "x", 1, 2);
    bus_detach(a, 40, rec<1>);
    pump();
    EXPECT_EQ(tt_locks_held(), 0);
}

} // namespace
