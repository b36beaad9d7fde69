// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// 64-bit host/network byte order.
#include <cstdint>

#include "datautil.h"

namespace {

// Swaps the eight bytes on a little-endian host and returns the value unchanged otherwise; being
// its own inverse, it serves both directions.
constexpr uint64_t host_to_big_endian(uint64_t v) noexcept
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
}

} // namespace

extern "C" uint64_t htonll(uint64_t value)
{
    return host_to_big_endian(value);
}

extern "C" uint64_t ntohll(uint64_t value)
{
    return host_to_big_endian(value);
}
