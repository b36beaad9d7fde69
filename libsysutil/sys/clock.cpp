// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Monotonic microseconds and uptime seconds.
#include "sysclock.h"

#include <atomic>
#include <cstring>

#include "sys/clock_internal.h"

namespace {

std::atomic<sysutil::clock_gettime_fn> clock_source{::clock_gettime};
std::atomic<sysutil::sysinfo_fn> sysinfo_source{::sysinfo};

} // namespace

namespace sysutil {

clock_gettime_fn set_clock_gettime(clock_gettime_fn fn) noexcept
{
    return clock_source.exchange(fn ? fn : ::clock_gettime);
}

sysinfo_fn set_sysinfo(sysinfo_fn fn) noexcept
{
    return sysinfo_source.exchange(fn ? fn : ::sysinfo);
}

} // namespace sysutil

extern "C" {

int64_t orvo_get_us(void)
{
    struct timespec ts;
    std::memset(&ts, 0, sizeof ts);
    clock_source.load(std::memory_order_relaxed)(CLOCK_MONOTONIC, &ts);
    // Seconds taken as 32 bits, as on the target; the nanoseconds divide
    // as an unsigned value, so the division truncates.
    return static_cast<int64_t>(static_cast<int32_t>(ts.tv_sec)) * 1000000 +
           static_cast<int64_t>(static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

int32_t get_sys_uptime(void)
{
    struct sysinfo info;
    std::memset(&info, 0, sizeof info);
    sysinfo_source.load(std::memory_order_relaxed)(&info);
    return static_cast<int32_t>(info.uptime);
}

} // extern "C"
