// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// UTF-8 <-> UCS-2 conversion and the UTF-8 character count.
#include <cstring>

#include "charset.h"
#include "charset/utf8_internal.h"
#include "common/bytes.h"

using namespace sysutil::charset;
using sysutil::load_le16;
using sysutil::store_le16;

namespace {

// Decodes the character at `s` (NUL-terminated) into `unit`. Returns its
// length, or 0 when the sequence runs into the NUL: the string ends inside
// it. Never reads past the NUL.
inline int decode_in_string(const unsigned char *s, uint16_t &unit)
{
    const unsigned b = s[0];
    switch (utf8_seq_len[b >> 4]) {
    case 1:
        unit = static_cast<uint16_t>(b);
        return 1;
    case 0:
        unit = CHARSET_REPLACEMENT;
        return 1;
    case 2:
        if (!s[1])
            return 0;
        unit = utf8_unit2(b, s[1]);
        return 2;
    case 3:
        if (!s[1] || !s[2])
            return 0;
        unit = utf8_unit3(b, s[1], s[2]);
        return 3;
    default:
        if (!s[1] || !s[2] || !s[3])
            return 0;
        unit = CHARSET_REPLACEMENT;
        return 4;
    }
}

inline int utf8_length_of(uint16_t code)
{
    return code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
}

inline int encode_utf8(unsigned char *dst, uint16_t code)
{
    if (code < 0x80) {
        dst[0] = static_cast<unsigned char>(code);
        return 1;
    }
    if (code < 0x800) {
        dst[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        dst[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        return 2;
    }
    dst[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
    dst[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    dst[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    return 3;
}

} // namespace

extern "C" {

int charsetUTF8StringLen(const unsigned char *s)
{
    if (!s)
        return 0;
    size_t len = std::strlen(reinterpret_cast<const char *>(s));
    if (len >= 3 && utf8_has_bom(s)) {
        s += 3;
        len -= 3;
    }
    // Every announced sequence lies within `len`, so it never spans the NUL.
    int count = 0;
    while (len > 0) {
        const size_t n = utf8_seq_len[*s >> 4];
        if (n == 0 || n > len)
            break;
        s += n;
        len -= n;
        ++count;
    }
    return count;
}

int charsetUTF8ToUCS2(unsigned char *dst, const unsigned char *src)
{
    const unsigned b = src[0];
    uint16_t unit = CHARSET_REPLACEMENT;
    int n = utf8_seq_len[b >> 4];
    switch (n) {
    case 1:
        unit = static_cast<uint16_t>(b);
        break;
    case 2:
        if (src[1])
            unit = utf8_unit2(b, src[1]);
        break;
    case 3:
        if (src[1] && src[2])
            unit = utf8_unit3(b, src[1], src[2]);
        break;
    case 4:
        break;
    default:
        n = 1;
        break;
    }
    store_le16(dst, unit);
    return n;
}

int charsetUCS2ToUTF8(unsigned char *dst, uint16_t code)
{
    return encode_utf8(dst, code);
}

int charsetUTF8ToUCS2String(unsigned char *dst, int dst_size, const unsigned char *src, int src_len)
{
    if (src_len >= 3 && utf8_has_bom(src)) {
        src += 3;
        src_len -= 3;
    }
    if (dst_size < 2)
        return 0;
    // The terminator goes at `last` at the latest.
    const int last = (dst_size & ~1) - 2;
    int out = 0;
    int off = 0;
    while (out < last) {
        const unsigned b = src[off];
        if (b < 0x80) {
            if (b == 0)
                break;
            dst[out] = static_cast<unsigned char>(b);
            dst[out + 1] = 0;
            out += 2;
            ++off;
            continue;
        }
        uint16_t unit;
        const int n = decode_in_string(src + off, unit);
        // A sequence cut by the NUL is a damaged last character: dropped.
        if (n == 0)
            break;
        // So is a damaged one that reaches the end given by src_len; the
        // encoded U+FFFF itself is kept.
        if (unit == CHARSET_REPLACEMENT && off + n >= src_len &&
            !(n == 3 && b == 0xEF && src[off + 1] == 0xBF && src[off + 2] == 0xBF))
            break;
        store_le16(dst + out, unit);
        out += 2;
        off += n;
    }
    store_le16(dst + out, 0);
    return out + 2;
}

int charsetUCS2ToUTF8String(unsigned char *dst, int dst_size, const unsigned char *src, int src_len)
{
    if (dst_size < 1)
        return 0;
    int pos = 0;
    // Only whole units within src_len are read.
    for (int in = 0; src_len - in >= 2; in += 2) {
        const uint16_t unit = load_le16(src + in);
        if (unit == 0)
            break;
        // The character and the NUL must both fit.
        if (pos + utf8_length_of(unit) >= dst_size)
            break;
        pos += encode_utf8(dst + pos, unit);
        if (pos >= dst_size - 1)
            break;
    }
    dst[pos] = 0;
    return pos + 1;
}

} // extern "C"
