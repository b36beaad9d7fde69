// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// System clock and RTC through the device seam: a fake table records
// which time is set, which device paths are tried and which record is
// written, and fails any step on request. Nothing here touches the
// machine's clock or devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/rtc.h>
#include <set>
#include <string>
#include <vector>

#include "support/tz_scope.h"
#include "sys/systime_internal.h"
#include "systime.h"

namespace {

// Runs orvo_set_time, orvo_hwclock_s and orvo_rtc_time_callback_init against an in-memory machine
// and compares the ordered call log with the sequence each outcome requires. SetUp points the
// global sys at the fixture's own fake_system and installs fake_ops, so the code under test
// reaches the fakes, which log a call before they fail or store a result. A test picks a zone, the
// devices that exist and the steps that fail, runs an operation and reads the state back. The
// fallback callbacks log into two globals of their own. TearDown checks the locking and that
// nothing stays open or locked.
struct fake_system {
    std::set<std::string> present;   // device paths that open
    std::vector<std::string> calls;  // every call, in order
    std::vector<std::string> tried;  // device paths tried, in order
    std::vector<int> open_flags;     // flags of every open
    // Each flag makes its call log itself, set errno and return -1: EPERM for the two clock
    // setters, EIO for both RTC requests.
    bool fail_realtime = false;
    bool fail_ioctl = false;
    bool fail_timeofday = false;
    struct rtc_time rtc {};          // what the device holds
    struct timespec realtime {};     // last time set
    struct timeval tv {};            // last settimeofday
    struct timezone tz {};
    // Raised by each open that succeeds and lowered by each close, so any other value than 0 at
    // TearDown is a leak or a double close.
    int open_fds = 0;
    bool unlocked_call = false;      // a call made without date_mutex held
};

// The table holds plain function pointers without a context argument, so the fakes find their
// state through this global. It is valid between SetUp and TearDown only.
fake_system *sys;

void check_locked()
{
    // date_mutex is a default mutex held by this very thread: trylock
    // reports it busy. Anything else means a call outside the lock.
    int r = pthread_mutex_trylock(&date_mutex);
    // Getting the mutex proves that the caller did not hold it. It must be given back at once, or
    // the next lock taken by the code under test would hang. The result goes into a flag that
    // TearDown reports, so a test goes on after a violation.
    if (r == 0) {
        pthread_mutex_unlock(&date_mutex);
        sys->unlocked_call = true;
    } else if (r != EBUSY) {
        // Any other error, such as EINVAL, also means the mutex was not found properly held.
        sys->unlocked_call = true;
    }
}

std::string time_text(long sec, long frac)
{
    // The fraction is written without leading zeros; the tests expect whole seconds, so it reads
    // ".0" in their logs.
    return std::to_string(sec) + "." + std::to_string(frac);
}

// Stands in for setting the system clock. The call is logged even when it is told to fail, so a
// test can see that it was attempted.
int fake_set_realtime(const struct timespec *ts)
{
    check_locked();
    sys->calls.push_back("set " + time_text(ts->tv_sec, ts->tv_nsec));
    if (sys->fail_realtime) {
        errno = EPERM;
        return -1;
    }
    // Reached only on success: after a forced failure the field keeps its earlier value.
    sys->realtime = *ts;
    return 0;
}

// The log entry carries the zone as well as the time, because a wrong zone with a right time is an
// error too. Eight hours east of UTC reads "settimeofday 1600000000.0 west -480 dst 0".
int fake_set_timeofday(const struct timeval *tv, const struct timezone *tz)
{
    check_locked();
    sys->calls.push_back("settimeofday " + time_text(tv->tv_sec, tv->tv_usec) + " west " +
                         std::to_string(tz ? tz->tz_minuteswest : 9999) + " dst " +
                         std::to_string(tz ? tz->tz_dsttime : 9999));
    if (sys->fail_timeofday) {
        errno = EPERM;
        return -1;
    }
    sys->tv = *tv;
    sys->tz = *tz;
    return 0;
}

// One number serves every open, since an operation closes its device before it returns. The ioctl
// and close fakes check for exactly this value, which catches a lost or mixed-up descriptor.
constexpr int first_fake_fd = 1000;

int fake_open(const char *path, int flags)
{
    check_locked();
    // The access mode is a masked value and not a set of bits: O_RDONLY is 0 on Linux, so it can
    // be recognised only after masking with O_ACCMODE.
    const char *mode = (flags & O_ACCMODE) == O_WRONLY ? "w" : (flags & O_ACCMODE) == O_RDONLY ? "r" : "rw";
    sys->calls.push_back(std::string("open ") + path + " " + mode);
    sys->tried.push_back(path);
    sys->open_flags.push_back(flags);
    // Path and flags are recorded before this check, so the log shows failed attempts too and the
    // order of the search can be tested.
    if (!sys->present.count(path)) {
        errno = ENOENT;
        return -1;
    }
    ++sys->open_fds;
    return first_fake_fd;
}

// Plays the device for the two RTC requests the code needs. A set stores the record and a later
// read returns it, which is what makes the round-trip tests possible.
int fake_ioctl(int fd, unsigned long request, void *arg)
{
    check_locked();
    EXPECT_EQ(fd, first_fake_fd);
    auto *rt = static_cast<struct rtc_time *>(arg);
    if (request == RTC_SET_TIME) {
        sys->calls.push_back("ioctl RTC_SET_TIME");
        if (sys->fail_ioctl) {
            errno = EIO;
            return -1;
        }
        // Stored after the failure check, so a failed request leaves the device's record as it
        // was.
        sys->rtc = *rt;
        return 0;
    }
    if (request == RTC_RD_TIME) {
        sys->calls.push_back("ioctl RTC_RD_TIME");
        if (sys->fail_ioctl) {
            errno = EIO;
            return -1;
        }
        *rt = sys->rtc;
        return 0;
    }
    // An unexpected request is logged and refused with ENOTTY, the usual answer of a device that
    // does not know it. The extra log entry makes an exact comparison of the calls fail.
    sys->calls.push_back("ioctl other");
    errno = ENOTTY;
    return -1;
}

int fake_close(int fd)
{
    check_locked();
    EXPECT_EQ(fd, first_fake_fd);
    sys->calls.push_back("close");
    --sys->open_fds;
    return 0;
}

// The entries are positional and must follow the member order of rtc_sys_ops: set_realtime,
// set_timeofday, open_device, ioctl_device, close_device.
constexpr sysutil::rtc_sys_ops fake_ops = {
    fake_set_realtime, fake_set_timeofday, fake_open, fake_ioctl, fake_close,
};

using zone_scope = testsupport::tz_scope;

// The fallback callbacks record what they are given and hand back a
// chosen time; a second pair tells which one is registered.
struct callback_log {
    // Copies of the records, not pointers, because the caller's tm need not outlive the callback.
    std::vector<struct tm> set_calls;
    int get_calls = 0;
    // 0 means that get_value is a valid reading; another value makes the get callback decline.
    int get_result = 0;
    struct tm get_value {};
    bool unlocked_call = false;
};
// The callbacks receive nothing but a tm pointer, so each pair needs a global log. SetUp replaces
// both with fresh ones to keep tests independent.
callback_log cb_first, cb_second;

// The same trylock probe as check_locked, but recorded in the log of the callback pair, so a test
// can tell a callback run without the lock from a system call made without it.
void cb_check_locked(callback_log &log)
{
    if (pthread_mutex_trylock(&date_mutex) == 0) {
        pthread_mutex_unlock(&date_mutex);
        log.unlocked_call = true;
    }
}

int first_set(struct tm *tm)
{
    cb_check_locked(cb_first);
    cb_first.set_calls.push_back(*tm);
    return 0;
}
int first_get(struct tm *tm)
{
    cb_check_locked(cb_first);
    ++cb_first.get_calls;
    *tm = cb_first.get_value;
    return cb_first.get_result;
}
// The second pair does not probe the lock; it exists to show which registration is in force.
int second_set(struct tm *tm)
{
    cb_second.set_calls.push_back(*tm);
    return 0;
}
int second_get(struct tm *tm)
{
    ++cb_second.get_calls;
    *tm = cb_second.get_value;
    return cb_second.get_result;
}

// Both pairs are complete and differ only in the log they write to, so the log that grows names
// the registered pair.
const rtc_time_callbacks first_pair = {first_set, first_get};
const rtc_time_callbacks second_pair = {second_set, second_get};

// Takes calendar numbers and stores them as struct tm wants them: 2020 becomes 120 and September
// becomes 8. The remaining fields stay 0, including tm_wday, tm_yday and tm_isdst, so a reader of
// the record must not rely on them.
struct tm local_tm(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

// 12:26:40 UTC on 13 September 2020, a Sunday, day 256 of the year.
constexpr time_t example_time = 1600000000;

class RtcTest : public testing::Test {
protected:
    // sys has to be set before any fake can run. Callbacks are reset as well because a
    // registration lives in the library and would otherwise carry over from one test to the next.
    void SetUp() override
    {
        sys = &fake;
        sysutil::reset_rtc_callbacks();
        cb_first = callback_log{};
        cb_second = callback_log{};
        sysutil::set_rtc_sys_ops(&fake_ops);
    }
    void TearDown() override
    {
        // The fakes are taken out first, so no later call can reach a fake_system that is about to
        // be destroyed.
        sysutil::set_rtc_sys_ops(nullptr);
        sysutil::reset_rtc_callbacks();
        EXPECT_FALSE(fake.unlocked_call) << "a system call was made without date_mutex";
        EXPECT_EQ(fake.open_fds, 0) << "an RTC device was left open";
        // Released again by every operation.
        ASSERT_EQ(pthread_mutex_trylock(&date_mutex), 0);
        // Reached only when the trylock above took the mutex: the assertion leaves the function
        // otherwise, and unlocking a mutex this thread does not hold is undefined.
        pthread_mutex_unlock(&date_mutex);
        sys = nullptr;
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with no devices,
    // an empty log and no forced failures.
    fake_system fake;
};

TEST_F(RtcTest, UtcPlus8ExampleRoundTripsThroughRtc0WhenRtcIsMissing)
{
    // POSIX TZ strings count hours west of UTC as positive, so "CST-8" lies eight hours east of
    // it.
    zone_scope zone("CST-8");
    fake.present = {"/dev/rtc0", "/dev/misc/rtc"};

    ASSERT_EQ(orvo_set_time(example_time), ORVO_TIME_OK);
    // The clock is set before any device is touched, and the missing /dev/rtc leads on to the next
    // path. /dev/misc/rtc exists here but must not appear, as the search ends at the first open
    // that succeeds.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "set 1600000000.0",
                              "open /dev/rtc w",
                              "open /dev/rtc0 w",
                              "ioctl RTC_SET_TIME",
                              "close",
                          }));
    // The RTC gets local time: 12:26:40 UTC plus eight hours is 20:26:40 on the same day. Month 8
    // is September and year 120 is 2020.
    EXPECT_EQ(fake.rtc.tm_hour, 20);
    EXPECT_EQ(fake.rtc.tm_min, 26);
    EXPECT_EQ(fake.rtc.tm_sec, 40);
    EXPECT_EQ(fake.rtc.tm_mday, 13);
    EXPECT_EQ(fake.rtc.tm_mon, 8);
    EXPECT_EQ(fake.rtc.tm_year, 120);
    EXPECT_EQ(fake.rtc.tm_wday, 0);
    EXPECT_EQ(fake.rtc.tm_yday, 256);
    EXPECT_EQ(fake.rtc.tm_isdst, 0);
    for (int flags : fake.open_flags) {
        EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
        EXPECT_TRUE(flags & O_CLOEXEC) << "the RTC descriptor would leak into a concurrent exec";
    }

    fake.calls.clear();
    // Without this the write-only flags of the first half would fail the read-only check below.
    fake.open_flags.clear();
    ASSERT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
    // Reading starts the search at /dev/rtc again, and the device is closed before the kernel gets
    // the time. West -480 is 8 * 60 minutes with the sign of tz_minuteswest, which is negative to
    // the east.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "open /dev/rtc r",
                              "open /dev/rtc0 r",
                              "ioctl RTC_RD_TIME",
                              "close",
                              "settimeofday 1600000000.0 west -480 dst 0",
                          }));
    for (int flags : fake.open_flags)
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
}

TEST_F(RtcTest, FirstDeviceThatOpensIsUsed)
{
    zone_scope zone("UTC0");
    const struct {
        std::set<std::string> present;
        std::vector<std::string> tried;
    } cases[] = {
        {{"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"}, {"/dev/rtc"}},
        {{"/dev/rtc0", "/dev/misc/rtc"}, {"/dev/rtc", "/dev/rtc0"}},
        {{"/dev/misc/rtc"}, {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"}},
        {{"/dev/rtc", "/dev/misc/rtc"}, {"/dev/rtc"}},
        {{}, {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"}},
    };
    // Each case sets before it loads, so where a device exists the load finds the record just
    // written. Both directions must try the same paths, and a machine with no device still reports
    // success.
    for (const auto &c : cases) {
        std::string names;
        for (const auto &p : c.present)
            names += p + " ";
        SCOPED_TRACE("present: " + names);
        fake.present = c.present;
        fake.tried.clear();
        EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_OK);
        EXPECT_EQ(fake.tried, c.tried);
        fake.tried.clear();
        EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
        EXPECT_EQ(fake.tried, c.tried);
    }
}

// A failed clock set ends the operation before the RTC step. The first half has a device and a
// callback pair, the second half only the pair, so neither kind of RTC may be given a time that
// the system clock did not take.
TEST_F(RtcTest, FailedSystemTimeSetTouchesNoRtc)
{
    zone_scope zone("CST-8");
    fake.present = {"/dev/rtc"};
    fake.fail_realtime = true;
    ASSERT_EQ(orvo_rtc_time_callback_init(&first_pair), ORVO_TIME_OK);

    errno = 0;
    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_ERR);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"set 1600000000.0"});
    EXPECT_TRUE(cb_first.set_calls.empty());

    fake.present.clear();
    fake.calls.clear();
    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_ERR);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"set 1600000000.0"});
    EXPECT_TRUE(cb_first.set_calls.empty());
}

TEST_F(RtcTest, FailedRtcRequestClosesDeviceAndFails)
{
    zone_scope zone("CST-8");
    fake.present = {"/dev/rtc"};
    fake.fail_ioctl = true;

    errno = 0;
    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_ERR);
    EXPECT_EQ(errno, EIO);
    // The close after the failed request is the point here: an early return on the error would
    // leave the descriptor open. No other device is tried once one has opened.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "set 1600000000.0", "open /dev/rtc w", "ioctl RTC_SET_TIME", "close"}));
    EXPECT_EQ(fake.realtime.tv_sec, example_time) << "the system time stays set";

    fake.calls.clear();
    errno = 0;
    EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_ERR);
    EXPECT_EQ(errno, EIO);
    // No settimeofday entry follows, so a record that could not be read does not reach the system
    // clock.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"open /dev/rtc r", "ioctl RTC_RD_TIME", "close"}));
}

TEST_F(RtcTest, FailedSetTimeOfDayFails)
{
    zone_scope zone("CST-8");
    fake.present = {"/dev/rtc"};
    // In rtc_time order: second 40, minute 26, hour 20, day 13, month 8, year 120, weekday 0, day
    // of year 256, no daylight saving. In this zone that is example_time.
    fake.rtc = {40, 26, 20, 13, 8, 120, 0, 256, 0};
    fake.fail_timeofday = true;
    EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_ERR);
    EXPECT_EQ(fake.calls.back(), "settimeofday 1600000000.0 west -480 dst 0");
}

// A machine without an RTC is not an error. All three paths are tried in each direction; loading
// then has no time to apply, so no settimeofday is logged.
TEST_F(RtcTest, NoDeviceAndNoCallbacksSetsSystemTimeOnly)
{
    zone_scope zone("CST-8");
    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_OK);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "set 1600000000.0", "open /dev/rtc w", "open /dev/rtc0 w", "open /dev/misc/rtc w"}));

    fake.calls.clear();
    EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "open /dev/rtc r", "open /dev/rtc0 r", "open /dev/misc/rtc r"}));
}

TEST_F(RtcTest, CallbacksStandInForMissingDevice)
{
    zone_scope zone("CST-8");
    ASSERT_EQ(orvo_rtc_time_callback_init(&first_pair), ORVO_TIME_OK);

    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_OK);
    ASSERT_EQ(cb_first.set_calls.size(), 1u);
    // The callback gets the same local broken-down time that a device would get, 20:26:40 and not
    // the UTC hour 12.
    const struct tm &w = cb_first.set_calls[0];
    EXPECT_EQ(w.tm_year, 120);
    EXPECT_EQ(w.tm_mon, 8);
    EXPECT_EQ(w.tm_mday, 13);
    EXPECT_EQ(w.tm_hour, 20);
    EXPECT_EQ(w.tm_min, 26);
    EXPECT_EQ(w.tm_sec, 40);
    EXPECT_EQ(fake.realtime.tv_sec, example_time);

    cb_first.get_value = local_tm(2020, 9, 13, 20, 26, 40);
    // Taken at its word, this flag would shift a zone without summer time; the expected 1600000000
    // shows that it has no effect.
    cb_first.get_value.tm_isdst = 1; // ignored: mktime decides
    EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
    EXPECT_EQ(cb_first.get_calls, 1);
    EXPECT_EQ(fake.calls.back(), "settimeofday 1600000000.0 west -480 dst 0");
    EXPECT_FALSE(cb_first.unlocked_call) << "callbacks run with date_mutex held";
}

// A non-zero result from the get callback means there is no reading. The value supplied with it is
// a valid time on purpose: if it were used, a settimeofday entry would show up. The operation
// still returns success.
TEST_F(RtcTest, DecliningRtcGetChangesNothing)
{
    zone_scope zone("CST-8");
    ASSERT_EQ(orvo_rtc_time_callback_init(&first_pair), ORVO_TIME_OK);
    cb_first.get_result = 1;
    cb_first.get_value = local_tm(2020, 9, 13, 20, 26, 40);
    EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
    EXPECT_EQ(cb_first.get_calls, 1);
    // rfind with position 0 can match only at the start of the text, which makes it a prefix test.
    for (const auto &call : fake.calls)
        EXPECT_EQ(call.rfind("settimeofday", 0), std::string::npos) << call;
}

TEST_F(RtcTest, DeviceIsPreferredToCallbacks)
{
    zone_scope zone("CST-8");
    // The last path of the search is the hardest case: two failed opens must not be enough to turn
    // to the callbacks.
    fake.present = {"/dev/misc/rtc"};
    fake.rtc = {40, 26, 20, 13, 8, 120, 0, 256, 0};
    ASSERT_EQ(orvo_rtc_time_callback_init(&first_pair), ORVO_TIME_OK);
    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_OK);
    EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
    EXPECT_TRUE(cb_first.set_calls.empty());
    EXPECT_EQ(cb_first.get_calls, 0);
}

TEST_F(RtcTest, IncompletePairIsRefusedAndEarlierPairKept)
{
    zone_scope zone("CST-8");
    ASSERT_EQ(orvo_rtc_time_callback_init(&first_pair), ORVO_TIME_OK);
    cb_first.get_value = local_tm(2020, 9, 13, 20, 26, 40);
    // The incomplete pairs are built from the second pair's functions, so a half-accepted
    // registration would leave a trace in cb_second.
    const rtc_time_callbacks no_get = {second_set, nullptr};
    const rtc_time_callbacks no_set = {nullptr, second_get};
    const rtc_time_callbacks neither = {nullptr, nullptr};
    const struct {
        const char *name;
        const rtc_time_callbacks *pair;
    } cases[] = {{"null pair", nullptr}, {"no rtc_get", &no_get}, {"no rtc_set", &no_set}, {"neither", &neither}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orvo_rtc_time_callback_init(c.pair), ORVO_TIME_ERR);
    }
    // No device is present, so both operations depend on the registered pair. One call each in
    // cb_first shows that four refusals left the earlier registration intact.
    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_OK);
    EXPECT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
    EXPECT_EQ(cb_first.set_calls.size(), 1u);
    EXPECT_EQ(cb_first.get_calls, 1);
    EXPECT_TRUE(cb_second.set_calls.empty());
    EXPECT_EQ(cb_second.get_calls, 0);

    // A complete pair replaces the first one.
    ASSERT_EQ(orvo_rtc_time_callback_init(&second_pair), ORVO_TIME_OK);
    EXPECT_EQ(orvo_set_time(example_time), ORVO_TIME_OK);
    // Still 1 from the run before: the replaced pair is no longer called.
    EXPECT_EQ(cb_first.set_calls.size(), 1u);
    EXPECT_EQ(cb_second.set_calls.size(), 1u);
}

// The RTC holds local time without a daylight-saving flag; reading it back
// lets mktime decide, so summer and winter times both come back exactly.
TEST_F(RtcTest, LocalTimeRoundTripsInEachZone)
{
    // The July rows carry the point: in CET-1CEST noon UTC is written as 14:00, yet minutes_west
    // stays at the standard -60 because daylight saving is not added to it. For the last row,
    // 12:00 UTC plus 5:30 is 17:30, hence hour 17 and west -330.
    const struct {
        const char *zone;
        time_t t;
        int hour;         // local hour written into the RTC
        int minutes_west; // handed to the kernel
    } cases[] = {
        {"CST-8", example_time, 20, -480},
        {"UTC0", example_time, 12, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1593604800 /* 2020-07-01 12:00 UTC */, 14, -60},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1579089600 /* 2020-01-15 12:00 UTC */, 13, -60},
        {"EST5EDT,M3.2.0,M11.1.0", 1593604800, 8, 300},
        {"EST5EDT,M3.2.0,M11.1.0", 1579089600, 7, 300},
        {"<+0530>-5:30", 1579089600, 17, -330},
    };
    fake.present = {"/dev/rtc"};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << " at " << c.t);
        zone_scope zone(c.zone);
        fake.calls.clear();
        ASSERT_EQ(orvo_set_time(c.t), ORVO_TIME_OK);
        EXPECT_EQ(fake.rtc.tm_hour, c.hour);
        // The flag is 0 even for summer times, so the reading alone does not say which offset
        // applied.
        EXPECT_EQ(fake.rtc.tm_isdst, 0);
        ASSERT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
        EXPECT_EQ(fake.tv.tv_sec, c.t);
        EXPECT_EQ(fake.tv.tv_usec, 0);
        EXPECT_EQ(fake.tz.tz_minuteswest, c.minutes_west);
        EXPECT_EQ(fake.tz.tz_dsttime, 0);
    }
}

// A program that loads the clock before it has converted any local time
// (the usual case at boot) still hands the kernel its TZ's zone, the same
// one mktime applies to the RTC's reading.
TEST_F(RtcTest, ZoneIsTakenFromTzAtTheTimeOfTheCall)
{
    zone_scope utc("UTC0");
    // TZ now names the new zone while the C library's converted zone data is still that of UTC0.
    // Code that read the zone before refreshing it would report 0 minutes west instead of -480.
    zone_scope later("CST-8", /*apply=*/false);
    fake.present = {"/dev/rtc"};
    fake.rtc = {40, 26, 20, 13, 8, 120, 0, 256, 0};
    ASSERT_EQ(orvo_hwclock_s(), ORVO_TIME_OK);
    EXPECT_EQ(fake.tz.tz_minuteswest, -480);
    EXPECT_EQ(fake.tv.tv_sec, example_time);
}

TEST_F(RtcTest, SystemTableIsRestoredByNull)
{
    // Installing a table returns the one it replaces. The null call therefore returns fake_ops,
    // and the next call returns the system table that null had put back, which is the way to get a
    // pointer to it.
    EXPECT_EQ(sysutil::set_rtc_sys_ops(nullptr), &fake_ops);
    const sysutil::rtc_sys_ops *real = sysutil::set_rtc_sys_ops(&fake_ops);
    ASSERT_NE(real, nullptr);
    EXPECT_NE(real, &fake_ops);
    // The real table's entries exist; none is called here.
    EXPECT_NE(real->set_realtime, nullptr);
    EXPECT_NE(real->set_timeofday, nullptr);
    EXPECT_NE(real->open_device, nullptr);
    EXPECT_NE(real->ioctl_device, nullptr);
    EXPECT_NE(real->close_device, nullptr);
}

} // namespace
