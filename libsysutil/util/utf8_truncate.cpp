// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Cutting UTF-8 text at a character boundary.
#include <cstdint>
#include <cstring>

#include "datautil.h"

namespace {

// A lead byte starts at most six bytes before the byte after its character.
constexpr uint32_t max_walk_back = 5;

constexpr bool is_continuation(unsigned char b) noexcept
{
    return (b & 0xC0) == 0x80;
}

} // namespace

extern "C" uint32_t utf8_truncate(char *text, uint32_t max_len)
{
    const auto *s = reinterpret_cast<unsigned char *>(text);
    const size_t len = std::strlen(text);
    if (max_len >= len)
        return static_cast<uint32_t>(len);
    // s[max_len] is the first byte that falls away; step back over the
    // continuation bytes of the character that would straddle the limit,
    // stopping at the text's first byte.
    const uint32_t lowest = max_len > max_walk_back ? max_len - max_walk_back : 0;
    uint32_t pos = max_len;
    while (is_continuation(s[pos]) && pos > lowest)
        --pos;
    // No lead byte found (or 0xFE/0xFF, which lead nothing): cut at the limit.
    uint32_t cut = max_len;
    if (!is_continuation(s[pos]) && s[pos] < 0xFE)
        cut = pos;
    text[cut] = '\0';
    return cut;
}
