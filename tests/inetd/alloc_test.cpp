// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Every allocation and set-up call of the event loop may fail: the
// registrations and inet_init under the failure sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "seams/sysutil_fault_seam.h"
#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "support/capture.h"
#include "support/fault_sweep.h"
#include "support/isolated.h"
#include "support/loop_thread.h"

using testsupport::fault_run;
using testsupport::library_faults;
using testsupport::sweep_both_modes;
using testsupport::sweep_scenario;
namespace fault = sysutil::fault;

namespace {

// Signals from a loop callback to the test thread.
struct notice {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;

    void raise()
    {
        std::lock_guard<std::mutex> g(mu);
        ++count;
        cv.notify_all();
    }
    int value()
    {
        std::lock_guard<std::mutex> g(mu);
        return count;
    }
    bool wait_for(int n)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return count >= n; });
    }
};

notice readable;

int drain_handler(int fd, int)
{
    char buf[16];
    (void)recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    readable.raise();
    return 0;
}

void fired(void *arg, int)
{
    static_cast<notice *>(arg)->raise();
}

// Whether a timer with this id is registered and live.
bool timer_listed(int id, uint64_t *interval_ms)
{
    pthread_mutex_lock(&sysutil::inetd::lock);
    bool found = false;
    for (list_head *p = sysutil::inetd::timers.next; p != &sysutil::inetd::timers; p = p->next) {
        auto *e = list_entry(p, sysutil::inetd::timer_entry, node);
        if (e->id == id && e->handler != nullptr) {
            found = true;
            *interval_ms = e->interval_ms;
        }
    }
    pthread_mutex_unlock(&sysutil::inetd::lock);
    return found;
}

// A handler that registers a timer runs with the loop's lock held: only
// a recursive lock lets it through.
void ignore_timer(void *, int) {}

void register_from_handler(void *arg, int)
{
    EXPECT_GE(inet_add_high_precision_timer(fired, arg, 1, INET_TIMER_ONESHOT), 0);
}

// Runs in a fresh process (inet_init works once per process): the mutex
// set-up and the wake-up socket under the sweep. Each failure gives its
// documented result; after a failed lock set-up the loop stays
// uninitialised and the next call sets it up; after a failed wake-up
// socket the loop is initialised without it. Either way a handler can
// then register a timer without deadlocking the loop.
bool init_in_child(fault_run &run)
{
    return testsupport::run_sweep_in_child(run, [&](const testsupport::sweep_report_fn &report) {
        testsupport::output_capture out;
        const int fds_before = testsupport::open_descriptors();
        run.arm_here();
        const int rc = inet_init();
        run.stop();
        const int fds_after = testsupport::open_descriptors();
        const std::string printed = out.finish();
        report(rc == 0);

        const bool init = sysutil::inetd::initialised.load() != 0;
        if (rc == 0) {
            EXPECT_EQ(printed, "");
            EXPECT_GE(sysutil::inetd::wake_fd, 0);
        } else if (!init) {
            // The lock could not be set up: nothing printed, nothing open,
            // registrations refused until a later call succeeds.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(printed, "");
            EXPECT_EQ(fds_after, fds_before);
            EXPECT_EQ(inet_add_timer(fired, nullptr, 1, INET_TIMER_ONESHOT), -1);
            testsupport::output_capture again;
            EXPECT_EQ(inet_init(), 0);
            EXPECT_EQ(again.finish(), "");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(printed == "create sock failed!\ninit timer_triger_fd error.\n" ||
                        printed == "udp set nonblock socket failed!\ninit timer_triger_fd error.\n" ||
                        printed == "udp set bind socket failed!\ninit timer_triger_fd error.\n")
                << printed;
            EXPECT_EQ(sysutil::inetd::wake_fd, -1);
            EXPECT_EQ(fds_after, fds_before);
            testsupport::output_capture again;
            EXPECT_EQ(inet_init(), 0);
            EXPECT_EQ(again.finish(), "inetd has been initialized.\n");
        }
        // The loop works: a handler registers a timer under the loop's
        // lock, and that timer expires.
        // Registered before the loop starts, with a 1 ms ticker that keeps
        // its sleeps short: without a wake-up channel a timer added later
        // waits for the loop's current sleep to end.
        notice second;
        ASSERT_GE(inet_add_high_precision_timer(register_from_handler, &second, 1,
                                                INET_TIMER_ONESHOT),
                  0);
        ASSERT_GE(inet_add_high_precision_timer(ignore_timer, nullptr, 1, INET_TIMER_PERIODIC), 0);
        std::thread([] { inet_start_loop(); }).detach();
        EXPECT_TRUE(second.wait_for(1)) << "the loop deadlocked or stopped";
        unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
    });
}

// Defined first, so that a run of the whole program reaches it before
// the tests that start the loop in this process.
TEST(LoopInitSweep, MutexAndWakeUpSocketSetUp)
{
    if (sysutil::inetd::initialised.load() != 0)
        GTEST_SKIP() << "inet_init already ran in this process (run this test alone)";
    sweep_scenario s;
    s.name = "inet_init";
    s.strict = true;
    s.arms_itself = true;
    s.operation = init_in_child;
    sweep_both_modes(library_faults(fault::all_kinds, "every call"), s);
}

class LoopAllocSweep : public ::testing::Test {
protected:
    void SetUp() override { testsupport::start_loop_thread(); }
};

// The registration is watched at once: a byte written to the peer reaches
// the handler. A failed registration leaves nothing that makes the same
// descriptor a duplicate.
TEST_F(LoopAllocSweep, SocketRegistration)
{
    int fds[2] = {-1, -1};
    sweep_scenario s;
    s.name = "inet_add_socket";
    s.strict = true;
    s.prepare = [&] { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0); };
    s.operation = [&](fault_run &run) {
        const int id = inet_add_socket(fds[0], drain_handler, nullptr, nullptr);
        run.stop();
        if (id < 0) {
            EXPECT_EQ(id, -1);
            return false;
        }
        // A socket added while the loop waits is watched from its next
        // cycle on.
        testsupport::loop_sync();
        const int before = readable.value();
        EXPECT_EQ(send(fds[1], "x", 1, 0), 1);
        EXPECT_TRUE(readable.wait_for(before + 1)) << "the registered socket was not watched";
        EXPECT_EQ(inet_del_socket(id), 0);
        return true;
    };
    s.cleanup = [&] {
        testsupport::loop_quiesce();
        close(fds[0]);
        close(fds[1]);
    };
    sweep_both_modes(library_faults(fault::all_kinds, "every call"), s);
}

TEST_F(LoopAllocSweep, TimerInSeconds)
{
    sweep_scenario s;
    s.name = "inet_add_timer";
    s.strict = true;
    s.operation = [](fault_run &run) {
        notice never;
        const int id = inet_add_timer(fired, &never, 300, INET_TIMER_PERIODIC);
        run.stop();
        if (id < 0) {
            EXPECT_EQ(id, -1);
            return false;
        }
        uint64_t interval = 0;
        EXPECT_TRUE(timer_listed(id, &interval));
        EXPECT_EQ(interval, 300000u);
        EXPECT_EQ(inet_del_timer(id), 0);
        return true;
    };
    s.cleanup = [] { testsupport::loop_quiesce(); };
    sweep_both_modes(library_faults(fault::all_kinds, "every call"), s);
}

TEST_F(LoopAllocSweep, HighPrecisionOneShotTimer)
{
    notice timer_signal;
    sweep_scenario s;
    s.name = "inet_add_high_precision_timer";
    s.strict = true;
    s.operation = [&](fault_run &run) {
        const int before = timer_signal.value();
        const int id = inet_add_high_precision_timer(fired, &timer_signal, 1, INET_TIMER_ONESHOT);
        run.stop();
        if (id < 0) {
            EXPECT_EQ(id, -1);
            return false;
        }
        EXPECT_TRUE(timer_signal.wait_for(before + 1)) << "the timer never expired";
        return true;
    };
    s.cleanup = [] { testsupport::loop_quiesce(); };
    sweep_both_modes(library_faults(fault::all_kinds, "every call"), s);
}

} // namespace
