// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The combined UTF-8 <-> GB2312 conversions on arbitrary bytes. Input: a
// destination size selector, then the text.
#include <cstdio>

#include "fuzz_util.h"

using namespace charset_fuzz;

// Both directions read the same raw bytes: the second conversion takes the fuzzer's text as GB2312
// rather than the first one's output, so each decoder meets malformed input and no round trip is
// expected.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int dst_size = pick_dst_size(data[0]);
    const uint8_t *text = data + 1;
    const int len = static_cast<int>(size - 1);

    block utf8(text, len, true);
    block gb_out(block_size(dst_size));
    const int n = charsetUTF8ToGB2312String(gb_out.get(), dst_size, utf8.get(), len);
    if (dst_size < 2) {
        FUZZ_CHECK(n == 0);
    } else {
        // The count includes the terminating NUL, so n - 1 indexes it. Even empty text must give 1
        // here.
        FUZZ_CHECK(n >= 1 && n <= dst_size && n <= 2 * CHARSET_COMBINED_MAX_CHARS + 1);
        FUZZ_CHECK(gb_out.get()[n - 1] == 0);
    }

    block gb(text, len);
    block utf8_out(block_size(dst_size));
    const int m = charsetGB2312ToUTF8String(utf8_out.get(), dst_size, gb.get(), len);
    // Unlike the direction above, one byte of room is enough here, but empty input must give 0.
    if (dst_size < 1 || len == 0) {
        FUZZ_CHECK(m == 0);
    } else {
        FUZZ_CHECK(m >= 1 && m <= dst_size && m <= 3 * CHARSET_COMBINED_MAX_CHARS + 1);
        FUZZ_CHECK(utf8_out.get()[m - 1] == 0);
        FUZZ_CHECK(charsetUTF8StringLen(utf8_out.get()) <= CHARSET_COMBINED_MAX_CHARS);
    }
    return 0;
}
