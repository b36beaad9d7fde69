// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/loop_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "seams/sysutil_fault_seam.h"
#include "inetd.h"
#include "inetd/inetd_internal.h"

namespace testsupport {

namespace {

struct sync_point {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

void sync_second(void *arg, int)
{
    auto *s = static_cast<sync_point *>(arg);
    std::lock_guard<std::mutex> g(s->mu);
    s->done = true;
    s->cv.notify_all();
}

void sync_first(void *arg, int)
{
    // Added during this walk, so first served by the next cycle.
    sysutil::fault::exempt_scope exempt;
    inet_add_high_precision_timer(sync_second, arg, 1, INET_TIMER_ONESHOT);
}

} // namespace

void start_loop_thread()
{
    static std::once_flag once;
    std::call_once(once, [] {
        inet_init();
        std::thread([] { inet_start_loop(); }).detach();
    });
}

void loop_sync()
{
    sysutil::fault::exempt_scope exempt;
    // Leaked if the loop never comes, so that a late call finds it alive.
    auto *s = new sync_point;
    ASSERT_GE(inet_add_high_precision_timer(sync_first, s, 1, INET_TIMER_ONESHOT), 0);
    std::unique_lock<std::mutex> g(s->mu);
    const bool ok = s->cv.wait_for(g, std::chrono::seconds(20), [&] { return s->done; });
    g.unlock();
    ASSERT_TRUE(ok) << "the event loop did not complete a cycle";
    delete s;
}

void loop_quiesce()
{
    loop_sync();
    // The loop holds its lock for the whole walk in which it served the
    // sync timer and frees that timer's entry before it lets go.
    pthread_mutex_lock(&sysutil::inetd::lock);
    pthread_mutex_unlock(&sysutil::inetd::lock);
}

} // namespace testsupport
