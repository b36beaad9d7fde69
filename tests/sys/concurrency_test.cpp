// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Clock operations and the command runner called from several threads at
// once. date_mutex must keep the clock operations from interleaving (the
// fake system below would see two callers inside at once, and the thread
// sanitizer a race on its record); orvo_system must wait for exactly its
// own child in each thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "sys/systime_internal.h"
#include "syscmd.h"
#include "systime.h"

namespace {

// Plain, unsynchronised state: only date_mutex protects it.
struct {
    int inside;
    int overlaps;
    long calls;
    struct rtc_time rtc;
} shared_rtc;

struct inside_scope {
    inside_scope()
    {
        if (++shared_rtc.inside != 1)
            ++shared_rtc.overlaps;
        ++shared_rtc.calls;
    }
    ~inside_scope() { --shared_rtc.inside; }
};

int fake_set_realtime(const struct timespec *)
{
    inside_scope in;
    return 0;
}
int fake_set_timeofday(const struct timeval *, const struct timezone *)
{
    inside_scope in;
    return 0;
}
int fake_open(const char *path, int)
{
    inside_scope in;
    if (std::strcmp(path, "/dev/rtc") != 0) {
        errno = ENOENT;
        return -1;
    }
    return 1000;
}
int fake_ioctl(int, unsigned long request, void *arg)
{
    inside_scope in;
    auto *rt = static_cast<struct rtc_time *>(arg);
    if (request == RTC_SET_TIME)
        shared_rtc.rtc = *rt;
    else
        *rt = shared_rtc.rtc;
    return 0;
}
int fake_close(int)
{
    inside_scope in;
    return 0;
}

constexpr sysutil::rtc_sys_ops fake_ops = {
    fake_set_realtime, fake_set_timeofday, fake_open, fake_ioctl, fake_close,
};

TEST(Concurrency, ClockOperationsNeverInterleave)
{
    setenv("TZ", "CST-8", 1);
    tzset();
    sysutil::set_rtc_sys_ops(&fake_ops);
    constexpr int threads = 4, rounds = 300;
    std::vector<std::thread> pool;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; ++i) {
                if (orvo_set_time(1600000000 + t * 1000 + i) != ORVO_TIME_OK)
                    ++failures[t];
                if (orvo_hwclock_s() != ORVO_TIME_OK)
                    ++failures[t];
            }
        });
    }
    // A program taking date_mutex around its own clock change is part of
    // the same order.
    for (int i = 0; i < rounds; ++i) {
        pthread_mutex_lock(&date_mutex);
        {
            inside_scope in;
        }
        pthread_mutex_unlock(&date_mutex);
    }
    for (auto &th : pool)
        th.join();
    sysutil::set_rtc_sys_ops(nullptr);
    unsetenv("TZ");
    tzset();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(shared_rtc.overlaps, 0);
    // set: time, 1 open, ioctl, close; hwclock: 1 open, ioctl, close, settimeofday.
    EXPECT_EQ(shared_rtc.calls, threads * rounds * 8L + rounds);
}

TEST(Concurrency, EachThreadWaitsForItsOwnCommand)
{
    struct sigaction old_int, old_quit;
    sigaction(SIGINT, nullptr, &old_int);
    sigaction(SIGQUIT, nullptr, &old_quit);
    constexpr int threads = 4, rounds = 15;
    std::vector<std::thread> pool;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; ++i)
                if (orvo_system(i % 2 ? "exit 3" : "true") != ORVO_SYSTEM_OK)
                    ++failures[t];
        });
    }
    for (auto &th : pool)
        th.join();
    // Overlapping calls may leave the ignored state one of them found.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a command was left unreaped";
}

} // namespace
