// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// hex_str_to_bytes: the first input byte is the count, the rest the text.
// The output is an allocation of exactly count bytes; accepted text must
// come back, upper-cased, through bytes_to_hex_str.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datautil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int32_t count = data[0];
    char *text = static_cast<char *>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    uint8_t *out = static_cast<uint8_t *>(std::malloc(count ? size_t(count) : 1));
    if (hex_str_to_bytes(out, text, count) == 0) {
        char *back = static_cast<char *>(std::malloc(2 * size_t(count) + 1));
        if (bytes_to_hex_str(out, count, back, 2 * uint32_t(count) + 1) != 0)
            std::abort();
        for (int32_t i = 0; i < 2 * count; ++i)
            if (back[i] != std::toupper(static_cast<unsigned char>(text[i])))
                std::abort();
        std::free(back);
    }
    std::free(out);
    std::free(text);
    return 0;
}
