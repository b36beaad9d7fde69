/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Failure sources of libkquib for the sweep (support/fault_sweep.h): the
// test archive's seam of socket, set-up and mutex calls
// (seams/kquib_fault_seam.h), next to the bus core's allocations and the test
// transport's operations (../bus_faults.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/fault_sweep.h"
#include "seams/kquib_fault_seam.h"

namespace kqfaults {

// The seam's calls of `kinds` fail as seams/kquib_fault_seam.h says.
inline testsupport::fault_source library_seam_faults(unsigned kinds, std::string name,
                                                     std::function<int64_t()> live)
{
    testsupport::fault_source s;
    s.name = std::move(name);
    s.arm = [kinds](uint32_t skip, bool persistent) {
        kquib_fault_plan(kinds, skip, persistent ? 1 : 0);
    };
    s.disarm = [] { return kquib_fault_stop(); };
    s.live = std::move(live);
    return s;
}

} // namespace kqfaults
