// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// MAC address text and hexadecimal text, in both directions.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "datautil.h"

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

// The value of a hex digit of either case, or -1. A NUL is not a digit, so
// the readers below never step past the end of their text.
constexpr int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static_assert(hex_value('0') == 0 && hex_value('f') == 15 && hex_value('F') == 15);
static_assert(hex_value('g') == -1 && hex_value('\0') == -1 && hex_value(':') == -1);

} // namespace

extern "C" int mac_to_hex(const char *text, uint8_t *mac)
{
    if (!text || !mac)
        return -1;
    for (int i = 0; i < MAC_ADDR_LEN; ++i) {
        if (*text == '-')
            ++text;
        const int hi = hex_value(text[0]);
        if (hi < 0)
            return -1;
        const int lo = hex_value(text[1]);
        if (lo < 0)
            return -1;
        mac[i] = static_cast<uint8_t>((hi << 4) | lo);
        text += 2;
    }
    return 0;
}

extern "C" int hex_to_mac(char *buf, int32_t size, const uint8_t *mac)
{
    if (!buf || !mac || size < MAC_TEXT_SIZE)
        return -1;
    std::snprintf(buf, static_cast<size_t>(size), "%02X-%02X-%02X-%02X-%02X-%02X",
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

extern "C" int bytes_to_hex_str(const uint8_t *bytes, int32_t count, char *buf, uint32_t size)
{
    if (!bytes || !buf || count < 0)
        return -1;
    // In 64 bits: 2 * count + 1 does not fit 32 bits for the largest counts.
    if (uint64_t{size} < 2 * uint64_t(count) + 1)
        return -1;
    for (int32_t i = 0; i < count; ++i) {
        *buf++ = upper_hex[bytes[i] >> 4];
        *buf++ = upper_hex[bytes[i] & 0xF];
    }
    *buf = '\0';
    return 0;
}

extern "C" int hex_str_to_bytes(uint8_t *out, const char *text, int32_t count)
{
    if (!out || !text || count < 0)
        return -1;
    const size_t digits = 2 * size_t(count);
    // Only the digits that are needed are looked at, however long the text.
    if (strnlen(text, digits) < digits)
        return -1;
    std::memset(out, 0, static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i, text += 2) {
        const int hi = hex_value(text[0]);
        if (hi < 0)
            return -1;
        out[i] = static_cast<uint8_t>(hi << 4);
        const int lo = hex_value(text[1]);
        if (lo < 0)
            return -1;
        out[i] = static_cast<uint8_t>(out[i] | lo);
    }
    return 0;
}
