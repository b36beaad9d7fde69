// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The control protocol between real endpoints: announcements, hellos,
// goodbyes and the peer tables they keep.
#include <algorithm>
#include <vector>

#include "bus_test_support.h"

using namespace bustest;

namespace {

class Control : public BusTest {};

// Shows the two ways ids travel: a broadcast announcement when an endpoint appears or changes, and
// a unicast answer to a newcomer's hello.
TEST_F(Control, EndpointsLearnEachOthersIdsFromAnnouncementsAndHellos)
{
    bus_endpoint *a = make(1);
    bus_attach(a, 40, rec<1>);
    settle();
    // b comes later: a's announcement is long gone, b's hello asks for it.
    bus_endpoint *b = make(2);
    auto s = sent();
    // Creating b sent its own announcement and its hello. Nothing has been received yet, so a has
    // not answered.
    ASSERT_EQ(s.size(), 2u);
    pump();
    s = sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].handle, a->main_handle);
    EXPECT_EQ(s[2].group, 0u) << "the answer is a unicast";
    EXPECT_EQ(s[2].dst, 2u);
    EXPECT_EQ(s[2].frame.dst, 2u);
    EXPECT_EQ(s[2].frame.msg, BUS_MSG_ANNOUNCE);
    EXPECT_EQ(as_ids(s[2].frame.payload), (Ids{40}));
    // The tables differ because the routes do: b has the hello answer, which leaves out the
    // built-in ids, while a has b's broadcast, which lists them.
    EXPECT_EQ(peers(b), (Peers{{1, {40}}}));
    EXPECT_EQ(peers(a), (Peers{{2, {2, 1, 3}}}));
}

TEST_F(Control, HelloAnswerListsOnlyOrdinaryIds)
{
    bus_endpoint *a = make(1);
    bus_attach(a, 40, rec<1>);
    bus_attach(a, 20481, rec<1>);
    bus_attach(a, 20480, rec<1>);
    bus_attach(a, 33, rec<1>);
    auto s = sent();
    // Each attach broadcasts, so the last record is the one made after 33 was added and holds the
    // full list, newest first.
    EXPECT_EQ(as_ids(s.back().frame.payload), (Ids{33, 20480, 20481, 40, 2, 1, 3}))
        << "broadcasts list everything";
    settle();
    tt_clear_sent();
    // The -1 is the result of sending to an id without an endpoint. The attempt is still recorded,
    // which lets the test inspect the answer's content.
    EXPECT_EQ(on_hello(a, nullptr, 0, 9), -1) << "nobody at 9";
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    // 33 and 20480 pass the filter; 20481 and the built-in 1 to 3 do not. The order of the handler
    // list is kept.
    EXPECT_EQ(as_ids(s[0].frame.payload), (Ids{33, 20480, 40}));
    EXPECT_EQ(s[0].dst, 9u);
    EXPECT_EQ(on_hello(nullptr, nullptr, 0, 9), BUS_ERR_INVALID);

    tt_clear_sent();
    // Refuses the next core allocation: the answer fails before anything reaches the transport.
    bus_platform_fail_alloc(0, 1);
    EXPECT_EQ(on_hello(a, nullptr, 0, 9), BUS_ERR_NOMEM);
    EXPECT_EQ(tt_sent_count(), 0u);
}

TEST_F(Control, HelloToAnEndpointWithOnlyBuiltInsGetsNoAnswer)
{
    bus_endpoint *a = make(1);
    settle();
    // Filtering leaves no ids, which counts as success. Since nobody is at 9, an attempted send
    // would have returned -1 instead.
    EXPECT_EQ(on_hello(a, nullptr, 0, 9), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 0u);
}

TEST_F(Control, AnnouncementRules)
{
    bus_endpoint *a = make(1);
    settle();
    auto announce = [&](const std::vector<uint8_t> &p, uint32_t from) {
        return on_announce(a, p.data(), uint32_t(p.size()), from);
    };
    EXPECT_EQ(announce(id_bytes({40, 41}), 7), BUS_OK);
    EXPECT_EQ(announce(id_bytes({50}), 8), BUS_OK);
    // New peers go to the front of the table, so 8 precedes 7, which announced earlier.
    EXPECT_EQ(peers(a), (Peers{{8, {50}}, {7, {40, 41}}}));

    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
        // Peer 7 is already known with {40, 41}, so a list stored even partly would show. In {60,
        // 61, 0} the bad id comes last: the whole list has to be checked before the table changes.
        int32_t expect;
    } refused[] = {
        {"id 0 first", id_bytes({0, 60}), BUS_ERR_FORMAT},
        {"id 0 last", id_bytes({60, 61, 0}), BUS_ERR_FORMAT},
        {"three bytes", {60, 0, 0}, BUS_ERR_INVALID},
        {"empty", {}, BUS_ERR_INVALID},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        // An empty vector may hand out a null pointer. Passing "" makes the zero length the reason
        // for the refusal; null is tried separately below.
        EXPECT_EQ(on_announce(a, c.payload.empty() ? "" : (const void *)c.payload.data(),
                              uint32_t(c.payload.size()), 7),
                  c.expect);
        EXPECT_EQ(peers(a), (Peers{{8, {50}}, {7, {40, 41}}})) << "nothing changes";
    }
    EXPECT_EQ(on_announce(a, nullptr, 8, 7), BUS_ERR_INVALID);
    EXPECT_EQ(on_announce(nullptr, "abcd", 4, 7), BUS_ERR_INVALID);

    // A second announcement replaces the list in place.
    EXPECT_EQ(announce(id_bytes({42, 43, 44}), 7), BUS_OK);
    // Peer 7 keeps its second place, though a new peer would have gone to the front.
    EXPECT_EQ(peers(a), (Peers{{8, {50}}, {7, {42, 43, 44}}}));

    // Six bytes: one id, the rest ignored.
    auto six = id_bytes({45});
    six.push_back(0xFF);
    six.push_back(0xFF);
    EXPECT_EQ(announce(six, 7), BUS_OK);
    EXPECT_EQ(peers(a), (Peers{{8, {50}}, {7, {45}}}));
}

TEST_F(Control, AnnouncementAllocationFailures)
{
    bus_endpoint *a = make(1);
    settle();
    auto p = id_bytes({40});
    int32_t base = bus_platform_live_blocks();
    // The first argument is how many allocations to let through, the second how many to fail. Here
    // the very first one fails.
    bus_platform_fail_alloc(0, 1); // the id array
    EXPECT_EQ(on_announce(a, p.data(), 4, 7), BUS_ERR_NOMEM);
    bus_platform_fail_alloc(1, 1); // the entry of a new peer
    EXPECT_EQ(on_announce(a, p.data(), 4, 7), BUS_ERR_NOMEM);
    EXPECT_TRUE(peers(a).empty());
    // In the second attempt the id array was allocated before the entry failed, so an unchanged
    // count shows that the array was released.
    EXPECT_EQ(bus_platform_live_blocks(), base);

    EXPECT_EQ(on_announce(a, p.data(), 4, 7), BUS_OK);
    auto q = id_bytes({41, 42});
    // Armed to fail the second allocation, which a known peer never reaches: replacing its list
    // takes just the new array.
    bus_platform_fail_alloc(1, 1); // a known peer needs no new entry
    EXPECT_EQ(on_announce(a, q.data(), 8, 7), BUS_OK);
    EXPECT_EQ(peers(a), (Peers{{7, {41, 42}}}));
}

TEST_F(Control, AnnouncementsOverTheBusThatChangeNothing)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(b, 40, rec<1>);
    settle();
    ASSERT_EQ(peers(a), (Peers{{2, {40, 2, 1, 3}}}));
    std::vector<uint8_t> f(BUS_MAX_FRAME);
    // Both payloads are malformed, one by a zero id and one by holding fewer than 4 bytes. They
    // come from peer 2, whose stored list would be replaced if either were accepted.
    for (auto payload : {id_bytes({41, 0}), std::vector<uint8_t>{1, 0, 0}}) {
        frame_build(f.data(), 2, BUS_MSG_ANNOUNCE, payload.data(), uint32_t(payload.size()), 0);
        uint32_t len = frame_length(f.data());
        ASSERT_EQ(tt_inject(1, f.data(), len, len, 2), 0);
        // The handler refuses the payload, yet the receive reports success: dispatch does not pass
        // on a handler's result.
        EXPECT_EQ(bus_receive(a), BUS_OK);
        EXPECT_EQ(peers(a), (Peers{{2, {40, 2, 1, 3}}}));
    }
}

TEST_F(Control, GoodbyeRemovesTheSenderOnly)
{
    bus_endpoint *a = make(1);
    settle();
    auto p = id_bytes({40});
    // Calling the handler directly creates table entries for 7 and 8 without any endpoints behind
    // them.
    on_announce(a, p.data(), 4, 7);
    on_announce(a, p.data(), 4, 8);
    EXPECT_EQ(on_goodbye(a, nullptr, 0, 9), BUS_ERR_FAILED) << "unknown peer";
    EXPECT_EQ(peers(a).size(), 2u);
    EXPECT_EQ(on_goodbye(a, nullptr, 0, 7), BUS_OK);
    EXPECT_EQ(peers(a), (Peers{{8, {40}}}));
    // The first goodbye removed 7, so a repeat is treated like one from an unknown peer.
    EXPECT_EQ(on_goodbye(a, nullptr, 0, 7), BUS_ERR_FAILED);
    EXPECT_EQ(on_goodbye(nullptr, nullptr, 0, 8), BUS_ERR_INVALID);
}

// With a limit, a full table refuses new peers and nothing else: known
// peers announce again, and every way an entry goes (goodbye, a forward
// that finds the peer gone) makes room.
TEST_F(Control, PeerTableLimit)
{
    bus_endpoint *a = make(1);
    settle();
    EXPECT_EQ(bus_set_peer_limit(nullptr, 2), BUS_ERR_INVALID);
    ASSERT_EQ(bus_set_peer_limit(a, 2), BUS_OK);
    auto p = id_bytes({40});
    EXPECT_EQ(on_announce(a, p.data(), 4, 7), BUS_OK);
    EXPECT_EQ(on_announce(a, p.data(), 4, 8), BUS_OK);
    int32_t live = bus_platform_live_blocks();
    EXPECT_EQ(on_announce(a, p.data(), 4, 9), BUS_ERR_NOMEM);
    // A refusal at the limit leaves no blocks behind, and is counted in peers_refused although the
    // error code is the same as for a failed allocation.
    EXPECT_EQ(bus_platform_live_blocks(), live);
    EXPECT_EQ(a->peers_refused, 1u);
    auto q = id_bytes({41, 40});
    EXPECT_EQ(on_announce(a, q.data(), 8, 7), BUS_OK) << "a known peer";
    EXPECT_EQ(peers(a), (Peers{{8, {40}}, {7, {41, 40}}}));
    EXPECT_EQ(a->peer_count, 2u);

    EXPECT_EQ(on_goodbye(a, nullptr, 0, 8), BUS_OK);
    // The goodbye from 8 freed a place, so 9 now fits and the refusal count stays at 1.
    EXPECT_EQ(on_announce(a, p.data(), 4, 9), BUS_OK);
    EXPECT_EQ(a->peers_refused, 1u);
    // 7 and 9 have no endpoint behind them: the forward forgets both.
    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_OK);
    // Both remaining lists, {41, 40} and {40}, contain 40, so the send tried both peers and
    // dropped each. That makes room for 10 and 11, and 12 is the second refusal.
    EXPECT_EQ(a->peer_count, 0u);
    EXPECT_EQ(on_announce(a, p.data(), 4, 10), BUS_OK);
    EXPECT_EQ(on_announce(a, p.data(), 4, 11), BUS_OK);
    EXPECT_EQ(on_announce(a, p.data(), 4, 12), BUS_ERR_NOMEM);

    // A limit of 0 means unlimited. Peers 10 and 11 stay, and 20 to 39 add twenty, giving the 22
    // below; the refusal count is not reset.
    ASSERT_EQ(bus_set_peer_limit(a, 0), BUS_OK);
    for (uint32_t id = 20; id < 40; ++id)
        EXPECT_EQ(on_announce(a, p.data(), 4, id), BUS_OK) << "no limit";
    EXPECT_EQ(a->peer_count, 22u);
    EXPECT_EQ(a->peers_refused, 2u);
}

// One user's peers hold at most a share of the table, in entries and in
// announced ids together; other users and privileged senders are not held
// to it, and a refused announcement changes nothing. The share is counted
// by the sender the transport reports for each announcement.
TEST_F(Control, PeerSharesBoundOneUserAndNoOtherOne)
{
    bus_endpoint *a = make(1);
    settle();
    EXPECT_EQ(bus_set_peer_shares(nullptr, 2, 11), BUS_ERR_INVALID);
    ASSERT_EQ(bus_set_peer_shares(a, 2, 11), BUS_OK);
    for (uint32_t id : {10u, 11u, 12u})
        tt_set_sender(id, 1000, 0);
    tt_set_sender(20, 1001, 0);
    tt_set_sender(30, 1000, BUS_SENDER_PRIVILEGED);  // e.g. CAP_NET_ADMIN
    auto ids_of = [&](uint32_t who) {
        for (auto &e : peers(a))
            if (e.first == who)
                return e.second;
        return Ids{};
    };
    // Each new endpoint announces its three built-in ids.
    bus_endpoint *u10 = make(10), *u11 = make(11);
    settle();
    EXPECT_EQ(peers(a).size(), 2u);
    bus_endpoint *u12 = make(12);
    bus_endpoint *o20 = make(20), *p30 = make(30), *r40 = make(40);
    settle();
    EXPECT_EQ(a->peers_refused, 1u) << "12: a third entry of uid 1000";
    std::vector<uint32_t> known;
    for (auto &e : peers(a))
        known.push_back(e.first);
    std::sort(known.begin(), known.end());
    EXPECT_EQ(known, (Ids{10, 11, 20, 30, 40}));

    // Ids: 10 may grow to 8 (8 + 3 of 11 = 11), not to 9.
    for (uint32_t id : {40u, 41u, 42u, 43u, 44u})
        bus_attach(u10, id, rec<1>);
    pump();
    EXPECT_EQ(ids_of(10), (Ids{44, 43, 42, 41, 40, 2, 1, 3}));
    EXPECT_EQ(a->peers_refused, 1u);
    bus_attach(u10, 45, rec<1>);
    pump();
    EXPECT_EQ(ids_of(10), (Ids{44, 43, 42, 41, 40, 2, 1, 3})) << "refused, kept";
    EXPECT_EQ(a->peers_refused, 2u);
    // Another user has a share of its own; a privileged sender of the same
    // uid and root announce as much as they like.
    for (uint32_t id = 50; id < 58; ++id)
        bus_attach(o20, id, rec<2>);
    for (uint32_t id = 50; id < 70; ++id) {
        bus_attach(p30, id, rec<3>);
        bus_attach(r40, id, rec<4>);
    }
    pump();
    EXPECT_EQ(ids_of(20).size(), 11u);
    EXPECT_EQ(ids_of(30).size(), 23u);
    EXPECT_EQ(ids_of(40).size(), 23u);
    EXPECT_EQ(a->peers_refused, 2u);

    // Room in the share once 11 leaves: 12 is taken when it announces.
    destroy(u11);
    pump();
    ASSERT_EQ(bus_announce(u12), BUS_OK);
    pump();
    EXPECT_EQ(ids_of(12), (Ids{2, 1, 3}));
    for (const bus_list_t *q = a->peers.next; q != &a->peers; q = q->next) {
        const bus_peer_entry *e = bus_list_entry(q, const bus_peer_entry, link);
        EXPECT_EQ(e->owner.ref != nullptr, e->peer_id != 40) << e->peer_id;
    }
}

// An entry whose id is announced by another sender (the old socket gone,
// a new one on its id) takes the new sender and its reference; the old
// reference is given back.
TEST_F(Control, AnEntryTakesTheSenderOfItsLastAnnouncement)
{
    bus_endpoint *a = make(1);
    settle();
    ASSERT_EQ(bus_set_peer_shares(a, 1, 0), BUS_OK);
    tt_set_sender(10, 1000, 0);
    bus_endpoint *u10 = make(10);
    settle();
    ASSERT_EQ(peers(a).size(), 1u);
    const bus_peer_entry *e = bus_list_entry(a->peers.next, const bus_peer_entry, link);
    EXPECT_EQ(e->owner.uid, 1000u);
    EXPECT_EQ(e->owner.flags, 0u);
    EXPECT_NE(e->owner.ref, nullptr);
    EXPECT_EQ(tt_sender_refs_held(), 1);
    // Id 10 is uid 0 now.
    tt_set_sender(10, 0, BUS_SENDER_PRIVILEGED);
    bus_attach(u10, 40, rec<1>);
    pump();
    EXPECT_EQ(e->owner.uid, 0u);
    EXPECT_EQ(e->owner.flags, BUS_SENDER_PRIVILEGED);
    EXPECT_EQ(tt_sender_refs_held(), 1);
    // Outside a dispatch (a direct call) the sender is privileged, without
    // a reference.
    auto p = id_bytes({41});
    EXPECT_EQ(on_announce(a, p.data(), 4, 10), BUS_OK);
    EXPECT_EQ(e->owner.ref, nullptr);
    EXPECT_EQ(tt_sender_refs_held(), 0);
}

// A send finds every id an entry lists, whatever the order and with
// repeats, and none it does not list; the entry keeps them as announced.
TEST_F(Control, AnAnnouncedIdIsFoundInAnyOrder)
{
    bus_endpoint *a = make(1);
    settle();
    Ids ids;
    for (uint32_t i = 0; i < 2048; i++)
        ids.push_back(33 + (i * 977) % 4000);  // scattered, some twice
    ids.push_back(65535);
    ids.push_back(33);
    auto p = id_bytes(ids);
    ASSERT_EQ(on_announce(a, p.data(), uint32_t(p.size()), 7), BUS_OK);
    EXPECT_EQ(peers(a), (Peers{{7, ids}}));
    const bus_peer_entry *e = bus_list_entry(a->peers.next, const bus_peer_entry, link);
    for (uint32_t id = 1; id < 4100; id++) {
        const bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
        ASSERT_EQ(bus_peer_has_id(e, id), int(listed)) << id;
    }
    EXPECT_EQ(bus_peer_has_id(e, 65535), 1);
    EXPECT_EQ(bus_peer_has_id(e, 65534), 0);
    EXPECT_EQ(bus_peer_has_id(e, 0), 0);
}

// A sweep forgets the entries its test picks, as their goodbyes would.
TEST_F(Control, SweepForgetsThePickedPeers)
{
    bus_endpoint *a = make(1);
    settle();
    auto p = id_bytes({40});
    for (uint32_t id = 7; id < 12; ++id)
        ASSERT_EQ(on_announce(a, p.data(), 4, id), BUS_OK);
    auto odd = [](const bus_peer_entry *e, void *) { return int(e->peer_id & 1); };
    EXPECT_EQ(bus_peer_sweep(a, odd, nullptr), 3u);
    EXPECT_EQ(peers(a), (Peers{{10, {40}}, {8, {40}}}));
    EXPECT_EQ(a->peer_count, 2u);
    EXPECT_EQ(a->peers_removed, 3u);
    EXPECT_EQ(bus_peer_sweep(a, odd, nullptr), 0u);
    EXPECT_EQ(bus_peer_sweep(nullptr, odd, nullptr), 0u);
}

TEST_F(Control, SendControlIdRange)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    settle();
    // Control ids run from 1 to 32. The ids on either side, 0 and 33, are refused before anything
    // is sent.
    EXPECT_EQ(bus_send_control(a, 0, nullptr, 0), BUS_ERR_INVALID);
    EXPECT_EQ(bus_send_control(a, 33, nullptr, 0), BUS_ERR_INVALID);
    EXPECT_EQ(bus_send_control(nullptr, 1, nullptr, 0), BUS_ERR_INVALID);
    EXPECT_EQ(tt_sent_count(), 0u);
    EXPECT_EQ(bus_send_control(a, 32, nullptr, 0), -1) << "nobody subscribed to bit 31";
    EXPECT_EQ(bus_send_control(a, BUS_MSG_HELLO, nullptr, 0), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    // A control id n goes to group bit n - 1, so 32 gives bit 31. The send was recorded even
    // though it returned -1.
    EXPECT_EQ(s[0].group, 1u << 31);
    EXPECT_EQ(s[1].group, BUS_GROUP_HELLO);
    EXPECT_EQ(s[1].frame.src, 1u);
    EXPECT_EQ(s[1].frame.dst, 0u);
    (void)b;
}

TEST_F(Control, AnnounceAllocationFailureAndMissingEndpoint)
{
    bus_endpoint *a = make(1);
    settle();
    EXPECT_EQ(bus_announce(nullptr), BUS_ERR_INVALID);
    // The id list needs an allocation, so its failure has to stop the announcement before any
    // send.
    bus_platform_fail_alloc(0, 1);
    EXPECT_EQ(bus_announce(a), BUS_ERR_NOMEM);
    EXPECT_EQ(tt_sent_count(), 0u);
}

TEST_F(Control, PeersForgetAnEndpointThatSaysGoodbye)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_endpoint *c = make(3);
    bus_attach(b, 40, rec<1>);
    settle();
    // Destroying b sends its goodbye, but a and c drop their entries for it only once the pump
    // delivers that frame.
    destroy(b);
    pump();
    EXPECT_EQ(peers(a), (Peers{{3, {2, 1, 3}}}));
    EXPECT_TRUE(peers(c).empty()) << "a has no ordinary id to answer c's hello with";
    // A message for 40 now goes nowhere.
    tt_clear_sent();
    // With b forgotten and 40 absent from c's list, no peer qualifies for forwarding. That is
    // still a successful send.
    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 0u);
}

} // namespace
