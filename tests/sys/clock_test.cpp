// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Monotonic microseconds and uptime, through the clock seam and for real.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/clock_internal.h"
#include "sysclock.h"

namespace {

// What fake_clock reports. Both are globals shared by the tests here, so each test sets what it
// relies on.
struct timespec fake_now;
bool fake_fails;

int fake_clock(clockid_t id, struct timespec *ts)
{
    EXPECT_EQ(id, CLOCK_MONOTONIC);
    if (fake_fails)
        return -1; // leaves the caller's zeroed record as it was
    *ts = fake_now;
    return 0;
}

// Installs the fake for one test and removes it on scope exit, so that the real-clock tests in the
// same process are not affected.
struct clock_seam {
    clock_seam() { sysutil::set_clock_gettime(fake_clock); }
    ~clock_seam() { sysutil::set_clock_gettime(nullptr); }
};

// Nanoseconds are cut, not rounded: 5 s and 999999999 ns give 5000000 + 999999 = 5999999, and 1999
// ns gives 1. The 2147483647 s row overflows if the multiplication is done in 32 bits.
TEST(Clock, MicrosecondsTruncateNanoseconds)
{
    clock_seam seam;
    const struct {
        time_t s;
        long ns;
        int64_t us;
    } cases[] = {
        {5, 999999999, 5999999}, {0, 999, 0}, {0, 1000, 1}, {0, 1999, 1},
        {0, 0, 0}, {2147483647, 0, 2147483647LL * 1000000}, {86400 * 365, 500, 31536000000000LL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " s " << c.ns << " ns");
        fake_fails = false;
        fake_now.tv_sec = c.s;
        fake_now.tv_nsec = c.ns;
        EXPECT_EQ(orvo_get_us(), c.us);
    }
}

TEST(Clock, FailedReadGivesZero)
{
    clock_seam seam;
    fake_fails = true;
    EXPECT_EQ(orvo_get_us(), 0);
    fake_fails = false;
}

TEST(Clock, RealClockNeverGoesBackwards)
{
    int64_t prev = orvo_get_us();
    EXPECT_GT(prev, 0);
    for (int i = 0; i < 100000; ++i) {
        int64_t now = orvo_get_us();
        // Equal values are allowed, as two reads can fall within the same microsecond.
        ASSERT_GE(now, prev);
        prev = now;
    }
}

// The call is bracketed by two direct reads, cut to microseconds the same way, so its result must
// lie between them, ends included.
TEST(Clock, RealClockMatchesMonotonicClock)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t before = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    int64_t us = orvo_get_us();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t after = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    EXPECT_GE(us, before);
    EXPECT_LE(us, after);
}

int fake_sysinfo(struct sysinfo *info)
{
    std::memset(info, 0, sizeof *info);
    info->uptime = 12345;
    return 0;
}

TEST(Uptime, ReadsSysinfoUptime)
{
    sysutil::set_sysinfo(fake_sysinfo);
    // EXPECT rather than ASSERT lets the test go on after a mismatch, so the hook is still
    // cleared.
    EXPECT_EQ(get_sys_uptime(), 12345);
    sysutil::set_sysinfo(nullptr);
}

TEST(Uptime, RealUptimeAgreesWithSysinfo)
{
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    int32_t up = get_sys_uptime();
    EXPECT_GE(up, static_cast<int32_t>(info.uptime));
    // The uptime counts whole seconds and may tick between the two reads, hence the margin of 2.
    EXPECT_LE(up, static_cast<int32_t>(info.uptime) + 2);
}

} // namespace
