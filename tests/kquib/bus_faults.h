// Failure sources of the bus for the sweep (support/fault_sweep.h): the
// core's allocation seam, shared by the core and module tests.
#pragma once

#include <cstdint>

#include "core/bus_platform_test.h"
#include "support/fault_sweep.h"

namespace kqfaults {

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

} // namespace kqfaults
