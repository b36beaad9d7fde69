// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Sets and loads the clock for real: orvo_set_time and orvo_hwclock_s
// against the guest's RTC (/dev/rtc0) and system clock. It changes the
// machine's clock, so it runs only inside a throwaway virtual machine and
// only when asked with --guest; it is no CTest test of the host build.
//
// One line per check, "PASS <name>" or "FAIL <name>: why", then
// "rtc-guest-check done". Exit status 0 when every check passed.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "systime.h"

namespace {

int failures;

void pass(const char *name)
{
    std::printf("PASS %s\n", name);
    std::fflush(stdout);
}

void fail(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(const char *name, const char *fmt, ...)
{
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    std::printf("FAIL %s: %s\n", name, why);
    std::fflush(stdout);
    ++failures;
}

void use_zone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

bool read_rtc(struct rtc_time *rt, char *err, size_t errlen)
{
    int fd = open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(err, errlen, "open /dev/rtc0: %s", std::strerror(errno));
        return false;
    }
    std::memset(rt, 0, sizeof *rt);
    int r = ioctl(fd, RTC_RD_TIME, rt);
    int e = errno;
    close(fd);
    if (r != 0) {
        std::snprintf(err, errlen, "RTC_RD_TIME: %s", std::strerror(e));
        return false;
    }
    return true;
}

// The kernel's time zone as settimeofday left it. Asked of the kernel
// itself: glibc's gettimeofday may not (on 32-bit MIPS it serves the time
// from clock_gettime and always reports a zero zone). The time argument
// stays null, so the kernel's own timeval layout does not matter.
// musl names the call after its 32-bit time where its time_t has 64 bits.
#if defined(SYS_gettimeofday)
constexpr long sys_gettimeofday = SYS_gettimeofday;
#else
constexpr long sys_gettimeofday = SYS_gettimeofday_time32;
#endif

bool kernel_timezone(struct timezone *tz)
{
    std::memset(tz, 0, sizeof *tz);
    return syscall(sys_gettimeofday, nullptr, tz) == 0;
}

double monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Sets the clock to `t` in zone `tz`, checks that the RTC holds the
// expected local time, moves the system clock far away behind the RTC's
// back, and checks that orvo_hwclock_s brings it back from the RTC.
void round_trip(const char *name, const char *tz, time_t t, int hour, int minutes_west)
{
    char label[96];
    use_zone(tz);

    std::snprintf(label, sizeof label, "%s.set_time", name);
    if (orvo_set_time(t) != ORVO_TIME_OK) {
        fail(label, "orvo_set_time: %s", std::strerror(errno));
        return;
    }
    time_t now = time(nullptr);
    if (now < t || now > t + 2)
        fail(label, "system time %lld, expected %lld", static_cast<long long>(now), static_cast<long long>(t));
    else
        pass(label);

    std::snprintf(label, sizeof label, "%s.rtc_holds_local_time", name);
    struct tm want;
    localtime_r(&t, &want);
    struct rtc_time rt;
    char err[128];
    if (!read_rtc(&rt, err, sizeof err)) {
        fail(label, "%s", err);
    } else if (rt.tm_year != want.tm_year || rt.tm_mon != want.tm_mon || rt.tm_mday != want.tm_mday ||
               rt.tm_hour != hour || rt.tm_min != want.tm_min || rt.tm_sec < want.tm_sec ||
               rt.tm_sec > want.tm_sec + 3) {
        fail(label, "RTC %04d-%02d-%02d %02d:%02d:%02d, expected %04d-%02d-%02d %02d:%02d:%02d", rt.tm_year + 1900,
             rt.tm_mon + 1, rt.tm_mday, rt.tm_hour, rt.tm_min, rt.tm_sec, want.tm_year + 1900, want.tm_mon + 1,
             want.tm_mday, hour, want.tm_min, want.tm_sec);
    } else {
        pass(label);
    }

    std::snprintf(label, sizeof label, "%s.hwclock_s", name);
    struct timespec away = {t + 400 * 86400, 0};
    if (clock_settime(CLOCK_REALTIME, &away) != 0) {
        fail(label, "moving the clock away: %s", std::strerror(errno));
        return;
    }
    if (orvo_hwclock_s() != ORVO_TIME_OK) {
        fail(label, "orvo_hwclock_s: %s", std::strerror(errno));
        return;
    }
    now = time(nullptr);
    if (now < t || now > t + 5)
        fail(label, "system time %lld after loading, expected %lld", static_cast<long long>(now),
             static_cast<long long>(t));
    else
        pass(label);

    std::snprintf(label, sizeof label, "%s.kernel_timezone", name);
    struct timezone ktz;
    if (!kernel_timezone(&ktz))
        fail(label, "gettimeofday: %s", std::strerror(errno));
    else if (ktz.tz_minuteswest != minutes_west || ktz.tz_dsttime != 0)
        fail(label, "minutes west %d dst %d, expected %d 0", ktz.tz_minuteswest, ktz.tz_dsttime, minutes_west);
    else
        pass(label);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--guest") != 0) {
        std::fprintf(stderr, "usage: %s --guest   (changes the clock: only inside a test VM)\n", argv[0]);
        return 2;
    }
    const time_t start = time(nullptr);
    const double started = monotonic_now();

    int fd = open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("rtc0_present", "open /dev/rtc0: %s", std::strerror(errno));
    } else {
        close(fd);
        pass("rtc0_present");
        // 12:26:40 UTC on 13 September 2020: 20:26:40 in the RTC at UTC+8.
        round_trip("utc_plus_8", "CST-8", 1600000000, 20, -480);
        // 2020-07-01 12:00 UTC: 14:00 summer time in the RTC.
        round_trip("cet_summer", "CET-1CEST,M3.5.0,M10.5.0/3", 1593604800, 14, -60);
    }

    if (pthread_mutex_trylock(&date_mutex) == 0) {
        pthread_mutex_unlock(&date_mutex);
        pass("date_mutex_released");
    } else {
        fail("date_mutex_released", "date_mutex still held");
    }

    // Back to the time the guest started with plus what has passed, the
    // RTC in UTC again as the virtual machine keeps it.
    use_zone("UTC0");
    time_t back = start + static_cast<time_t>(monotonic_now() - started);
    if (orvo_set_time(back) != ORVO_TIME_OK)
        fail("restore", "orvo_set_time: %s", std::strerror(errno));
    else
        pass("restore");

    std::printf("rtc-guest-check done\n");
    std::fflush(stdout);
    return failures ? 1 : 0;
}
