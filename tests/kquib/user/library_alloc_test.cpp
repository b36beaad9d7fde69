// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// libkquib under the failure sweep, over the in-memory test transport.
// Every allocation of the library and of the bus core, the library's own
// mutex and condition variable set-up, and every transport operation it
// calls may fail in kquib_create, kquib_attach and kquib_detach (the first
// handler of an id announces it, the last one withdraws it), kquib_send
// and kquib_sendto, kquib_dispatch and kquib_destroy. A failed call gives
// its documented result, the endpoint then does what it reported it can
// do, and nothing is left behind (blocks, handles, locks, mutexes).
// The same calls over the netlink transport are swept in the qemu guest
// (tests/kquib/guest/library_sweep_guest_test.cpp).
#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "../bus_faults.h"
#include "../bus_wire.h"
#include "library_faults.h"
#include "library_support.h"

using namespace libtest;
using namespace kqfaults;

namespace {

int u1, u2, u3;

// What the library and the transport hold: blocks, the transport's handles
// and locks, and the library's mutexes and condition variables.
int64_t held()
{
    return bus_platform_live_blocks() + (int64_t{tt_open_handles()} << 16) +
           (int64_t{tt_live_locks()} << 32) + (int64_t{kquib_fault_live_objects()} << 48);
}

fault_source allocations()
{
    fault_source s = bus_alloc_faults();
    s.live = held;
    return s;
}

fault_source mutexes()
{
    return library_seam_faults(KQUIB_FAULT_MUTEX, "library mutex set-up", held);
}

fault_source transport(tt_op op, const char *name)
{
    return test_transport_faults(op, name, held);
}

// The sends recorded since the last tt_clear_sent.
bool sent_any(const std::function<bool(const bustest::Sent &)> &match)
{
    for (const bustest::Sent &s : bustest::sent())
        if (match(s))
            return true;
    return false;
}

// A control message of `own` that the transport refused (every test here
// has a listener, so a refused broadcast is an injected failure).
bool refused(uint32_t own, uint32_t msg)
{
    return sent_any([&](const bustest::Sent &s) {
        return s.own == own && s.frame.msg == msg && s.result == -1;
    });
}

bool went_out(uint32_t own, uint32_t msg)
{
    return sent_any([&](const bustest::Sent &s) {
        return s.own == own && s.frame.msg == msg && s.result == 0;
    });
}

bool tried(uint32_t own, uint32_t dst, uint32_t msg)
{
    return sent_any([&](const bustest::Sent &s) {
        return s.own == own && s.dst == dst && s.group == 0 && s.frame.msg == msg;
    });
}

std::vector<int> tags(const std::vector<Call> &calls)
{
    std::vector<int> t;
    for (const Call &c : calls)
        t.push_back(c.tag);
    return t;
}

std::vector<uint8_t> frame_from(uint32_t sender, uint32_t msg, const std::vector<uint8_t> &p)
{
    return kqwire::make_frame(sender, msg, p.data(), uint32_t(p.size()));
}

void inject(uint32_t to, const std::vector<uint8_t> &f, uint32_t sender)
{
    ASSERT_EQ(tt_inject(to, f.data(), uint32_t(f.size()), uint32_t(f.size()), sender), 0);
}

// The errno a failed creation must leave: 0 stands for any but 0.
using errno_rule = std::function<int()>;

class LibrarySweep : public LibTest {
protected:
    // Ends a run: destroys every endpoint, checks that the transport got
    // everything back and starts it afresh (handle numbers are never
    // reused otherwise).
    void drop_all()
    {
        for (kquib_endpoint *ep : eps_)
            EXPECT_EQ(kquib_destroy(ep), BUS_OK);
        eps_.clear();
        EXPECT_EQ(tt_open_handles(), 0);
        EXPECT_EQ(tt_live_locks(), 0);
        EXPECT_EQ(tt_locks_held(), 0);
        EXPECT_EQ(kquib_fault_live_objects(), 0);
        tt_reset();
        take_calls();
    }

    // Forgets an endpoint that the operation destroyed itself.
    void forget(kquib_endpoint *ep)
    {
        for (auto it = eps_.begin(); it != eps_.end(); ++it)
            if (*it == ep) {
                eps_.erase(it);
                return;
            }
    }

    // A new endpoint among a peer that handles 40: NULL with errno set, or an
    // endpoint that announces what it attaches, learns the peer's ids from the
    // answer to its hello, exchanges messages with the peer both ways and is
    // forgotten once destroyed. A hello that the transport refused is ignored
    // (the endpoint goes on without knowing its peers): it learns them from
    // their next announcement.
    bool create_and_use(fault_run &run, kquib_endpoint *peer, const errno_rule &want)
    {
        const int32_t handles_before = tt_open_handles();
        tt_clear_sent();
        errno = 0;
        kquib_endpoint *ep = kquib_create(5);
        const int err = errno;
        run.stop();
        if (!ep) {
            EXPECT_NE(err, 0) << "no reason given";
            if (want() != 0) {
                EXPECT_EQ(err, want());
            }
            EXPECT_EQ(tt_open_handles(), handles_before) << "handles of the failed creation left";
            return false;
        }
        eps_.push_back(ep);
        const bool hello_lost = refused(5, BUS_MSG_HELLO);

        EXPECT_EQ(kquib_attach(ep, 41, rec<2>, &u2), BUS_OK);
        pump();
        take_calls();
        EXPECT_EQ(kquib_send(peer, 41, "b", 1), BUS_OK);
        pump();
        std::vector<Call> c = take_calls();
        EXPECT_EQ(tags(c), std::vector<int>{2}) << "the peer did not learn the attached id";
        if (hello_lost) {
            // The peer's next announcement tells it.
            EXPECT_EQ(kquib_attach(peer, 42, rec<3>, &u3), BUS_OK);
            pump();
        }
        EXPECT_EQ(kquib_send(ep, 40, "a", 1), BUS_OK);
        pump();
        c = take_calls();
        EXPECT_EQ(tags(c), std::vector<int>{1}) << "the endpoint did not learn the peer's ids";
        if (c.size() == 1) {
            EXPECT_EQ(c[0].sender, 5u);
        }
        if (hello_lost) {
            EXPECT_EQ(kquib_detach(peer, 42, rec<3>, &u3), BUS_OK);
        }

        destroy(ep);
        pump();
        tt_clear_sent();
        EXPECT_EQ(kquib_send(peer, 41, "b", 1), BUS_OK);
        EXPECT_FALSE(tried(100, 5, 41)) << "the peer did not hear the goodbye";
        pump();
        take_calls();
        return !hello_lost;
    }
};

TEST_F(LibrarySweep, Creation)
{
    kquib_endpoint *peer = nullptr;
    sweep_scenario s;
    s.name = "kquib_create";
    s.prepare = [&] {
        peer = make(100);
        ASSERT_NE(peer, nullptr);
        ASSERT_EQ(kquib_attach(peer, 40, rec<1>, &u1), BUS_OK);
        settle();
    };
    s.cleanup = [&] { drop_all(); };

    // The creation's own announcement may go missing (its result is not
    // looked at, and it lists control ids only), so a run may succeed with
    // an allocation or a send failed.
    s.operation = [&](fault_run &run) {
        return create_and_use(run, peer, [] { return ENOMEM; });
    };
    sweep_both_modes(allocations(), s);
    s.operation = [&](fault_run &run) {
        return create_and_use(run, peer, [] { return 0; });
    };
    sweep_both_modes(transport(TT_SEND, "transport send"), s);

    s.strict = true;
    s.operation = [&](fault_run &run) {
        return create_and_use(run, peer, [] { return kquib_fault_last_error(); });
    };
    sweep_both_modes(mutexes(), s);
    s.operation = [&](fault_run &run) {
        return create_and_use(run, peer, [] { return 0; });
    };
    for (const transport_op &t : creation_operations())
        sweep_both_modes(transport(t.op, t.name), s);
}

// An attach: the first handler of an id (library entries, the core entry
// and the announcement) or a further one (only a library entry). Refused
// with BUS_ERR_NOMEM and nothing announced, or attached, announced, and
// called for the peer's messages. An announcement the transport refused
// leaves the peer unaware of the id, as the announcements an endpoint
// makes on its own account do.
TEST_F(LibrarySweep, Attach)
{
    for (bool further : {false, true}) {
        SCOPED_TRACE(further ? "a further handler of an id" : "the first handler of an id");
        kquib_endpoint *ep = nullptr, *peer = nullptr;
        sweep_scenario s;
        s.name = further ? "kquib_attach of a further handler" : "kquib_attach of a first handler";
        s.strict = true;
        s.prepare = [&] {
            ep = make(5);
            peer = make(100);
            ASSERT_TRUE(ep && peer);
            if (further) {
                ASSERT_EQ(kquib_attach(ep, 40, rec<2>, &u2), BUS_OK);
            }
            settle();
        };
        s.operation = [&](fault_run &run) {
            tt_clear_sent();
            const int32_t rc = kquib_attach(ep, 40, rec<1>, &u1);
            run.stop();
            const bool announce_lost = refused(5, BUS_MSG_ANNOUNCE);
            if (rc != BUS_OK) {
                EXPECT_EQ(rc, BUS_ERR_NOMEM);
                EXPECT_TRUE(bustest::sent().empty()) << "a refused attach announced";
            }
            pump();
            take_calls();
            EXPECT_EQ(kquib_send(peer, 40, "x", 1), BUS_OK);
            pump();
            std::vector<int> want;
            if (rc == BUS_OK && !announce_lost)
                want.push_back(1);
            if (further)
                want.push_back(2);
            EXPECT_EQ(tags(take_calls()), want);
            if (rc == BUS_OK) {
                EXPECT_EQ(kquib_detach(ep, 40, rec<1>, &u1), BUS_OK);
            }
            pump();
            take_calls();
            return rc == BUS_OK && !announce_lost;
        };
        s.cleanup = [&] { drop_all(); };
        sweep_both_modes(allocations(), s);
        if (!further)
            sweep_both_modes(transport(TT_SEND, "transport send"), s);
    }
}

// A detach of the last handler of an id always succeeds. When its
// announcement cannot be allocated or sent, the peer keeps the old list
// and goes on forwarding the id, which the endpoint then drops.
TEST_F(LibrarySweep, DetachOfTheLastHandler)
{
    kquib_endpoint *ep = nullptr, *peer = nullptr;
    sweep_scenario s;
    s.name = "kquib_detach of the last handler";
    s.strict = true;
    s.prepare = [&] {
        ep = make(5);
        peer = make(100);
        ASSERT_TRUE(ep && peer);
        ASSERT_EQ(kquib_attach(ep, 40, rec<1>, &u1), BUS_OK);
        settle();
    };
    s.operation = [&](fault_run &run) {
        tt_clear_sent();
        EXPECT_EQ(kquib_detach(ep, 40, rec<1>, &u1), BUS_OK);
        run.stop();
        const bool announced = went_out(5, BUS_MSG_ANNOUNCE);
        pump();
        tt_clear_sent();
        EXPECT_EQ(kquib_send(peer, 40, "x", 1), BUS_OK);
        EXPECT_EQ(tried(100, 5, 40), !announced);
        pump();
        EXPECT_TRUE(take_calls().empty()) << "a detached handler was called";
        EXPECT_EQ(kquib_attach(ep, 40, rec<1>, &u1), BUS_OK);
        pump();
        return announced;
    };
    s.cleanup = [&] { drop_all(); };
    sweep_both_modes(allocations(), s);
    sweep_both_modes(transport(TT_SEND, "transport send"), s);
}

// kquib_send to its own handler and two peers, and kquib_sendto one of
// them: BUS_ERR_FAILED at the first send the transport refused, with the
// frames before it delivered and none after it; otherwise every handler
// of the id is called once.
TEST_F(LibrarySweep, SendAndSendto)
{
    kquib_endpoint *ep = nullptr;
    sweep_scenario s;
    s.name = "kquib_send and kquib_sendto";
    s.strict = true;
    s.prepare = [&] {
        ep = make(5);
        kquib_endpoint *p1 = make(100), *p2 = make(101);
        ASSERT_TRUE(ep && p1 && p2);
        ASSERT_EQ(kquib_attach(ep, 40, rec<1>, &u1), BUS_OK);
        ASSERT_EQ(kquib_attach(p1, 40, rec<2>, &u2), BUS_OK);
        ASSERT_EQ(kquib_attach(p2, 40, rec<3>, &u3), BUS_OK);
        settle();
    };
    s.operation = [&](fault_run &run) {
        tt_clear_sent();
        const int32_t rc = kquib_send(ep, 40, "m", 1);
        const int32_t rc_to = kquib_sendto(ep, 40, "t", 1, 101);
        run.stop();
        // The frames of kquib_send in the order they were tried.
        std::vector<bustest::Sent> tries;
        for (const bustest::Sent &x : bustest::sent())
            if (x.own == 5 && x.frame.msg == 40 && x.frame.payload == std::vector<uint8_t>{'m'})
                tries.push_back(x);
        std::vector<int> want;
        for (size_t i = 0; i < tries.size(); i++) {
            SCOPED_TRACE(i);
            if (tries[i].result != 0) {
                EXPECT_EQ(rc, BUS_ERR_FAILED);
                EXPECT_EQ(i + 1, tries.size()) << "sent on after a failure";
                break;
            }
            want.push_back(tries[i].dst == 5 ? 1 : tries[i].dst == 100 ? 2 : 3);
        }
        if (rc == BUS_OK) {
            EXPECT_EQ(tries.size(), 3u);
        } else {
            EXPECT_EQ(rc, BUS_ERR_FAILED);
        }
        if (rc_to == BUS_OK) {
            want.push_back(3);
        } else {
            EXPECT_EQ(rc_to, BUS_ERR_FAILED);
        }
        pump();
        std::vector<int> got = tags(take_calls());
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        return rc == BUS_OK && rc_to == BUS_OK;
    };
    s.cleanup = [&] { drop_all(); };
    sweep_both_modes(transport(TT_SEND, "transport send"), s);
}

// One dispatch of three waiting frames: an announcement of a peer it did
// not know, a hello of an endpoint that wants an answer, and a message for
// its handler. It gives the number of frames it took in (those it could
// not take wait for the next dispatch); an announcement it could not store
// or a hello it could not answer is dropped (the endpoint goes on); the
// handler is called once for every message taken in.
TEST_F(LibrarySweep, DispatchOfControlMessagesAndAMessage)
{
    kquib_endpoint *ep = nullptr, *asker = nullptr;
    int owed = 0; // messages for the handler queued and not yet handled
    sweep_scenario s;
    s.name = "kquib_dispatch";
    s.strict = true;
    s.prepare = [&] {
        ep = make(5);
        asker = make(701);
        ASSERT_TRUE(ep && asker);
        ASSERT_EQ(kquib_attach(ep, 40, rec<1>, &u1), BUS_OK);
        settle();
        owed = 0;
    };
    s.operation = [&](fault_run &run) {
        const int fd = kquib_fd(ep);
        const uint32_t waiting = tt_pending(fd) + 3;
        inject(5, frame_from(702, BUS_MSG_ANNOUNCE, kqwire::ids_payload({41, 42})), 702);
        inject(5, frame_from(701, BUS_MSG_HELLO, {}), 701);
        inject(5, frame_from(703, 40, {'m'}), 703);
        owed++;
        tt_clear_sent();
        const int32_t n = kquib_dispatch(ep);
        run.stop();
        EXPECT_GE(n, 0);
        EXPECT_EQ(uint32_t(n) + tt_pending(fd), waiting) << "a frame went missing";
        for (const Call &c : take_calls()) {
            EXPECT_EQ(c.tag, 1);
            EXPECT_EQ(c.sender, 703u);
            owed--;
        }
        // The message is queued last: while anything waits, it does.
        EXPECT_EQ(owed, tt_pending(fd) > 0 ? 1 : 0);
        // (Twice when a hello of the run before was still waiting.)
        bool answered = false;
        for (const bustest::Sent &x : bustest::sent())
            if (x.own == 5 && x.dst == 701 && x.group == 0 && x.frame.msg == BUS_MSG_ANNOUNCE &&
                x.result == 0) {
                EXPECT_EQ(bustest::as_ids(x.frame.payload), std::vector<uint32_t>{40});
                answered = true;
            }
        // 702 has no socket: a send to it finds it gone and forgets it,
        // so the next run meets it as a new peer again.
        tt_clear_sent();
        EXPECT_EQ(kquib_send(ep, 41, "k", 1), BUS_OK);
        const bool learnt = tried(5, 702, 41);
        EXPECT_GE(kquib_dispatch(asker), 0);
        take_calls();
        return tt_pending(fd) == 0 && owed == 0 && answered && learnt;
    };
    s.cleanup = [&] { drop_all(); };
    sweep_both_modes(allocations(), s);
    sweep_both_modes(transport(TT_SEND, "transport send"), s);
    // The receive after the last frame finds nothing anyway: failing it
    // changes nothing.
    s.strict = false;
    sweep_both_modes(transport(TT_RECV, "transport recv"), s);
}

// kquib_destroy always succeeds and lets go of everything. A goodbye the
// transport refused leaves the peers with a stale entry: the next forward
// to it finds the socket gone, forgets it, and still reaches the peers
// behind it.
TEST_F(LibrarySweep, Destroy)
{
    kquib_endpoint *p1 = nullptr;
    sweep_scenario s;
    s.name = "kquib_destroy";
    s.strict = true;
    s.arms_itself = true;
    s.prepare = [&] {
        p1 = make(100);
        kquib_endpoint *p2 = make(101);
        ASSERT_TRUE(p1 && p2);
        ASSERT_EQ(kquib_attach(p2, 40, rec<2>, &u2), BUS_OK);
        settle();
    };
    s.operation = [&](fault_run &run) {
        kquib_endpoint *ep = make(5);
        EXPECT_NE(ep, nullptr);
        if (!ep)
            return false;
        EXPECT_EQ(kquib_attach(ep, 40, rec<1>, &u1), BUS_OK);
        settle();
        const int32_t handles = tt_open_handles();
        run.arm_here();
        EXPECT_EQ(kquib_destroy(ep), BUS_OK);
        run.stop();
        forget(ep);
        EXPECT_EQ(tt_open_handles(), handles - 3);
        const bool said_goodbye = went_out(5, BUS_MSG_GOODBYE);
        pump();
        tt_clear_sent();
        // p1 learnt 5 after 101, so 5 is tried first.
        EXPECT_EQ(kquib_send(p1, 40, "z", 1), BUS_OK);
        EXPECT_EQ(tried(100, 5, 40), !said_goodbye);
        pump();
        EXPECT_EQ(tags(take_calls()), std::vector<int>{2});
        tt_clear_sent();
        EXPECT_EQ(kquib_send(p1, 40, "z", 1), BUS_OK);
        EXPECT_FALSE(tried(100, 5, 40)) << "a peer that is gone is still forwarded to";
        pump();
        take_calls();
        return said_goodbye;
    };
    s.cleanup = [&] { drop_all(); };
    sweep_both_modes(transport(TT_SEND, "transport send"), s);
}

} // namespace
