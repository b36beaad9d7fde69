// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Every allocation and transport set-up call of the bus core may fail:
// endpoint creation, attach and detach on an up endpoint, peer-table
// updates and hello answers under the failure sweep, over the in-memory
// transport. After a failed step the endpoint is checked with nothing
// failing: it does what it reported it can do.
#include "bus_test_support.h"

#include <algorithm>

#include "../bus_faults.h"
#include "../bus_wire.h"
#include "core/bus_control.h"
#include "support/fault_sweep.h"

using namespace bustest;
using namespace kqfaults;

namespace {

// What an endpoint holds besides its blocks: handles and locks.
int64_t bus_resources()
{
    return bus_platform_live_blocks() + (int64_t{tt_open_handles()} << 20) +
           (int64_t{tt_live_locks()} << 40);
}

std::vector<uint32_t> ids_of_peer(const bus_endpoint *ep, uint32_t peer)
{
    for (auto &p : peers(ep))
        if (p.first == peer)
            return p.second;
    return {};
}

bool knows_peer(const bus_endpoint *ep, uint32_t peer)
{
    for (auto &p : peers(ep))
        if (p.first == peer)
            return true;
    return false;
}

class BusAllocSweep : public BusTest {
public:
    // Endpoints made by prepare, destroyed by cleanup (not by TearDown).
    bus_endpoint *temp(uint32_t id)
    {
        bus_endpoint *ep = bus_endpoint_create(id);
        EXPECT_NE(ep, nullptr);
        temps_.push_back(ep);
        return ep;
    }
    // Destroys them, checks that nothing of them is left and starts the
    // transport afresh (its handle numbers are never reused otherwise).
    void drop_temps()
    {
        for (bus_endpoint *ep : temps_)
            bus_endpoint_destroy(ep);
        temps_.clear();
        EXPECT_EQ(tt_open_handles(), 0);
        EXPECT_EQ(tt_live_locks(), 0);
        EXPECT_EQ(tt_locks_held(), 0);
        tt_reset();
        calls().clear();
    }
    // bus_receive on the given endpoints until none has a frame waiting.
    void pump_all()
    {
        for (bool more = true; more;) {
            more = false;
            for (bus_endpoint *ep : temps_) {
                while (tt_pending(bus_get_main_handle(ep)) > 0) {
                    bus_receive(ep);
                    more = true;
                }
            }
        }
    }
    std::vector<bus_endpoint *> temps_;
};

// A new endpoint among one peer: none, or an endpoint with all three
// built-in handlers that learns the peer's ids, is learnt by it, and
// exchanges messages with it both ways.
bool create_and_use(BusAllocSweep &t, fault_run &run)
{
    const int32_t handles_before = tt_open_handles();
    bus_endpoint *ep = bus_endpoint_create(5);
    run.stop();
    if (!ep) {
        EXPECT_EQ(tt_open_handles(), handles_before);
        return false;
    }
    t.temps_.push_back(ep);
    bus_endpoint *peer = t.temps_.front();
    EXPECT_EQ(handler_ids(ep), (Ids{2, 1, 3}));
    EXPECT_EQ(ep->group_mask, 7u);
    EXPECT_EQ(bus_attach(peer, 40, rec<1>), 0);
    EXPECT_EQ(bus_attach(ep, 41, rec<2>), 0);
    t.pump_all();
    // The peer's broadcast lists every id, its answer to the hello of the
    // creation only the ordinary ones.
    const Ids learnt = ids_of_peer(ep, 100);
    EXPECT_NE(std::find(learnt.begin(), learnt.end(), 40u), learnt.end());
    EXPECT_EQ(ids_of_peer(peer, 5), (Ids{41, 2, 1, 3}));
    calls().clear();
    EXPECT_EQ(bus_send(ep, 40, "a", 1), 0);
    EXPECT_EQ(bus_send(peer, 41, "b", 1), 0);
    t.pump_all();
    EXPECT_EQ(call_tags(), (std::vector<int>{1, 2}));
    EXPECT_EQ(bus_detach(peer, 40, rec<1>), 0);
    t.temps_.pop_back();
    bus_endpoint_destroy(ep);
    t.pump_all();
    EXPECT_FALSE(knows_peer(peer, 5)) << "the goodbye was not heard";
    return true;
}

TEST_F(BusAllocSweep, EndpointCreation)
{
    sweep_scenario s;
    s.name = "bus_endpoint_create";
    s.prepare = [&] {
        temp(100);
        pump_all();
    };
    s.operation = [&](fault_run &run) { return create_and_use(*this, run); };
    s.cleanup = [&] { drop_temps(); };
    // The creation's own announcement may go missing (its result is not
    // looked at, and it lists control ids only), so a run may succeed with
    // an allocation failed.
    sweep_both_modes(bus_alloc_faults(), s);

    s.strict = true;
    for (const transport_op &t : creation_operations())
        sweep_both_modes(test_transport_faults(t.op, t.name, bus_resources), s);
}

// An attach on an up endpoint: -4 and nothing attached, or attached and
// announced, so that the peer forwards the id.
TEST_F(BusAllocSweep, AttachOnAnUpEndpoint)
{
    bus_endpoint *a = nullptr, *peer = nullptr;
    sweep_scenario s;
    s.name = "bus_attach";
    s.strict = true;
    s.prepare = [&] {
        a = temp(5);
        peer = temp(100);
        pump_all();
        tt_clear_sent();
    };
    s.operation = [&](fault_run &run) {
        const uint32_t sent_before = tt_sent_count();
        const int32_t rc = bus_attach(a, 40, rec<1>);
        run.stop();
        if (rc != 0) {
            EXPECT_EQ(rc, BUS_ERR_NOMEM);
            EXPECT_EQ(handler_ids(a), (Ids{2, 1, 3}));
            EXPECT_EQ(tt_sent_count(), sent_before) << "a refused attach announced";
            return false;
        }
        pump_all();
        EXPECT_EQ(ids_of_peer(peer, 5), (Ids{40, 2, 1, 3}));
        calls().clear();
        EXPECT_EQ(bus_send(peer, 40, "x", 1), 0);
        pump_all();
        EXPECT_EQ(call_tags(), (std::vector<int>{1}));
        EXPECT_EQ(bus_detach(a, 40, rec<1>), 0);
        pump_all();
        return true;
    };
    s.cleanup = [&] { drop_temps(); };
    sweep_both_modes(bus_alloc_faults(), s);
}

// A detach on an up endpoint always succeeds; when its announcement
// cannot be allocated the peer keeps the old list (frames for the id then
// reach no handler and are dropped).
TEST_F(BusAllocSweep, DetachOnAnUpEndpoint)
{
    bus_endpoint *a = nullptr, *peer = nullptr;
    sweep_scenario s;
    s.name = "bus_detach";
    s.prepare = [&] {
        a = temp(5);
        peer = temp(100);
        EXPECT_EQ(bus_attach(a, 40, rec<1>), 0);
        pump_all();
    };
    s.operation = [&](fault_run &run) {
        const int32_t rc = bus_detach(a, 40, rec<1>);
        run.stop();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(handler_ids(a), (Ids{2, 1, 3}));
        pump_all();
        // The new list, or the one the peer had (which holds 40).
        const Ids seen = ids_of_peer(peer, 5);
        const bool announced = seen == (Ids{2, 1, 3});
        EXPECT_TRUE(announced || std::find(seen.begin(), seen.end(), 40u) != seen.end())
            << ::testing::PrintToString(seen);
        calls().clear();
        EXPECT_EQ(bus_send(peer, 40, "x", 1), 0);
        pump_all();
        EXPECT_TRUE(call_tags().empty());
        EXPECT_EQ(bus_attach(a, 40, rec<1>), 0);
        pump_all();
        return rc == 0 && announced;
    };
    s.cleanup = [&] { drop_temps(); };
    sweep_both_modes(bus_alloc_faults(), s);
}

std::vector<uint8_t> announcement(uint32_t sender, const Ids &ids)
{
    auto p = kqwire::ids_payload(ids);
    return kqwire::make_frame(sender, BUS_MSG_ANNOUNCE, p.data(), uint32_t(p.size()));
}

// An announcement received from a peer the endpoint did not know, and
// one that replaces a known peer's list: stored, or (-4 in the handler,
// which dispatch does not report) the table as it was.
TEST_F(BusAllocSweep, PeerTableUpdates)
{
    bus_endpoint *b = nullptr;
    for (bool known : {false, true}) {
        SCOPED_TRACE(known ? "known peer" : "new peer");
        sweep_scenario s;
        s.name = known ? "announcement replacing a peer's list" : "announcement of a new peer";
        // A new peer needs both the id array and the entry; a known one
        // only the array.
        s.strict = !known;
        s.prepare = [&] {
            b = temp(100);
            pump_all();
            if (known) {
                auto f = announcement(700, {40});
                ASSERT_EQ(tt_inject(100, f.data(), uint32_t(f.size()), uint32_t(f.size()), 700), 0);
                ASSERT_EQ(bus_receive(b), 0);
                ASSERT_EQ(ids_of_peer(b, 700), (Ids{40}));
            }
        };
        s.operation = [&](fault_run &run) {
            auto f = announcement(700, {42, 43});
            EXPECT_EQ(tt_inject(100, f.data(), uint32_t(f.size()), uint32_t(f.size()), 700), 0);
            EXPECT_EQ(bus_receive(b), 0);
            run.stop();
            const Ids now = ids_of_peer(b, 700);
            if (now == (Ids{42, 43}))
                return true;
            EXPECT_EQ(now, known ? (Ids{40}) : (Ids{}));
            EXPECT_EQ(peers(b).size(), known ? 1u : 0u);
            return false;
        };
        s.cleanup = [&] { drop_temps(); };
        sweep_both_modes(bus_alloc_faults(), s);
    }
}

// A hello from a new endpoint: answered with a unicast announcement of
// the ordinary ids, or (-4 in the handler) not answered at all.
TEST_F(BusAllocSweep, HelloAnswer)
{
    bus_endpoint *b = nullptr, *c = nullptr;
    sweep_scenario s;
    s.name = "hello answer";
    s.strict = true;
    s.prepare = [&] {
        b = temp(100);
        EXPECT_EQ(bus_attach(b, 40, rec<1>), 0);
        EXPECT_EQ(bus_attach(b, 20481, rec<2>), 0);
        c = temp(200);
        pump_all();
    };
    s.operation = [&](fault_run &run) {
        EXPECT_EQ(bus_send_control(c, BUS_MSG_HELLO, nullptr, 0), 0);
        tt_clear_sent();
        EXPECT_EQ(bus_receive(b), 0);
        run.stop();
        std::vector<Sent> answers;
        for (const Sent &x : sent())
            if (x.frame.msg == BUS_MSG_ANNOUNCE && x.group == 0 && x.dst == 200)
                answers.push_back(x);
        if (answers.empty())
            return false;
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].frame.src, 100u);
        EXPECT_EQ(as_ids(answers[0].frame.payload), (Ids{40}));
        pump_all();
        EXPECT_EQ(ids_of_peer(c, 100), (Ids{40}));
        return true;
    };
    s.cleanup = [&] { drop_temps(); };
    sweep_both_modes(bus_alloc_faults(), s);
}

} // namespace
