// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// valid_domain on arbitrary text, checked against a second formulation of
// the rule written with sscanf scan sets: both must agree on every input.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netcheck.h"

namespace {

bool c_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int reference(const char *text)
{
    size_t len = std::strlen(text);
    if (len >= 256)
        return 0;
    char name[255] = {0}, rest[255] = {0};
    // Name characters first, then nothing but white space.
    if (std::sscanf(text, "%254[A-Za-z0-9_.-]%254s", name, rest) != 1)
        return 0;
    std::string s = text;
    while (!s.empty() && c_space(s.back()))
        s.pop_back();
    size_t off = 0;
    while (off < s.size()) {
        char label[255] = {0};
        if (std::sscanf(s.c_str() + off, "%254[^.]%254s", label, rest) < 1)
            return 0;
        size_t n = std::strlen(label);
        if (n == 0 || n > NETCHECK_LABEL_MAX)
            return 0;
        off += n + 1;
        if (off == s.size())
            return 0;
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::setlocale(LC_ALL, "C");
    std::string text(reinterpret_cast<const char *>(data), size);
    int got = valid_domain(text.c_str());
    int want = reference(text.c_str());
    if (got != want) {
        std::fprintf(stderr, "valid_domain(\"%s\") = %d, expected %d\n", text.c_str(), got, want);
        std::abort();
    }
    if (got != 0 && got != 1)
        std::abort();
    return 0;
}
