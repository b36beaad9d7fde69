// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Cutting UTF-8 text at a character boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datautil.h"

namespace {

struct cut_result {
    uint32_t len;
    std::string text;
};

cut_result cut(const std::string &in, uint32_t limit)
{
    std::string buf = in + '\0' + "guard";
    const uint32_t n = utf8_truncate(buf.data(), limit);
    return {n, std::string(buf.c_str())};
}

TEST(Utf8Truncate, Table)
{
    const std::string zhong = "\xE4\xB8\xAD";       // U+4E2D, 3 bytes
    const std::string grin = "\xF0\x9F\x98\x80";    // U+1F600, 4 bytes
    const std::string cont8(8, '\x80');
    const struct {
        std::string text;
        uint32_t limit;
        uint32_t len;
        std::string result;
    } cases[] = {
        {"ab" + zhong, 4, 2, "ab"},
        {"ab" + zhong, 3, 2, "ab"},
        {"ab" + zhong, 2, 2, "ab"},
        {"ab" + zhong, 5, 5, "ab" + zhong},
        {"ab" + zhong, 6, 5, "ab" + zhong},
        {"ab" + zhong, 0xFFFFFFFF, 5, "ab" + zhong},
        {"abc", 1, 1, "a"},
        {"abc", 0, 0, ""},
        {"", 0, 0, ""},
        {"a" + grin + "b", 4, 1, "a"},
        {"a" + grin + "b", 5, 5, "a" + grin},
        {zhong + zhong, 4, 3, zhong},
        // 0xFE and 0xFF lead nothing: the text ends at the limit.
        {"a\xFE\x80\x80", 3, 3, "a\xFE\x80"},
        {"a\xFF\x80\x80", 2, 2, "a\xFF"},
        {"a\xFE" "b", 1, 1, "a"},
        // Six continuation bytes from the limit back: the walk gives up.
        {"abcdefgh" + cont8, 14, 14, "abcdefgh" + std::string(6, '\x80')},
        {"abcdefgh" + cont8, 13, 13, "abcdefgh" + std::string(5, '\x80')},
        // Five of them and an ASCII byte before: that byte is taken as the lead.
        {"abcdefgh" + cont8, 12, 7, "abcdefg"},
        // Continuation bytes back to the first byte: the walk stops there and
        // the text ends at the limit.
        {"\x80\x80\x80\x80", 2, 2, "\x80\x80"},
        {"\x80" "abc", 0, 0, ""},
        {"\x80" + zhong, 2, 1, "\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " text of " << c.text.size());
        const cut_result r = cut(c.text, c.limit);
        EXPECT_EQ(r.len, c.len);
        EXPECT_EQ(r.text, c.result);
    }
}

// Random well-formed UTF-8, cut at every limit: the result is the longest
// prefix of whole characters that fits.
TEST(Utf8Truncate, WellFormedTextKeepsTheLongestWholePrefix)
{
    std::mt19937 rng(8);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        std::vector<size_t> boundaries = {0};
        while (text.size() < 40) {
            uint32_t cp;
            switch (rng() % 4) {
            case 0: cp = 1 + rng() % 0x7F; break;
            case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
            case 2: cp = 0x800 + rng() % (0x10000 - 0x800); if (cp >= 0xD800 && cp < 0xE000) cp = 0xE000; break;
            default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
            }
            if (cp < 0x80) {
                text += char(cp);
            } else if (cp < 0x800) {
                text += char(0xC0 | cp >> 6);
                text += char(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                text += char(0xE0 | cp >> 12);
                text += char(0x80 | ((cp >> 6) & 0x3F));
                text += char(0x80 | (cp & 0x3F));
            } else {
                text += char(0xF0 | cp >> 18);
                text += char(0x80 | ((cp >> 12) & 0x3F));
                text += char(0x80 | ((cp >> 6) & 0x3F));
                text += char(0x80 | (cp & 0x3F));
            }
            boundaries.push_back(text.size());
        }
        for (uint32_t limit = 0; limit <= text.size() + 1; ++limit) {
            size_t expected = 0;
            for (size_t b : boundaries)
                if (b <= limit)
                    expected = b;
            const cut_result r = cut(text, limit);
            ASSERT_EQ(r.len, expected) << "limit " << limit;
            ASSERT_EQ(r.text, text.substr(0, expected));
        }
    }
}

} // namespace
