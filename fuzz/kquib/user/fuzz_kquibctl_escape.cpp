// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// kquibctl's escaping of bus text for any bytes: the output stays within
// the documented room, is well-formed UTF-8 with no control character (C0,
// DEL, C1), and reading its escapes back gives the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "user/kquibctl_text.h"

namespace {

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The code point of the well-formed UTF-8 sequence at s[i], its length in
// len; -1 when there is none.
long decode(const std::string &s, size_t i, size_t *len)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return -1;
    long cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80)
            return -1;
        cp = cp << 6 | (d & 0x3f);
    }
    static const long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return -1;
    *len = n;
    return cp;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> out(KQUIBCTL_ESCAPED_SIZE(size) + 1, '#');
    const size_t n = kquibctl_escape(reinterpret_cast<const char *>(data), size, out.data());
    if (n >= KQUIBCTL_ESCAPED_SIZE(size) || out[n] != '\0' || out[n + 1] != '#')
        abort(); // wrote past its room
    const std::string s(out.data(), n);
    std::string back;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        const long cp = decode(s, i, &len);
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f))
            abort(); // no valid UTF-8, or a control character
        if (s[i] == '\\') {
            if (i + 1 < s.size() && s[i + 1] == '\\') {
                back += '\\';
                i += 2;
                continue;
            }
            if (i + 3 >= s.size() || s[i + 1] != 'x' || hex(s[i + 2]) < 0 || hex(s[i + 3]) < 0)
                abort(); // a backslash that is no escape
            back += static_cast<char>(hex(s[i + 2]) << 4 | hex(s[i + 3]));
            i += 4;
            continue;
        }
        back.append(s, i, len);
        i += len;
    }
    if (back != std::string(reinterpret_cast<const char *>(data), size))
        abort(); // the escapes do not give the input back
    return 0;
}
