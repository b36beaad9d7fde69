// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// utf8_truncate: the first two input bytes give the limit, the rest the
// text. The text only ever gets shorter, keeps its prefix, and ends at most
// five bytes before the limit (and never before its first byte).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datautil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t limit = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    const size_t n = size - 2;
    char *text = static_cast<char *>(std::malloc(n + 1));
    std::memcpy(text, data + 2, n);
    text[n] = '\0';
    const size_t before = std::strlen(text);
    char *copy = static_cast<char *>(std::malloc(before + 1));
    std::memcpy(copy, text, before + 1);

    const uint32_t after = utf8_truncate(text, limit);
    if (before <= limit) {
        if (after != before || std::memcmp(text, copy, before + 1) != 0)
            std::abort();
    } else {
        if (after > limit || after + 5 < limit || text[after] != '\0' ||
            std::memcmp(text, copy, after) != 0)
            std::abort();
    }
    std::free(copy);
    std::free(text);
    return 0;
}
