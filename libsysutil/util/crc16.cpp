// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 reflected), initial value
// 0, no final complement.
//
// Four bytes per step ("slicing by four"): table k gives the effect of a
// byte followed by k zero bytes, so the four bytes' contributions are looked
// up independently and XORed, instead of one table look-up waiting on the
// previous one per byte. The result is the byte-by-byte CRC; it costs 2 KB
// of tables (built by the compiler) and runs about three times as fast.
#include <array>
#include <cstdint>

#include "datautil.h"

namespace {

constexpr uint16_t crc16_poly_reflected = 0xA001;

using crc16_tables = std::array<std::array<uint16_t, 256>, 4>;

constexpr crc16_tables make_crc16_tables() noexcept
{
    crc16_tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ crc16_poly_reflected : crc >> 1;
        t[0][i] = static_cast<uint16_t>(crc);
    }
    for (unsigned k = 1; k < 4; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>(t[0][prev & 0xFF] ^ (prev >> 8));
        }
    }
    return t;
}

constexpr crc16_tables crc16_table = make_crc16_tables();
// The standard CRC-16/ARC table.
static_assert(crc16_table[0][0] == 0x0000 && crc16_table[0][1] == 0xC0C1 &&
              crc16_table[0][128] == 0xA001 && crc16_table[0][255] == 0x4040);

// The register is kept in a full-width unsigned so that no step needs a
// 16-bit truncation; table entries keep it within 16 bits.
constexpr unsigned crc16_update(unsigned crc, const uint8_t *p, uint32_t len) noexcept
{
    const auto &t = crc16_table;
    for (; len >= 4; len -= 4, p += 4) {
        crc ^= p[0] | (unsigned{p[1]} << 8);
        crc = t[3][crc & 0xFF] ^ t[2][crc >> 8] ^ t[1][p[2]] ^ t[0][p[3]];
    }
    for (; len; --len, ++p)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The check value, through both loops and continued from a split.
constexpr uint8_t check_text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16_update(0, check_text, 9) == 0xBB3D);
static_assert(crc16_update(crc16_update(0, check_text, 3), check_text + 3, 6) == 0xBB3D);

} // namespace

extern "C" uint16_t crc16(const uint8_t *data, int32_t len)
{
    if (!data || len <= 0)
        return 0;
    return static_cast<uint16_t>(crc16_update(0, data, static_cast<uint32_t>(len)));
}

extern "C" uint16_t crc16_second(const uint8_t *data1, int32_t len1,
                                 const uint8_t *data2, int32_t len2)
{
    if (!data1 || len1 <= 0 || !data2 || len2 <= 0)
        return 0;
    const unsigned first = crc16_update(0, data1, static_cast<uint32_t>(len1));
    return static_cast<uint16_t>(crc16_update(first, data2, static_cast<uint32_t>(len2)));
}
