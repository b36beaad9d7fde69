/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Byte-order reads and writes through memcpy: safe at any alignment (the
// target traps on misaligned 16- and 32-bit loads through cast pointers).
#ifndef SYSUTIL_COMMON_BYTES_H
#define SYSUTIL_COMMON_BYTES_H

#include <cstdint>
#include <cstring>

namespace sysutil {

// Assembles and splits integers one byte at a time with shifts, so the result depends neither on
// the alignment of the pointer nor on the byte order of the host. Each load mirrors the store of
// the same name. Pointers are not checked: the caller provides 2 or 4 accessible bytes.
inline uint16_t load_be16(const void *p) noexcept
{
    const auto *b = static_cast<const uint8_t *>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t load_be32(const void *p) noexcept
{
    const auto *b = static_cast<const uint8_t *>(p);
    // Widening comes before the shift because a uint8_t promotes to signed int, where a first byte
    // of 0x80 or more shifted by 24 would not fit.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

inline uint16_t load_le16(const void *p) noexcept
{
    const auto *b = static_cast<const uint8_t *>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t load_le32(const void *p) noexcept
{
    const auto *b = static_cast<const uint8_t *>(p);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

inline void store_be16(void *p, uint16_t v) noexcept
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

inline void store_be32(void *p, uint32_t v) noexcept
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

inline void store_le16(void *p, uint16_t v) noexcept
{
    auto *b = static_cast<uint8_t *>(p);
    // The cast keeps the low eight bits, so 0x1234 is stored as 34 12.
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(void *p, uint32_t v) noexcept
{
    auto *b = static_cast<uint8_t *>(p);
    // 0x12345678 is stored as 78 56 34 12.
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace sysutil

#endif
