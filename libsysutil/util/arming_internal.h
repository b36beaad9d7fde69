/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The arming check at a given moment, behind check_arming_schedule, so that
// the check can be exercised at chosen local times. Not exported.
#ifndef SYSUTIL_UTIL_ARMING_INTERNAL_H
#define SYSUTIL_UTIL_ARMING_INTERNAL_H

#include <ctime>

#include "arming.h"

namespace sysutil {

// 1 when `now`, in local time, lies in one of that weekday's ranges.
int arming_check_at(const arming_schedule *schedule, time_t now) noexcept;

} // namespace sysutil

#endif
