// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// libkquib used from several threads: a detach waits for the handler that
// runs in the dispatching thread, the id of the last handler is withdrawn
// once the pass is over, dispatches of one endpoint take turns, and
// handlers and other threads change the entries at the same time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "library_support.h"

using namespace libtest;

namespace {

// The fixture's endpoint list has no lock, so these tests call make, settle and pump only while
// none of their own threads runs; the threads work on plain endpoint pointers instead.
class LibraryThreads : public LibTest {};

// Bounds waits for things that should happen, so that a hang becomes a failed check; a passing
// test does not wait it out.
constexpr auto long_wait = std::chrono::seconds(60);

// A handler that says it runs, then waits for permission to end.
struct Gate {
    // Guards the three flags. Both sides wait on the one condition variable, so each wait rechecks
    // its own flag.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, finished = false;

    // Also returns at once if the handler entered earlier. A failed ASSERT leaves only this
    // helper, so the test still goes on to open the gate and join its threads.
    void wait_entered()
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, long_wait, [&] { return entered; }));
    }
    void open()
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    }
};

// The wait gives up the mutex, which lets the test see entered and set release. It has no time
// limit: a test must open the gate before it joins the dispatcher, and the Gate must outlive that
// join.
void gated(kquib_endpoint *, uint32_t, const void *, uint32_t, uint32_t, void *user)
{
    Gate *g = static_cast<Gate *>(user);
    std::unique_lock<std::mutex> l(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(l, [&] { return g->release; });
    g->finished = true;
}

// The handler detached itself and still runs.
void detach_self_then_wait(kquib_endpoint *ep, uint32_t msg_id, const void *p, uint32_t len,
                           uint32_t sender, void *user)
{
    // Detaching from inside the handler must not wait for that handler, or it would never return.
    // It comes before gated, so once entered is set the entry is already detached.
    EXPECT_EQ(kquib_detach(ep, msg_id, detach_self_then_wait, user), BUS_OK);
    gated(ep, msg_id, p, len, sender, user);
}

// A detach from another thread returns only once the running handler of
// the entry returned, whether the entry is still attached or its handler
// detached it already.
TEST_F(LibraryThreads, DetachWaitsUntilTheRunningHandlerReturned)
{
    const struct {
        const char *name;
        kquib_handler handler;
        bool another; // a further handler of the id, which still runs
    } cases[] = {
        {"an attached entry", gated, true},
        {"an entry its handler detached", detach_self_then_wait, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kquib_endpoint *a = make(1), *b = make(2);
        ASSERT_TRUE(a && b);
        Gate gate;
        ASSERT_EQ(kquib_attach(b, 40, c.handler, &gate), BUS_OK);
        if (c.another) {
            ASSERT_EQ(kquib_attach(b, 40, rec<1>, nullptr), BUS_OK);
        }
        settle();
        ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);

        std::thread dispatcher([&] { EXPECT_EQ(kquib_dispatch(b), 1); });
        gate.wait_entered();
        std::atomic<bool> detached{false};
        bool finished_first = false;
        std::thread detacher([&] {
            EXPECT_EQ(kquib_detach(b, 40, c.handler, &gate), BUS_OK);
            std::lock_guard<std::mutex> l(gate.m);
            finished_first = gate.finished;
            detached = true;
        });
        // Give the detacher every chance to return too early.
        for (int i = 0; i < 100 && !detached.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(detached.load());
        gate.open();
        detacher.join();
        dispatcher.join();
        EXPECT_TRUE(finished_first) << "detach returned while the handler ran";
        EXPECT_EQ(take_calls().size(), c.another ? 1u : 0u) << "the other handler still ran";
        destroy(a);
        destroy(b);
    }
}

// The last handler of 40 is detached from another thread while it runs:
// the core entry of 40 cannot go during the pass, and goes after it.
TEST_F(LibraryThreads, TheLastHandlersIdIsWithdrawnOnceThePassIsOver)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    Gate gate;
    ASSERT_EQ(kquib_attach(b, 40, gated, &gate), BUS_OK);
    settle();
    ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);
    std::thread dispatcher([&] { EXPECT_EQ(kquib_dispatch(b), 1); });
    gate.wait_entered();
    std::thread detacher([&] { EXPECT_EQ(kquib_detach(b, 40, gated, &gate), BUS_OK); });
    // Gives the detach time to start during the pass. The checks below hold for a late one too,
    // since the id is then withdrawn by the detach itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
    detacher.join();
    dispatcher.join();
    auto ann = announcements_of(2);
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_FALSE(lists(ann[0], 40));
    // Lets a take in b's shorter list; clearing what was sent afterwards means that any frame left
    // would be a's send of 40.
    pump();
    tt_clear_sent();
    ASSERT_EQ(kquib_send(a, 40, "x", 1), BUS_OK);
    EXPECT_TRUE(bustest::sent().empty());
}

int u1;
std::atomic<int> g_inside, g_overlap, g_hits;
// fetch_add returns the count before it: a lone call gets 0, a second one inside at the same time
// gets 1 and is noted as overlap. The yield widens the window for that.
void exclusive(kquib_endpoint *, uint32_t, const void *, uint32_t, uint32_t, void *)
{
    if (g_inside.fetch_add(1) != 0)
        g_overlap.fetch_add(1);
    std::this_thread::yield();
    g_inside.fetch_sub(1);
    g_hits.fetch_add(1);
}

TEST_F(LibraryThreads, DispatchesOfOneEndpointTakeTurns)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(b, 40, exclusive, nullptr), BUS_OK);
    settle();
    g_inside = g_overlap = g_hits = 0;
    constexpr int frames = 400;
    std::atomic<bool> sent_all{false};
    std::thread sender([&] {
        for (int i = 0; i < frames; i++)
            EXPECT_EQ(kquib_send(a, 40, &i, sizeof i), BUS_OK);
        sent_all = true;
    });
    // An empty dispatch does not end the loop, since the sender may still be busy. The end is
    // judged by the shared hit count because each thread sees only its own dispatch results.
    auto drain = [&] {
        auto deadline = std::chrono::steady_clock::now() + long_wait;
        while (g_hits.load() < frames && std::chrono::steady_clock::now() < deadline)
            if (kquib_dispatch(b) == 0)
                std::this_thread::yield();
    };
    std::thread d1(drain), d2(drain);
    sender.join();
    d1.join();
    d2.join();
    EXPECT_TRUE(sent_all.load());
    EXPECT_EQ(g_hits.load(), frames) << "every frame once";
    EXPECT_EQ(g_overlap.load(), 0) << "two handlers of one endpoint ran at once";
}

// Handlers attach and detach entries of their own and of other ids while
// other threads do the same, send, and dispatch.
void churn_in_handler(kquib_endpoint *ep, uint32_t msg_id, const void *, uint32_t, uint32_t,
                      void *)
{
    g_hits.fetch_add(1);
    // Each attach is undone before the handler returns, so every message finds the same entries
    // from this side. The rec<2> entry is never called, as a pass skips entries attached during
    // it.
    kquib_attach(ep, 41, rec<1>, nullptr);
    kquib_detach(ep, 41, rec<1>, nullptr);
    kquib_attach(ep, msg_id, rec<2>, nullptr);
    kquib_detach(ep, msg_id, rec<2>, nullptr);
}

TEST_F(LibraryThreads, EntriesChangeFromHandlersAndThreadsAtOnce)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(b, 40, churn_in_handler, nullptr), BUS_OK);
    ASSERT_EQ(kquib_attach(a, 50, rec<3>, nullptr), BUS_OK);
    settle();
    g_hits = 0;
    constexpr int rounds = 300;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; i < rounds; i++) {
            kquib_send(a, 40, &i, sizeof i);
            kquib_send(b, 50, &i, sizeof i);
        }
    });
    std::thread churn([&] {
        for (int i = 0; i < rounds; i++) {
            // churn_in_handler stays attached to 40 throughout, so b never withdraws 40 and a
            // keeps forwarding it; that is why the hits can be checked exactly. 41 has no lasting
            // handler and comes and goes.
            kquib_attach(b, 40, rec<4>, &u1);
            kquib_attach(b, 41, rec<4>, &u1);
            kquib_detach(b, 40, rec<4>, &u1);
            kquib_detach(b, 41, rec<4>, &u1);
        }
    });
    auto dispatch = [&](kquib_endpoint *ep) {
        while (!stop.load())
            if (kquib_dispatch(ep) == 0)
                std::this_thread::yield();
    };
    std::thread da(dispatch, a), db(dispatch, b);
    sender.join();
    churn.join();
    // All frames are sent by now, but some may still be queued; stopping the dispatchers before
    // the hits reach 300 would leave them there.
    auto deadline = std::chrono::steady_clock::now() + long_wait;
    while (g_hits.load() < rounds && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    da.join();
    db.join();
    EXPECT_EQ(g_hits.load(), rounds);
    // Dropped unchecked: how often rec<4> was attached when a 40 arrived depends on timing.
    take_calls();
}

} // namespace
