// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The loop's set-up, its messages and the waits it takes, each in a fresh
// process (the loop is process-wide and is never torn down).
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "support/capture.h"
#include "support/event_log.h"
#include "support/isolated.h"

namespace {

std::string wake_path()
{
    return "/tmp/inet_triger_" + std::to_string(getpid());
}

int dummy_handler(int, int)
{
    return 0;
}

void dummy_timer(void *, int) {}

TEST(InetInit, CallsBeforeInitAreRefused)
{
    EXPECT_ISOLATED([] {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        EXPECT_EQ(inet_add_socket(fds[0], dummy_handler, nullptr, nullptr), -1);
        EXPECT_EQ(inet_del_socket(0), -1);
        EXPECT_EQ(inet_add_timer(dummy_timer, nullptr, 1, INET_TIMER_PERIODIC), -1);
        EXPECT_EQ(inet_add_high_precision_timer(dummy_timer, nullptr, 5, INET_TIMER_ONESHOT), -1);
        EXPECT_EQ(inet_del_timer(0), -1);
        inet_start_loop(); // returns at once
        SUCCEED();
    });
}

TEST(InetInit, SecondCallSaysAlreadyInitialised)
{
    EXPECT_ISOLATED([] {
        testsupport::output_capture out;
        EXPECT_EQ(inet_init(), 0);
        EXPECT_EQ(inet_init(), 0);
        EXPECT_EQ(out.finish(), "inetd has been initialized.\n");
        struct stat st;
        EXPECT_EQ(stat(wake_path().c_str(), &st), 0) << "wake-up socket not bound";
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        unlink(wake_path().c_str());
    });
}

TEST(InetInit, BindFailureLeavesRegistryUsable)
{
    EXPECT_ISOLATED([] {
        // A file left at the wake-up path by an earlier process.
        int f = open(wake_path().c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(f, 0);
        close(f);
        testsupport::output_capture out;
        EXPECT_EQ(inet_init(), -1);
        EXPECT_EQ(inet_init(), 0);
        EXPECT_EQ(out.finish(), "udp set bind socket failed!\n"
                                "init timer_triger_fd error.\n"
                                "inetd has been initialized.\n");
        EXPECT_EQ(sysutil::inetd::wake_fd, -1);
        int id = inet_add_timer(dummy_timer, nullptr, 1, INET_TIMER_ONESHOT);
        EXPECT_GE(id, 0);
        EXPECT_EQ(inet_del_timer(id), 0);
        unlink(wake_path().c_str());
    });
}

TEST(InetdDebug, FormatsAndCutsItsMessage)
{
    EXPECT_ISOLATED([] {
        testsupport::output_capture out;
        EXPECT_EQ(inetd_debug("f", 7, "x=%d", 5), 0);
        EXPECT_EQ(out.finish(), "[f()]:[7]:x=5");
    });
    EXPECT_ISOLATED([] {
        std::string longer(600, 'y');
        testsupport::output_capture out;
        EXPECT_EQ(inetd_debug("g", 1, "%s", longer.c_str()), 0);
        EXPECT_EQ(out.finish(), "[g()]:[1]:" + std::string(498, 'y'));
    });
    EXPECT_ISOLATED([] {
        testsupport::output_capture out;
        EXPECT_EQ(inetd_debug(nullptr, 1, "x"), -1);
        EXPECT_EQ(inetd_debug("f", 1, nullptr), -1);
        EXPECT_EQ(out.finish(), "");
    });
}

// What the loop asked of the system while it ran with the seams in place.
struct wait_record {
    bool is_select;
    uint64_t us;
};
// Never destroyed: the loop thread may still use it while the process exits.
auto &waits = *new testsupport::event_log<wait_record>;

int recording_usleep(useconds_t us)
{
    waits.push({false, us});
    // Let the test look before the next cycle runs, without spinning hard.
    ::usleep(2000);
    return 0;
}

int recording_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    waits.push({true, static_cast<uint64_t>(tv->tv_sec) * 1000000u + tv->tv_usec});
    return ::select(n, r, w, e, tv);
}

// Starts the loop without a wake-up channel (its path is taken), with the
// wait calls recorded.
void start_loop_without_wake_channel()
{
    int f = open(wake_path().c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    close(f);
    testsupport::output_capture quiet;
    ASSERT_EQ(inet_init(), -1);
    quiet.finish();
    unlink(wake_path().c_str());
    sysutil::inetd::set_usleep(recording_usleep);
    sysutil::inetd::set_select(recording_select);
    std::thread(inet_start_loop).detach();
}

TEST(InetLoopIdle, NothingRegisteredSleepsOneSecondWithoutSelect)
{
    EXPECT_ISOLATED([] {
        start_loop_without_wake_channel();
        ASSERT_TRUE(waits.wait_count(4));
        auto v = waits.snapshot();
        // The very first cycle already ends with the full one-second sleep.
        for (const auto &w : v) {
            EXPECT_FALSE(w.is_select);
            EXPECT_EQ(w.us, 1000000u);
        }
    });
}

TEST(InetLoopIdle, DescriptorZeroAloneNeverReachesSelect)
{
    EXPECT_ISOLATED([] {
        start_loop_without_wake_channel();
        ASSERT_GE(inet_add_socket(0, dummy_handler, nullptr, nullptr), 0);
        waits.clear();
        ASSERT_TRUE(waits.wait_count(3));
        for (const auto &w : waits.snapshot())
            EXPECT_FALSE(w.is_select);
    });
}

TEST(InetLoopIdle, FailingSelectFallsBackToSleepingTheTimerWait)
{
    EXPECT_ISOLATED([] {
        start_loop_without_wake_channel();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        ASSERT_GE(inet_add_socket(fds[0], dummy_handler, nullptr, nullptr), 0);
        ASSERT_GE(inet_add_high_precision_timer(dummy_timer, nullptr, 200, INET_TIMER_PERIODIC), 0);
        // Closed while registered: every select fails with EBADF.
        close(fds[0]);
        waits.clear();
        ASSERT_TRUE(waits.wait_until([](const std::vector<wait_record> &v) {
            int sleeps = 0;
            for (const auto &w : v)
                sleeps += !w.is_select;
            return sleeps >= 3;
        }));
        for (const auto &w : waits.snapshot()) {
            if (!w.is_select) {
                EXPECT_GE(w.us, 1000u);
                EXPECT_LE(w.us, 200000u) << "the sleep must follow the timer's wait";
            }
        }
    });
}

} // namespace
