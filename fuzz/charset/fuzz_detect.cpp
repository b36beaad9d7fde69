// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The UTF-8 and GB2312 detectors on arbitrary bytes, over the whole buffer
// and at every offset.
#include <cstdio>

#include "fuzz_util.h"

using namespace charset_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    block buf(data, size);
    const int count = static_cast<int>(size);
    const int u = isUTF8Bytes(buf.get(), count);
    const int g = isGB2312Bytes(buf.get(), count);
    FUZZ_CHECK(u == 0 || u == 1);
    FUZZ_CHECK(g == 0 || g == 1);
    for (int off = 0; off < count; ++off) {
        const int avail = count - off - 1;
        const int n = isUTF8Byte(buf.get() + off, avail);
        FUZZ_CHECK(n >= 0 && n <= 3 && n <= avail + 1);
        const int k = isGB2312Byte(buf.get() + off, avail);
        FUZZ_CHECK(k == 0 || (k == 2 && avail >= 1));
    }
    return 0;
}
