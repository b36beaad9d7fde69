// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// GB2312 (EUC form) <-> UCS-2 conversion, and UTF-8 <-> GB2312 through a
// small UCS-2 buffer.
#include "charset.h"
#include "charset/gb2312_index.h"
#include "common/bytes.h"

using namespace sysutil::charset;
using sysutil::load_le16;
using sysutil::store_le16;

namespace {

// Output positions and results of the GB2312 converters fit in 16 bits.
inline int clamp_dst_size(int dst_size)
{
    return dst_size > CHARSET_GB2312_MAX_DST_SIZE ? CHARSET_GB2312_MAX_DST_SIZE : dst_size;
}

} // namespace

extern "C" {

int charsetGB2312ToUCS2String(unsigned char *dst, int dst_size, const unsigned char *src, int src_len)
{
    if (!dst || !src || dst_size < 2 || src_len <= 0)
        return 0;
    // Units go below `room`; the terminator at `room` at the latest.
    const int room = (clamp_dst_size(dst_size) & ~1) - 2;
    int out = 0;
    int in = 0;
    while (in < src_len && out < room) {
        const unsigned b = src[in];
        uint16_t unit;
        if (b < 0x80) {
            unit = static_cast<uint16_t>(b); // NUL included: it does not end the input
            ++in;
        } else {
            const int j = in + 1 < src_len ? gb2312_table_index(b, src[in + 1]) : -1;
            if (j >= 0) {
                unit = gUCS2Table[j];
                in += 2;
            } else if (in + 1 == src_len) {
                break; // a last byte that begins no character is dropped
            } else {
                // Only the bad byte is consumed; the next one may begin a character.
                unit = CHARSET_REPLACEMENT;
                ++in;
            }
        }
        store_le16(dst + out, unit);
        out += 2;
    }
    store_le16(dst + out, 0);
    return out + 2;
}

int charsetUCS2ToGB2312String(unsigned char *dst, int dst_size, const unsigned char *src)
{
    if (!dst || !src || dst_size < 2)
        return 0;
    // The NUL goes at `end` at the latest.
    unsigned char *out = dst;
    unsigned char *const end = dst + (clamp_dst_size(dst_size) - 1);
    while (out < end) {
        const uint16_t unit = load_le16(src);
        if (unit == 0)
            break;
        src += 2;
        if (unit < 0x80) {
            *out++ = static_cast<unsigned char>(unit);
            // Mixed text comes in runs of ASCII: take the next unit along
            // (it exists, this one was not the terminator) while there is
            // room for it.
            const uint16_t next = load_le16(src);
            if (next - 1u < 0x7Fu && out < end) {
                *out++ = static_cast<unsigned char>(next);
                src += 2;
            }
            continue;
        }
        if (end - out < 2)
            break;
        unsigned code = gb2312_code_of(unit);
        if (!code)
            code = 0xFFFF; // outside GB2312
        out[0] = static_cast<unsigned char>(code >> 8);
        out[1] = static_cast<unsigned char>(code);
        out += 2;
    }
    *out = 0;
    return static_cast<int>(out - dst) + 1;
}

int charsetUTF8ToGB2312String(unsigned char *dst, int dst_size, const unsigned char *src, int src_len)
{
    if (!dst || !src)
        return 0;
    unsigned char ucs2[CHARSET_COMBINED_BUFFER_SIZE] = {};
    if (charsetUTF8ToUCS2String(ucs2, sizeof ucs2, src, src_len) <= 0)
        return 0;
    return charsetUCS2ToGB2312String(dst, dst_size, ucs2);
}

int charsetGB2312ToUTF8String(unsigned char *dst, int dst_size, const unsigned char *src, int src_len)
{
    if (!dst || !src)
        return 0;
    unsigned char ucs2[CHARSET_COMBINED_BUFFER_SIZE] = {};
    const int n = charsetGB2312ToUCS2String(ucs2, sizeof ucs2, src, src_len);
    if (n <= 0)
        return 0;
    return charsetUCS2ToUTF8String(dst, dst_size, ucs2, n);
}

} // extern "C"
