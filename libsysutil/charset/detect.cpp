// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Guesses whether a byte buffer holds UTF-8 or GB2312.
#include "charset.h"
#include "charset/utf8_internal.h"

using namespace sysutil::charset;

extern "C" {

// Tests single characters at a position and walks whole buffers with those tests. A character test
// returns the matched length in bytes, or 0 for no match, and the walk then moves on by that
// length or by one byte. Its avail argument counts the bytes after p[0], so the last byte of a
// buffer never matches on its own.
int isUTF8Byte(const unsigned char *p, int avail)
{
    if (avail <= 0)
        return 0;
    const unsigned b = p[0];
    if (b < 0x7F)
        return 1;
    if (b >= 0xE0 && b <= 0xEF) {
        if (avail < 2 || !utf8_is_continuation(p[1]) || !utf8_is_continuation(p[2]))
            return 0;
        return utf8_unit3(b, p[1], p[2]) < 0x800 ? 0 : 3; // overlong below
    }
    if (b >= 0xC0 && b <= 0xDF) {
        if (!utf8_is_continuation(p[1]))
            return 0;
        // C1 BF decodes to 0x7F and is refused as overlong, while C2 80 gives 0x80 and passes.
        return utf8_unit2(b, p[1]) < 0x80 ? 0 : 2;
    }
    return 0;
}

int isUTF8Bytes(const unsigned char *buf, int count)
{
    if (count < 2)
        return 0;
    if (count >= 4 && utf8_has_bom(buf))
        return 1;
    // isUTF8Byte never claims bytes beyond `count`.
    int well_formed = 0;
    for (int off = 0; off < count;) {
        const int n = isUTF8Byte(buf + off, count - off - 1);
        well_formed += n;
        off += n ? n : 1;
    }
    // The sum is in bytes and includes ASCII: a count of 8 needs at least 3 matched bytes.
    return well_formed > count / 4;
}

int isGB2312Byte(const unsigned char *p, int avail)
{
    if (avail <= 0)
        return 0;
    const unsigned b = p[0], t = p[1];
    const bool row = (b >= 0xA1 && b <= 0xA9) || (b >= 0xB0 && b <= 0xF7);
    // Only the overall cell range is checked, so a cell that its row leaves undefined, such as A2
    // A1, still matches.
    return row && t >= CHARSET_GB2312_FIRST_CELL && t <= CHARSET_GB2312_LAST_CELL ? 2 : 0;
}

int isGB2312Bytes(const unsigned char *buf, int count)
{
    if (count < 2)
        return 0;
    if (count >= 4 && utf8_has_bom(buf))
        return 0;
    bool seen = false;
    for (int off = 0; off < count;) {
        if (buf[off] < 0x7F) {
            ++off;
            continue;
        }
        const int avail = count - off - 1;
        // A well-formed three-byte UTF-8 sequence settles it.
        if (count - off >= 3 && isUTF8Byte(buf + off, avail) == 3)
            return 0;
        if (isGB2312Byte(buf + off, avail) == 2) {
            seen = true;
            off += 2;
        } else {
            ++off;
        }
    }
    return seen ? 1 : 0;
}

} // extern "C"
