/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Failure sources of the bus for the sweep (support/fault_sweep.h): the
// core's allocation seam, shared by the core, module and library tests,
// and the operations of the in-memory test transport.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kquib/support/bus_platform_test.h"
#include "kquib/support/test_transport.h"
#include "support/fault_sweep.h"

namespace kqfaults {

// The sweep's own names, for the tests of these sources (using namespace
// kqfaults).
using testsupport::fault_run;
using testsupport::fault_source;
using testsupport::sweep_both_modes;
using testsupport::sweep_scenario;

// The core's allocations (bus_alloc, bus_zalloc); live() is the core's
// live blocks.
inline testsupport::fault_source bus_alloc_faults()
{
    struct plan {
        uint32_t calls_before = 0;
        uint32_t skip = 0;
        bool persistent = false;
    };
    static plan p;
    testsupport::fault_source s;
    s.name = "bus allocations";
    s.arm = [](uint32_t skip, bool persistent) {
        p.calls_before = bus_platform_alloc_calls();
        p.skip = skip;
        p.persistent = persistent;
        // A count that cannot wrap past the end of the counter.
        bus_platform_fail_alloc(skip, persistent ? 0x40000000u : 1u);
    };
    s.disarm = [] {
        bus_platform_fail_alloc(0, 0);
        const uint32_t calls = bus_platform_alloc_calls() - p.calls_before;
        if (calls <= p.skip)
            return 0u;
        return p.persistent ? calls - p.skip : 1u;
    };
    s.live = [] { return static_cast<int64_t>(bus_platform_live_blocks()); };
    return s;
}

// Calls of one operation of the in-memory test transport give -1 instead
// of doing their work. live() is `live`.
inline testsupport::fault_source test_transport_faults(tt_op op, std::string name,
                                                       std::function<int64_t()> live)
{
    testsupport::fault_source s;
    s.name = std::move(name);
    s.arm = [op](uint32_t skip, bool persistent) {
        tt_fail(op, TT_ANY_HANDLE, skip, persistent ? 0x40000000u : 1u, -1);
    };
    s.disarm = [op] {
        const uint32_t failed = tt_failed_calls(op);
        tt_fail(op, TT_ANY_HANDLE, 0, 0, 0);
        return failed;
    };
    s.live = std::move(live);
    return s;
}

// The operations of the in-memory test transport that an endpoint's
// creation calls: a failure of any fails the creation.
struct transport_op {
    tt_op op;
    const char *name;
};

inline const std::vector<transport_op> &creation_operations()
{
    static const std::vector<transport_op> ops = {
        {TT_LOCK_INIT, "transport lock_init"}, {TT_OPEN, "transport open"},
        {TT_SETUP, "transport setup"},         {TT_SETUP_SIZE, "transport setup_size"},
        {TT_SETUP_VALUE, "transport setup_value"}, {TT_BIND, "transport bind"},
    };
    return ops;
}

} // namespace kqfaults
