// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// RFC 1071 Internet checksum.
//
// The data is summed as 32-bit host-order words into a 64-bit register:
// folding that sum gives the same value as summing 16-bit host-order words
// (each 32-bit word is two of them, one scaled by 2^16, and 2^16 is 1 modulo
// 0xFFFF), in half the additions, and the 64-bit register cannot carry out
// for any length a 32-bit count can give.
#include <cstdint>
#include <cstring>

#include "datautil.h"

namespace {

inline uint32_t load32(const unsigned char *p) noexcept
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline uint16_t fold(uint64_t sum) noexcept
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

} // namespace

extern "C" uint16_t checksum(const void *data, uint32_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t sum = 0;
    for (; len >= 16; len -= 16, p += 16)
        sum += uint64_t{load32(p)} + load32(p + 4) + load32(p + 8) + load32(p + 12);
    for (; len >= 4; len -= 4, p += 4)
        sum += load32(p);
    if (len) {
        // 1 to 3 bytes left: padded with zeros in memory order, so an odd
        // last byte counts as that byte followed by a zero byte.
        unsigned char tail[4] = {0, 0, 0, 0};
        std::memcpy(tail, p, len);
        sum += load32(tail);
    }
    return static_cast<uint16_t>(~fold(sum));
}
