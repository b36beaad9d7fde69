/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// UTF-8 decoding rules shared by the converters and the detectors.
#ifndef SYSUTIL_CHARSET_UTF8_INTERNAL_H
#define SYSUTIL_CHARSET_UTF8_INTERNAL_H

#include <cstdint>

namespace sysutil::charset {

// Sequence length by the high four bits of the lead byte; 0 for a
// continuation byte. Four-byte sequences are recognised only to be skipped.
inline constexpr uint8_t utf8_seq_len[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

// The decoding formulas apply to whatever bytes follow the lead: the
// continuation bytes' 10xxxxxx pattern is not checked.
constexpr uint16_t utf8_unit2(unsigned b0, unsigned b1)
{
    return static_cast<uint16_t>(((b0 & 0x1F) << 6) | (b1 ^ 0x80));
}

constexpr uint16_t utf8_unit3(unsigned b0, unsigned b1, unsigned b2)
{
    return static_cast<uint16_t>((b0 << 12) | ((b1 ^ 0x80) << 6) | (b2 ^ 0x80));
}

constexpr bool utf8_is_continuation(unsigned b)
{
    return (b & 0xC0) == 0x80;
}

// Reads at most up to the first byte that differs, so a shorter
// NUL-terminated string is never read past its NUL.
inline bool utf8_has_bom(const unsigned char *s)
{
    return s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF;
}

} // namespace sysutil::charset

#endif
