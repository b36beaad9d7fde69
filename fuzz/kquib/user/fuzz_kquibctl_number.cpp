// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// kquibctl's number parser against a plain model of its rules, for any
// text and any upper bound: decimal without a leading zero, or 0x (0X)
// and hex digits; read left to right, the first character that is no
// digit of the base refuses the text as "not a number" and the first
// digit that takes the value above the bound as too large. The input is
// a flag byte (bit 0: the bound follows in 4 bytes; else the tool's own,
// 4294967295), then the text up to its first NUL byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "user/kquibctl_number.h"

namespace {

int digit(char c, uint32_t base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// NULL and the value, or the reason.
const char *model(const std::string &s, uint32_t max, uint64_t *value)
{
    if (s.empty())
        return "empty";
    size_t i = 0;
    uint32_t base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
        if (s.size() == 2)
            return "no digits after 0x";
    } else if (s[0] == '0' && s.size() > 1) {
        return "leading zero (write it in decimal, or in hex with 0x)";
    }
    uint64_t v = 0;
    for (; i < s.size(); i++) {
        const int d = digit(s[i], base);
        if (d < 0)
            return "not a number";
        v = v * base + uint64_t(d); // v <= max < 2^32: no overflow
        if (v > max)
            return kquibctl_too_large;
    }
    *value = v;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t max = UINT32_MAX;
    size_t pos = 1;
    if (data[0] & 1) {
        if (size < 5)
            return 0;
        std::memcpy(&max, data + 1, 4);
        pos = 5;
    }
    std::string s(reinterpret_cast<const char *>(data + pos), size - pos);
    s = s.substr(0, s.find('\0'));

    uint64_t want = 0;
    const char *why_want = model(s, max, &want);
    uint32_t got = 0x5a5a5a5au;
    const char *why = kquibctl_parse_number(s.c_str(), max, &got);
    if (!why_want) {
        if (why || got != want)
            abort();
        return 0;
    }
    // The same reason; the too-large one is the exported text itself.
    if (!why || std::strcmp(why, why_want) != 0 ||
        ((why_want == kquibctl_too_large) != (why == kquibctl_too_large)))
        abort();
    if (got != 0x5a5a5a5au)
        abort(); // written although refused
    return 0;
}
