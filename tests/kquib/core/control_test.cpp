// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The control protocol between real endpoints: announcements, hellos,
// goodbyes and the peer tables they keep.
#include <vector>

#include "bus_test_support.h"

using namespace bustest;

namespace {

using Ids = std::vector<uint32_t>;
using Peers = std::vector<std::pair<uint32_t, Ids>>;

class Control : public BusTest {};

TEST_F(Control, EndpointsLearnEachOthersIdsFromAnnouncementsAndHellos)
{
    bus_endpoint *a = make(1);
    bus_attach(a, 40, rec<1>);
    settle();
    // b comes later: a's announcement is long gone, b's hello asks for it.
    bus_endpoint *b = make(2);
    auto s = sent();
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
    EXPECT_EQ(as_ids(s.back().frame.payload), (Ids{33, 20480, 20481, 40, 2, 1, 3}))
        << "broadcasts list everything";
    settle();
    tt_clear_sent();
    EXPECT_EQ(on_hello(a, nullptr, 0, 9), -1) << "nobody at 9";
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(as_ids(s[0].frame.payload), (Ids{33, 20480, 40}));
    EXPECT_EQ(s[0].dst, 9u);
    EXPECT_EQ(on_hello(nullptr, nullptr, 0, 9), BUS_ERR_INVALID);

    tt_clear_sent();
    bus_platform_fail_alloc(0, 1);
    EXPECT_EQ(on_hello(a, nullptr, 0, 9), BUS_ERR_NOMEM);
    EXPECT_EQ(tt_sent_count(), 0u);
}

TEST_F(Control, HelloToAnEndpointWithOnlyBuiltInsGetsNoAnswer)
{
    bus_endpoint *a = make(1);
    settle();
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
    EXPECT_EQ(peers(a), (Peers{{8, {50}}, {7, {40, 41}}}));

    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
        int32_t expect;
    } refused[] = {
        {"id 0 first", id_bytes({0, 60}), BUS_ERR_FORMAT},
        {"id 0 last", id_bytes({60, 61, 0}), BUS_ERR_FORMAT},
        {"three bytes", {60, 0, 0}, BUS_ERR_INVALID},
        {"empty", {}, BUS_ERR_INVALID},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(on_announce(a, c.payload.empty() ? "" : (const void *)c.payload.data(),
                              uint32_t(c.payload.size()), 7),
                  c.expect);
        EXPECT_EQ(peers(a), (Peers{{8, {50}}, {7, {40, 41}}})) << "nothing changes";
    }
    EXPECT_EQ(on_announce(a, nullptr, 8, 7), BUS_ERR_INVALID);
    EXPECT_EQ(on_announce(nullptr, "abcd", 4, 7), BUS_ERR_INVALID);

    // A second announcement replaces the list in place.
    EXPECT_EQ(announce(id_bytes({42, 43, 44}), 7), BUS_OK);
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
    bus_platform_fail_alloc(0, 1); // the id array
    EXPECT_EQ(on_announce(a, p.data(), 4, 7), BUS_ERR_NOMEM);
    bus_platform_fail_alloc(1, 1); // the entry of a new peer
    EXPECT_EQ(on_announce(a, p.data(), 4, 7), BUS_ERR_NOMEM);
    EXPECT_TRUE(peers(a).empty());
    EXPECT_EQ(bus_platform_live_blocks(), base);

    EXPECT_EQ(on_announce(a, p.data(), 4, 7), BUS_OK);
    auto q = id_bytes({41, 42});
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
    for (auto payload : {id_bytes({41, 0}), std::vector<uint8_t>{1, 0, 0}}) {
        frame_build(f.data(), 2, BUS_MSG_ANNOUNCE, payload.data(), uint32_t(payload.size()), 0);
        uint32_t len = frame_length(f.data());
        ASSERT_EQ(tt_inject(1, f.data(), len, len, 2), 0);
        EXPECT_EQ(bus_receive(a), BUS_OK);
        EXPECT_EQ(peers(a), (Peers{{2, {40, 2, 1, 3}}}));
    }
}

TEST_F(Control, GoodbyeRemovesTheSenderOnly)
{
    bus_endpoint *a = make(1);
    settle();
    auto p = id_bytes({40});
    on_announce(a, p.data(), 4, 7);
    on_announce(a, p.data(), 4, 8);
    EXPECT_EQ(on_goodbye(a, nullptr, 0, 9), BUS_ERR_FAILED) << "unknown peer";
    EXPECT_EQ(peers(a).size(), 2u);
    EXPECT_EQ(on_goodbye(a, nullptr, 0, 7), BUS_OK);
    EXPECT_EQ(peers(a), (Peers{{8, {40}}}));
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
    EXPECT_EQ(bus_platform_live_blocks(), live);
    EXPECT_EQ(a->peers_refused, 1u);
    auto q = id_bytes({41, 40});
    EXPECT_EQ(on_announce(a, q.data(), 8, 7), BUS_OK) << "a known peer";
    EXPECT_EQ(peers(a), (Peers{{8, {40}}, {7, {41, 40}}}));
    EXPECT_EQ(a->peer_count, 2u);

    EXPECT_EQ(on_goodbye(a, nullptr, 0, 8), BUS_OK);
    EXPECT_EQ(on_announce(a, p.data(), 4, 9), BUS_OK);
    EXPECT_EQ(a->peers_refused, 1u);
    // 7 and 9 have no endpoint behind them: the forward forgets both.
    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_OK);
    EXPECT_EQ(a->peer_count, 0u);
    EXPECT_EQ(on_announce(a, p.data(), 4, 10), BUS_OK);
    EXPECT_EQ(on_announce(a, p.data(), 4, 11), BUS_OK);
    EXPECT_EQ(on_announce(a, p.data(), 4, 12), BUS_ERR_NOMEM);

    ASSERT_EQ(bus_set_peer_limit(a, 0), BUS_OK);
    for (uint32_t id = 20; id < 40; ++id)
        EXPECT_EQ(on_announce(a, p.data(), 4, id), BUS_OK) << "no limit";
    EXPECT_EQ(a->peer_count, 22u);
    EXPECT_EQ(a->peers_refused, 2u);
}

TEST_F(Control, SendControlIdRange)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    settle();
    EXPECT_EQ(bus_send_control(a, 0, nullptr, 0), BUS_ERR_INVALID);
    EXPECT_EQ(bus_send_control(a, 33, nullptr, 0), BUS_ERR_INVALID);
    EXPECT_EQ(bus_send_control(nullptr, 1, nullptr, 0), BUS_ERR_INVALID);
    EXPECT_EQ(tt_sent_count(), 0u);
    EXPECT_EQ(bus_send_control(a, 32, nullptr, 0), -1) << "nobody subscribed to bit 31";
    EXPECT_EQ(bus_send_control(a, BUS_MSG_HELLO, nullptr, 0), BUS_OK);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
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
    destroy(b);
    pump();
    EXPECT_EQ(peers(a), (Peers{{3, {2, 1, 3}}}));
    EXPECT_TRUE(peers(c).empty()) << "a has no ordinary id to answer c's hello with";
    // A message for 40 now goes nowhere.
    tt_clear_sent();
    EXPECT_EQ(bus_send(a, 40, "x", 1), BUS_OK);
    EXPECT_EQ(tt_sent_count(), 0u);
}

} // namespace
