// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// System clock and RTC: sets the wall clock and copies it into and out of
// the board's real-time clock, which keeps local time.
//
// Locking: date_mutex is held for the whole of each clock operation,
// device open and close included; the RTC callbacks run under it. It is
// the only lock here, so there is no order to keep.
#include "systime.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/guard.h"
#include "sys/systime_internal.h"

pthread_mutex_t date_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The kernel's record is the first nine fields of struct tm, all int.
static_assert(sizeof(struct rtc_time) == 9 * sizeof(int), "rtc_time layout");
static_assert(offsetof(struct rtc_time, tm_isdst) == 8 * sizeof(int), "rtc_time layout");

// Tried in this order; the first that opens is the board's RTC.
constexpr const char *rtc_paths[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};

int sys_set_realtime(const struct timespec *ts)
{
    return ::clock_settime(CLOCK_REALTIME, ts);
}

// The kernel's settimeofday, which takes the time as two longs. musl
// names it after that 32-bit time where its own time_t has 64 bits (and
// its settimeofday() drops the zone).
#if defined(SYS_settimeofday)
#define SYSUTIL_SYS_SETTIMEOFDAY SYS_settimeofday
#elif defined(SYS_settimeofday_time32)
#define SYSUTIL_SYS_SETTIMEOFDAY SYS_settimeofday_time32
#endif

// The time and the kernel's time zone in one step. The C library may
// refuse the pair (glibc does since 2.31, with EINVAL), the kernel takes
// it: the system call itself is made where it exists. Elsewhere the zone
// goes first, since the first zone set of a boot made without a time may
// shift the clock, which the time set after it then overrides.
int sys_set_timeofday(const struct timeval *tv, const struct timezone *tz)
{
#ifdef SYSUTIL_SYS_SETTIMEOFDAY
    // The kernel's record: two longs, whatever width time_t has here.
    struct {
        long tv_sec;
        long tv_usec;
    } ktv = {static_cast<long>(tv->tv_sec), static_cast<long>(tv->tv_usec)};
    if (static_cast<time_t>(ktv.tv_sec) != tv->tv_sec) {
        errno = EOVERFLOW;
        return -1;
    }
    if (::syscall(SYSUTIL_SYS_SETTIMEOFDAY, &ktv, tz) == 0)
        return 0;
    if (errno != ENOSYS)
        return -1;
#endif
    if (::settimeofday(nullptr, tz) != 0)
        return -1;
    struct timespec ts;
    std::memset(&ts, 0, sizeof ts);
    ts.tv_sec = tv->tv_sec;
    ts.tv_nsec = static_cast<long>(tv->tv_usec) * 1000;
    return ::clock_settime(CLOCK_REALTIME, &ts);
}

int sys_open(const char *path, int flags)
{
    return ::open(path, flags);
}

int sys_ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

int sys_close(int fd)
{
    return ::close(fd);
}

constexpr sysutil::rtc_sys_ops system_ops = {
    sys_set_realtime, sys_set_timeofday, sys_open, sys_ioctl, sys_close,
};

std::atomic<const sysutil::rtc_sys_ops *> current_ops{&system_ops};

using rtc_fn = int (*)(struct tm *);
std::atomic<rtc_fn> registered_set{nullptr};
std::atomic<rtc_fn> registered_get{nullptr};

// The opened RTC device, closed through the same table when the operation
// ends (before date_mutex is released, since it is declared after the
// guard). Keeps errno of a failed request across the close.
class rtc_device {
public:
    rtc_device(const sysutil::rtc_sys_ops &ops, int access) noexcept : ops_(ops)
    {
        for (const char *path : rtc_paths) {
            fd_ = ops_.open_device(path, access | O_CLOEXEC);
            if (fd_ >= 0)
                break;
        }
    }
    ~rtc_device() { close(); }
    rtc_device(const rtc_device &) = delete;
    rtc_device &operator=(const rtc_device &) = delete;

    bool opened() const noexcept { return fd_ >= 0; }
    int request(unsigned long req, struct rtc_time *rt) const noexcept
    {
        return ops_.ioctl_device(fd_, req, rt);
    }
    void close() noexcept
    {
        if (fd_ < 0)
            return;
        int saved = errno;
        ops_.close_device(fd_);
        fd_ = -1;
        errno = saved;
    }

private:
    const sysutil::rtc_sys_ops &ops_;
    int fd_ = -1;
};

struct rtc_time to_rtc(const struct tm &tm) noexcept
{
    struct rtc_time rt;
    std::memset(&rt, 0, sizeof rt);
    rt.tm_sec = tm.tm_sec;
    rt.tm_min = tm.tm_min;
    rt.tm_hour = tm.tm_hour;
    rt.tm_mday = tm.tm_mday;
    rt.tm_mon = tm.tm_mon;
    rt.tm_year = tm.tm_year;
    rt.tm_wday = tm.tm_wday;
    rt.tm_yday = tm.tm_yday;
    rt.tm_isdst = tm.tm_isdst;
    return rt;
}

void from_rtc(const struct rtc_time &rt, struct tm &tm) noexcept
{
    tm.tm_sec = rt.tm_sec;
    tm.tm_min = rt.tm_min;
    tm.tm_hour = rt.tm_hour;
    tm.tm_mday = rt.tm_mday;
    tm.tm_mon = rt.tm_mon;
    tm.tm_year = rt.tm_year;
    tm.tm_wday = rt.tm_wday;
    tm.tm_yday = rt.tm_yday;
    tm.tm_isdst = rt.tm_isdst;
}

} // namespace

namespace sysutil {

const rtc_sys_ops *set_rtc_sys_ops(const rtc_sys_ops *ops) noexcept
{
    return current_ops.exchange(ops ? ops : &system_ops);
}

void reset_rtc_callbacks() noexcept
{
    registered_set.store(nullptr);
    registered_get.store(nullptr);
}

} // namespace sysutil

extern "C" {

int orvo_set_time(time_t t)
{
    const sysutil::rtc_sys_ops &ops = *current_ops.load();
    sysutil::mutex_guard lock(date_mutex);

    struct timespec ts;
    std::memset(&ts, 0, sizeof ts);
    ts.tv_sec = t;
    if (ops.set_realtime(&ts) != 0)
        return ORVO_TIME_ERR;

    struct tm local;
    std::memset(&local, 0, sizeof local);
    rtc_device dev(ops, O_WRONLY);
    if (!dev.opened()) {
        rtc_fn set = registered_set.load(std::memory_order_relaxed);
        if (set && localtime_r(&t, &local))
            set(&local);
        return ORVO_TIME_OK;
    }
    // A time the kernel accepted always converts; a failure here would
    // write an undefined record into the RTC.
    if (!localtime_r(&t, &local))
        return ORVO_TIME_ERR;
    local.tm_isdst = 0;
    struct rtc_time rt = to_rtc(local);
    return dev.request(RTC_SET_TIME, &rt) == 0 ? ORVO_TIME_OK : ORVO_TIME_ERR;
}

int orvo_hwclock_s(void)
{
    const sysutil::rtc_sys_ops &ops = *current_ops.load();
    struct tm local;
    struct timeval tv;
    struct timezone tz;
    std::memset(&local, 0, sizeof local);
    std::memset(&tv, 0, sizeof tv);
    std::memset(&tz, 0, sizeof tz);
    sysutil::mutex_guard lock(date_mutex);

    // The zone of the process's TZ as mktime below will use it: `timezone`
    // is only current after tzset, which a program that has not yet
    // converted a local time (one loading the clock at boot) never ran.
    tzset();
    tz.tz_minuteswest = static_cast<int>(timezone / 60);
    tz.tz_dsttime = 0;

    {
        rtc_device dev(ops, O_RDONLY);
        if (!dev.opened()) {
            rtc_fn get = registered_get.load(std::memory_order_relaxed);
            if (!get || get(&local) != 0)
                return ORVO_TIME_OK;
        } else {
            struct rtc_time rt;
            std::memset(&rt, 0, sizeof rt);
            if (dev.request(RTC_RD_TIME, &rt) != 0)
                return ORVO_TIME_ERR;
            from_rtc(rt, local);
        }
    }

    local.tm_isdst = -1;
    time_t t = mktime(&local);
    // (time_t)-1 is also one second before 1970, which no RTC that the
    // kernel accepts as a system time holds.
    if (t == static_cast<time_t>(-1)) {
        errno = EOVERFLOW;
        return ORVO_TIME_ERR;
    }
    tv.tv_sec = t;
    tv.tv_usec = 0;
    return ops.set_timeofday(&tv, &tz) == 0 ? ORVO_TIME_OK : ORVO_TIME_ERR;
}

int orvo_rtc_time_callback_init(const rtc_time_callbacks *cb)
{
    if (!cb || !cb->rtc_set || !cb->rtc_get)
        return ORVO_TIME_ERR;
    registered_set.store(cb->rtc_set, std::memory_order_relaxed);
    registered_get.store(cb->rtc_get, std::memory_order_relaxed);
    return ORVO_TIME_OK;
}

} // extern "C"
