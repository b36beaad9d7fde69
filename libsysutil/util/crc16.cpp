// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 reflected), initial value
// 0, no final complement. Table-driven, one byte per step; the 512-byte
// table is built by the compiler.
#include <array>
#include <cstdint>

#include "datautil.h"

namespace {

constexpr uint16_t crc16_poly_reflected = 0xA001;

constexpr std::array<uint16_t, 256> make_crc16_table() noexcept
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ crc16_poly_reflected : crc >> 1;
        t[i] = static_cast<uint16_t>(crc);
    }
    return t;
}

constexpr std::array<uint16_t, 256> crc16_table = make_crc16_table();
static_assert(crc16_table[0] == 0x0000 && crc16_table[1] == 0xC0C1 &&
              crc16_table[128] == 0xA001 && crc16_table[255] == 0x4040);

// The register is kept in a full-width unsigned so that no step needs a
// 16-bit truncation; table entries keep it within 16 bits.
constexpr unsigned crc16_update(unsigned crc, const uint8_t *p, int32_t len) noexcept
{
    for (const uint8_t *end = p + len; p != end; ++p)
        crc = crc16_table[(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

constexpr uint8_t check_text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16_update(0, check_text, 9) == 0xBB3D);

} // namespace

extern "C" uint16_t crc16(const uint8_t *data, int32_t len)
{
    if (!data || len <= 0)
        return 0;
    return static_cast<uint16_t>(crc16_update(0, data, len));
}

extern "C" uint16_t crc16_second(const uint8_t *data1, int32_t len1,
                                 const uint8_t *data2, int32_t len2)
{
    if (!data1 || len1 <= 0 || !data2 || len2 <= 0)
        return 0;
    return static_cast<uint16_t>(crc16_update(crc16_update(0, data1, len1), data2, len2));
}
