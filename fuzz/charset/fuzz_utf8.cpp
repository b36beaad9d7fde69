// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// UTF-8 <-> UCS-2 converters and the UTF-8 character count on arbitrary
// bytes. Input: a destination size selector, a src_len selector, the text.
#include <cstdio>
#include <vector>

#include "fuzz_util.h"

using namespace charset_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int dst_size = pick_dst_size(data[0]);
    const uint8_t mode = data[1];
    const uint8_t *text = data + 2;
    const int len = static_cast<int>(size - 2);

    // UTF-8 side: a NUL-terminated copy. The input ends at its first NUL
    // whatever src_len claims, so src_len may be off in either direction.
    block utf8(text, len, true);
    const int chars = charsetUTF8StringLen(utf8.get());
    FUZZ_CHECK(chars >= 0 && chars <= len);
    uint8_t one[2];
    const int n1 = charsetUTF8ToUCS2(one, utf8.get());
    FUZZ_CHECK(n1 >= 1 && n1 <= 4);

    const int skew = (mode >> 2) % 8;
    const int src_len = mode % 3 == 0 ? len : mode % 3 == 1 ? len - skew : len + skew;
    block ucs2(block_size(dst_size));
    const int n = charsetUTF8ToUCS2String(ucs2.get(), dst_size, utf8.get(), src_len);
    if (dst_size < 2) {
        FUZZ_CHECK(n == 0);
    } else {
        FUZZ_CHECK(n >= 2 && n % 2 == 0 && n <= (dst_size & ~1));
        FUZZ_CHECK(ucs2.get()[n - 2] == 0 && ucs2.get()[n - 1] == 0);
    }

    // UCS-2 side: the raw bytes, unterminated, src_len at most their length.
    block raw(text, len);
    const int raw_len = mode % 2 ? len : len - skew;
    block out(block_size(dst_size));
    const int m = charsetUCS2ToUTF8String(out.get(), dst_size, raw.get(), raw_len);
    if (dst_size < 1) {
        FUZZ_CHECK(m == 0);
        return 0;
    }
    FUZZ_CHECK(m >= 1 && m <= dst_size && out.get()[m - 1] == 0);

    // What was written decodes back to a prefix of the source units (a
    // leading U+FEFF comes back as the byte-order mark, which is skipped).
    std::vector<uint8_t> back(2 * static_cast<size_t>(m) + 2);
    const int b = charsetUTF8ToUCS2String(back.data(), static_cast<int>(back.size()), out.get(), m - 1);
    FUZZ_CHECK(b >= 2);
    size_t skip = (len >= 2 && raw_len >= 2 && text[0] == 0xFF && text[1] == 0xFE) ? 2 : 0;
    FUZZ_CHECK(skip + static_cast<size_t>(b - 2) <= static_cast<size_t>(len));
    for (int i = 0; i < b - 2; ++i)
        FUZZ_CHECK(back[i] == text[skip + i]);
    return 0;
}
