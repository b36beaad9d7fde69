// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Range and region coordinate checks.
#include <cstdint>

#include "arming.h"

// Tests a value against inclusive bounds, and applies that test to eight corner coordinates until
// one fails.
extern "C" int integer_in_range(int32_t value, int32_t low, int32_t high)
{
    return low <= high && low <= value && value <= high;
}

// Shape is not examined: four identical points within the limits return 1.
extern "C" int is_valid_quadrangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                   int32_t x3, int32_t y3, int32_t x4, int32_t y4)
{
    const int32_t coords[] = {x1, y1, x2, y2, x3, y3, x4, y4};
    for (int32_t c : coords) {
        if (!integer_in_range(c, REGION_COORD_MIN, REGION_COORD_MAX))
            return 0;
    }
    return 1;
}
