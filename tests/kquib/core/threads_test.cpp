// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Endpoints used from several threads: a detach waits for a handler that
// is running on another thread, and concurrent attach/detach, sending and
// dispatch keep the lists consistent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus_test_support.h"

using namespace bustest;

namespace {

class Threads : public BusTest {};

// A handler that tells the test it runs, then waits for permission to end.
struct Gate {
    // Guards the three flags below. Both sides wait on the one cv: the test for entered, the
    // handler for release.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, finished = false;
};
// The handler signature has no context argument, so the test's stack-local Gate is reached through
// this pointer. It must be set before a message for id 40 is dispatched.
Gate *g_gate;

int32_t blocking_handler(bus_endpoint *, const void *, uint32_t, uint32_t)
{
    std::unique_lock<std::mutex> l(g_gate->m);
    g_gate->entered = true;
    g_gate->cv.notify_all();
    // Waiting gives up m, which lets the test take it to set release. The predicate also covers a
    // release set before the wait begins.
    g_gate->cv.wait(l, [] { return g_gate->release; });
    g_gate->finished = true;
    return 0;
}

std::atomic<std::thread::id> g_detacher;
std::atomic<int> g_detacher_locks;

void count_detacher_locks(void *)
{
    // The hook also sees locks taken by other threads, such as the receiver, and these must not
    // count as the detacher's retries.
    if (std::this_thread::get_id() == g_detacher.load())
        g_detacher_locks.fetch_add(1);
}

TEST_F(Threads, DetachWaitsForTheRunningHandler)
{
    Gate gate;
    g_gate = &gate;
    bus_endpoint *a = make(1);
    ASSERT_EQ(bus_attach(a, 40, blocking_handler), BUS_OK);
    settle();
    ASSERT_EQ(bus_send(a, 40, "x", 1), BUS_OK);

    std::thread receiver([&] { EXPECT_EQ(bus_receive(a), BUS_OK); });
    {
        std::unique_lock<std::mutex> l(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(60), [&] { return gate.entered; }));
    }

    g_detacher_locks = 0;
    tt_set_lock_hook(count_detacher_locks, nullptr);
    std::atomic<bool> detached{false};
    std::atomic<bool> handler_done_first{false};
    std::thread detacher([&] {
        // Stored before the detach call so that its first lock is already counted.
        g_detacher = std::this_thread::get_id();
        EXPECT_EQ(bus_detach(a, 40, blocking_handler), BUS_OK);
        {
            std::lock_guard<std::mutex> l(gate.m);
            // If bus_detach returned while the handler was still blocked, finished would be read
            // as false here.
            handler_done_first = gate.finished;
        }
        detached = true;
    });
    // The detacher keeps coming back for state_lock while the handler
    // runs: it waits, and it lets go of the lock between looks.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Three ways out: 20 locks seen, a detach that returned too early, or the deadline. The two
    // checks that follow tell them apart.
    while (g_detacher_locks.load() < 20 && !detached.load() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GE(g_detacher_locks.load(), 20);
    EXPECT_FALSE(detached.load());
    {
        std::lock_guard<std::mutex> l(gate.m);
        // Set under m, so the handler cannot miss the change between testing its predicate and
        // going to sleep.
        gate.release = true;
    }
    gate.cv.notify_all();
    receiver.join();
    detacher.join();
    tt_set_lock_hook(nullptr, nullptr);
    EXPECT_TRUE(detached.load());
    EXPECT_TRUE(handler_done_first.load()) << "the entry went only after the handler";
    EXPECT_EQ(handler_ids(a), (std::vector<uint32_t>{2, 1, 3}));
    g_gate = nullptr;
}

std::atomic<int> g_hits;
int32_t counting(bus_endpoint *, const void *, uint32_t, uint32_t)
{
    g_hits.fetch_add(1);
    return 0;
}
// Handles only id 41, which the test never sends. A stray call would push g_hits above the
// expected total.
int32_t counting2(bus_endpoint *, const void *, uint32_t, uint32_t)
{
    g_hits.fetch_add(1);
    return 0;
}

TEST_F(Threads, ConcurrentAttachDetachSendAndDispatch)
{
    bus_endpoint *a = make(1);
    bus_endpoint *b = make(2);
    bus_attach(a, 40, counting);
    bus_attach(b, 40, counting);
    settle();
    // Reset only after the setup has settled and before the sender starts, so the total covers its
    // sends alone.
    g_hits = 0;
    constexpr int rounds = 300;
    std::atomic<bool> stop{false};

    std::thread churn([&] {
        for (int i = 0; i < rounds; ++i) {
            // Each round ends with 41 detached, so the final handler list must not contain it.
            bus_attach(a, 41, counting2);
            bus_detach(a, 41, counting2);
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < rounds; ++i)
            bus_send(a, 40, &i, sizeof i);
    });
    std::thread receiver([&] {
        while (!stop.load()) {
            if (bus_receive(a) == BUS_ERR_NOTHING)
                std::this_thread::yield();
        }
    });
    std::thread peer([&] {
        while (!stop.load()) {
            if (bus_receive(b) == BUS_ERR_NOTHING)
                std::this_thread::yield();
        }
    });
    churn.join();
    sender.join();
    // Drain what is still queued, then stop the receivers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Empty queues do not mean the last handler has returned. The receivers test stop only between
    // bus_receive calls, so joining them lets a running dispatch finish before g_hits is read.
    while ((tt_pending(a->main_handle) || tt_pending(b->main_handle)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    receiver.join();
    peer.join();
    // Both endpoints handle 40, so 300 sends give 600 hits: 300 in a and 300 in b.
    EXPECT_EQ(g_hits.load(), 2 * rounds) << "every send reached a and b once";
    EXPECT_EQ(handler_ids(a), (std::vector<uint32_t>{40, 2, 1, 3}));
    EXPECT_EQ(tt_locks_held(), 0);
}

} // namespace
