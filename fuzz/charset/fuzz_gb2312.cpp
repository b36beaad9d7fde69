// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// GB2312 <-> UCS-2 converters on arbitrary bytes, each compared with the
// plain algorithm the exported tables describe (a walk of the row's cells
// forward; backward the first matching table index, then a scan of the rows). Input: a destination
// size selector, then the bytes (GB2312 text, or UCS-2 units).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "charset/gb2312_index.h"
#include "fuzz_util.h"

using namespace charset_fuzz;
using sysutil::charset::gb2312_defined_cells;
using sysutil::charset::row_cells;

namespace {

// Returns the gUCS2Table index for lead byte b and trail byte t, or -1 when the row has no such
// cell. pos carries on from one range to the next, so gaps between ranges take no index: with
// ranges 0x21-0x23 and 0x30-0x31, t = 0x30 gives pos 3.
int plain_index(unsigned b, unsigned t)
{
    if (b < CHARSET_GB2312_FIRST_ROW || b > CHARSET_GB2312_LAST_ROW)
        return -1;
    const row_cells cells = gb2312_defined_cells(b);
    int pos = 0;
    for (int k = 0; k < cells.count; ++k)
        for (unsigned c = cells.range[k].lo; c <= cells.range[k].hi; ++c, ++pos)
            if (c == t)
                return gSectionTable[b - CHARSET_GB2312_FIRST_ROW][0] + pos;
    return -1;
}

std::vector<uint8_t> plain_gb2312_to_ucs2(const uint8_t *src, int src_len, int dst_size)
{
    std::vector<uint8_t> out;
    if (dst_size < 2 || src_len <= 0)
        return out;
    // Rounds down to whole units and keeps two bytes for the terminator: below the cap, a dst_size
    // of 7 leaves 4 bytes, or two characters.
    const int room = (std::min(dst_size, CHARSET_GB2312_MAX_DST_SIZE) & ~1) - 2;
    for (int in = 0; in < src_len && static_cast<int>(out.size()) < room;) {
        unsigned u;
        const int j = src[in] >= 0x80 && in + 1 < src_len ? plain_index(src[in], src[in + 1]) : -1;
        if (src[in] < 0x80) {
            u = src[in++];
        } else if (j >= 0) {
            u = gUCS2Table[j];
            in += 2;
        } else if (in + 1 == src_len) {
            // A high byte with no byte after it ends the text and emits nothing. Elsewhere an
            // unmatched high byte becomes 0xFFFF and only that byte is consumed, so the next one
            // may still start a pair.
            break;
        } else {
            u = 0xFFFF;
            ++in;
        }
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The first index holding each value, as a search from index 0 upwards
// finds it (built once: the search itself per unit would make each run slow).
const std::vector<int> &first_index()
{
    static const std::vector<int> first = [] {
        // Filled from the highest index down, so that when a value occurs twice the lowest index
        // is written last and stays.
        std::vector<int> f(0x10000, -1);
        for (int j = CHARSET_GB2312_CHAR_COUNT - 1; j >= 0; --j)
            f[gUCS2Table[j]] = j;
        return f;
    }();
    return first;
}

// Reverses plain_index: finds the row whose index span holds j, then subtracts range lengths until
// the position falls inside one. With the ranges 0x21-0x23 and 0x30-0x31, position 3 passes the
// first and gives 0x30. Values absent from the table give 0xFFFF.
unsigned plain_code_of(unsigned u)
{
    if (const int j = first_index()[u]; j >= 0) {
        for (int r = 0; r < CHARSET_GB2312_ROW_COUNT; ++r) {
            const int lo = gSectionTable[r][0], hi = gSectionTable[r][1];
            if (lo == CHARSET_GB2312_EMPTY_ROW || j < lo || j > hi)
                continue;
            const row_cells cells = gb2312_defined_cells(CHARSET_GB2312_FIRST_ROW + r);
            int pos = j - lo;
            for (int k = 0; k < cells.count; ++k) {
                const int n = cells.range[k].hi - cells.range[k].lo + 1;
                if (pos < n)
                    return (CHARSET_GB2312_FIRST_ROW + r) << 8 | (cells.range[k].lo + pos);
                pos -= n;
            }
        }
        // Reached only when a table index lies in no row's cells, meaning the tables contradict
        // each other.
        std::abort();
    }
    return 0xFFFF;
}

std::vector<uint8_t> plain_ucs2_to_gb2312(const uint8_t *src, int dst_size)
{
    std::vector<uint8_t> out;
    if (dst_size < 2)
        return out;
    const int end = std::min(dst_size, CHARSET_GB2312_MAX_DST_SIZE) - 1;
    for (; static_cast<int>(out.size()) < end; src += 2) {
        const unsigned u = src[0] | src[1] << 8;
        if (u == 0)
            break;
        if (u < 0x80) {
            out.push_back(static_cast<uint8_t>(u));
            continue;
        }
        // A two-byte code is never split. With dst_size 4, end is 3: after one such code a second
        // does not fit and conversion stops, leaving the spare byte unused.
        if (static_cast<int>(out.size()) + 2 > end)
            break;
        const unsigned code = plain_code_of(u);
        out.push_back(static_cast<uint8_t>(code >> 8));
        out.push_back(static_cast<uint8_t>(code));
    }
    out.push_back(0);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int dst_size = pick_dst_size(data[0]);
    const uint8_t *text = data + 1;
    const int len = static_cast<int>(size - 1);

    block gb(text, len);
    block dst(block_size(dst_size));
    const int n = charsetGB2312ToUCS2String(dst.get(), dst_size, gb.get(), len);
    const std::vector<uint8_t> want = plain_gb2312_to_ucs2(text, len, dst_size);
    // Sizes include the terminator, so the comparison below covers it too; bytes past it are not
    // compared.
    FUZZ_CHECK(n == static_cast<int>(want.size()));
    FUZZ_CHECK(std::equal(want.begin(), want.end(), dst.get()));

    // The same bytes as UCS-2 units, zero-terminated.
    std::vector<uint8_t> units(text, text + len);
    // An odd last byte becomes the low half of a unit. The zero unit that follows is needed
    // because this converter takes no source length.
    if (units.size() % 2)
        units.push_back(0);
    units.push_back(0);
    units.push_back(0);
    block ucs2(units.data(), units.size());
    block out(block_size(dst_size));
    const int m = charsetUCS2ToGB2312String(out.get(), dst_size, ucs2.get());
    const std::vector<uint8_t> want_gb = plain_ucs2_to_gb2312(units.data(), dst_size);
    FUZZ_CHECK(m == static_cast<int>(want_gb.size()));
    FUZZ_CHECK(std::equal(want_gb.begin(), want_gb.end(), out.get()));
    return 0;
}
