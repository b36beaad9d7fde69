// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// UTF-8 <-> UCS-2 conversion and character counting. Inputs sit at the end
// of guarded buffers: a read one byte past the NUL (or past src_len for
// UCS-2) or a write past dst_size faults.
#include <gtest/gtest.h>

#include "charset.h"
#include "charset_test_util.h"

using namespace charset_test;

namespace {

TEST(CharsetUTF8StringLen, CountsLeadBytes)
{
    struct Case {
        const char *input;
        int chars;
    } cases[] = {
        {"", 0},
        {"EF BB BF", 0},             // only the byte-order mark
        {"EF BB BF 61", 1},
        {"EF BB BF EF BB BF", 1},    // a second mark is a character
        {"61 C3 A9", 2},
        {"61 E4 B8", 1},             // the lead announces more bytes than remain
        {"EF BB", 0},                // too short to be the mark, too short for its lead
        {"E4 B8 AD E6 96 87", 2},
        {"F0 9F 98 80 61", 2},       // a four-byte sequence counts once
        {"61 80 62", 1},             // stops at a byte that leads nothing
        {"E4 41 42", 1},             // announced bytes are skipped unchecked
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        guarded_buffer s(with_nul(hexbytes(c.input)));
        EXPECT_EQ(charsetUTF8StringLen(s.data()), c.chars);
    }
    EXPECT_EQ(charsetUTF8StringLen(nullptr), 0);
}

TEST(CharsetUTF8ToUCS2, DecodesOneCharacter)
{
    struct Case {
        const char *input; // NUL appended; nothing after it may be read
        uint16_t unit;
        int length;
    } cases[] = {
        {"41", 0x0041, 1},
        {"00", 0x0000, 1},
        {"C3 A9", 0x00E9, 2},
        {"DF BF", 0x07FF, 2},
        {"E4 B8 AD", 0x4E2D, 3},
        {"ED A0 80", 0xD800, 3},
        {"EF BF BF", 0xFFFF, 3},
        {"F0 9F 98 80", 0xFFFF, 4},  // outside the BMP
        {"F0", 0xFFFF, 4},           // the following bytes are not read
        {"80", 0xFFFF, 1},
        {"BF", 0xFFFF, 1},
        {"C3", 0xFFFF, 2},           // string ends inside the sequence
        {"E4", 0xFFFF, 3},
        {"E4 B8", 0xFFFF, 3},
        {"C3 41", 0x00C1, 2},        // continuation pattern not checked
        {"E0 80 80", 0x0000, 3},     // overlong forms decode by the formula
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        guarded_buffer src(with_nul(hexbytes(c.input)));
        guarded_buffer dst(2);
        EXPECT_EQ(charsetUTF8ToUCS2(dst.data(), src.data()), c.length);
        EXPECT_EQ(hex(read_units(dst.data(), 2)), hex(units{c.unit}));
    }
}

TEST(CharsetUCS2ToUTF8, EncodesOneUnit)
{
    struct Case {
        uint16_t code;
        const char *utf8;
    } cases[] = {
        {0x0000, "00"},     {0x0041, "41"},       {0x007F, "7F"},       {0x0080, "C2 80"},
        {0x07FF, "DF BF"},  {0x0800, "E0 A0 80"}, {0x4E2D, "E4 B8 AD"}, {0xD800, "ED A0 80"},
        {0xFFFF, "EF BF BF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utf8);
        const bytes want = hexbytes(c.utf8);
        guarded_buffer dst(want.size());
        ASSERT_EQ(charsetUCS2ToUTF8(dst.data(), c.code), static_cast<int>(want.size()));
        EXPECT_EQ(hex(dst.data(), want.size()), hex(want));
    }
}

// Expected result of a UCS-2 string conversion: the units before the
// terminator; the return value follows from them.
struct StringCase {
    const char *name;
    const char *input;
    int src_len; // -1: the input's length
    int dst_size;
    units want;
    bool nothing = false; // returns 0, writes nothing
};

TEST(CharsetUTF8ToUCS2String, ConvertsTable)
{
    const StringCase cases[] = {
        {"ascii", "61 62 63", -1, 64, {0x61, 0x62, 0x63}},
        {"chinese", "E4 B8 AD E6 96 87", -1, 64, {0x4E2D, 0x6587}},
        {"empty", "", -1, 64, {}},
        {"mark skipped", "EF BB BF 61", -1, 64, {0x61}},
        {"only the mark", "EF BB BF", -1, 64, {}},
        {"mark inside is a character", "61 EF BB BF", -1, 64, {0x61, 0xFEFF}},
        {"mark needs src_len 3", "EF BB BF", 2, 64, {0xFEFF}},
        {"damaged three-byte at end dropped", "61 E4 B8", -1, 64, {0x61}},
        {"lone lead at end dropped", "61 E4", -1, 64, {0x61}},
        {"cut two-byte at end dropped", "61 C3", -1, 64, {0x61}},
        {"continuation byte at end dropped", "61 80", -1, 64, {0x61}},
        {"continuation byte inside kept", "61 80 62", -1, 64, {0x61, 0xFFFF, 0x62}},
        {"four-byte inside kept", "61 F0 9F 98 80 62", -1, 64, {0x61, 0xFFFF, 0x62}},
        {"four-byte at end dropped", "61 F0 9F 98 80", -1, 64, {0x61}},
        {"encoded U+FFFF at end kept", "61 EF BF BF", -1, 64, {0x61, 0xFFFF}},
        {"other FFFF form at end dropped", "61 EF BF FF", -1, 64, {0x61}},
        {"other FFFF form inside kept", "EF BF FF 41", -1, 64, {0xFFFF, 0x41}},
        {"continuation pattern unchecked", "E4 B8 41 62", -1, 64, {0x4EC1, 0x62}},
        {"src_len only marks the end", "61 62 63", 1, 64, {0x61, 0x62, 0x63}},
        {"damage within src_len of the end", "80 61", 1, 64, {}},
        {"mark counts in src_len", "EF BB BF 61 80 62", 5, 64, {0x61}},
        // A sequence that runs into the NUL ends the input even when src_len
        // claims more bytes: nothing after the NUL is read.
        {"four-byte across the NUL", "61 F0 62", 10, 64, {0x61}},
        {"three-byte across the NUL", "61 E4 B8", 10, 64, {0x61}},
        {"two-byte across the NUL", "61 C3", 10, 64, {0x61}},
        {"dst_size 1", "61 62 63", -1, 1, {}, true},
        {"dst_size 0", "61", -1, 0, {}, true},
        {"dst_size negative", "61", -1, -4, {}, true},
        {"dst_size 2", "61 62 63", -1, 2, {}},
        {"dst_size 3", "61 62 63", -1, 3, {}},
        {"dst_size 4", "61 62 63", -1, 4, {0x61}},
        {"dst_size 5 as 4", "E4 B8 AD E6 96 87", -1, 5, {0x4E2D}},
        {"dst_size 6", "61 62 63", -1, 6, {0x61, 0x62}},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes in = hexbytes(c.input);
        guarded_buffer src(with_nul(in));
        const int src_len = c.src_len < 0 ? static_cast<int>(in.size()) : c.src_len;
        guarded_buffer dst(c.dst_size > 0 ? c.dst_size : 0);
        const int n = charsetUTF8ToUCS2String(dst.data(), c.dst_size, src.data(), src_len);
        expect_ucs2_result(n, dst, c.nothing, c.want);
    }
}

TEST(CharsetUCS2ToUTF8String, ConvertsTable)
{
    struct Case {
        const char *name;
        units input;    // stored as given, no terminator added
        int src_len;    // -1: all of the input
        int dst_size;
        const char *want; // before the NUL
        bool nothing = false;
    } cases[] = {
        {"chinese into 4", {0x4E2D, 0}, -1, 4, "E4 B8 AD"},
        {"chinese into 3", {0x4E2D, 0}, -1, 3, ""},
        {"into 1", {0x41, 0}, -1, 1, ""},
        {"into 2", {0x41, 0x42, 0}, -1, 2, "41"},
        {"whole characters only", {0x41, 0x4E2D, 0}, -1, 4, "41"},
        {"mixed", {0x41, 0xE9, 0x4E2D, 0}, -1, 64, "41 C3 A9 E4 B8 AD"},
        {"surrogate values encoded as they are", {0xD800, 0xDFFF, 0}, -1, 64, "ED A0 80 ED BF BF"},
        {"stops at a zero unit", {0x41, 0, 0x42, 0}, -1, 64, "41"},
        {"stops at src_len", {0x41, 0x42, 0x43}, 4, 64, "41 42"},
        {"unterminated within src_len", {0x41, 0x42}, 4, 64, "41 42"},
        {"odd src_len ignores the half unit", {0x41, 0x42}, 3, 64, "41"},
        {"src_len 1", {0x41}, 1, 64, ""},
        {"src_len 0", {0x41}, 0, 64, ""},
        {"dst_size 0 writes nothing", {0x41, 0}, -1, 0, "", true},
        {"dst_size negative", {0x41, 0}, -1, -1, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes in = le_bytes(c.input, false);
        const int src_len = c.src_len < 0 ? static_cast<int>(in.size()) : c.src_len;
        // The source buffer is exactly src_len bytes where that is shorter.
        if (static_cast<size_t>(src_len) < in.size())
            in.resize(src_len);
        guarded_buffer src(in);
        guarded_buffer dst(c.dst_size > 0 ? c.dst_size : 0);
        const int n = charsetUCS2ToUTF8String(dst.data(), c.dst_size, src.data(), src_len);
        expect_bytes_result(n, dst, c.nothing, c.want);
    }
}

// Every BMP value (but zero) survives UCS-2 -> UTF-8 -> UCS-2, and the
// UTF-8 form agrees with the one-unit encoder.
TEST(CharsetUTF8ToUCS2String, RoundTripsEveryBMPValue)
{
    units all;
    for (unsigned u = 1; u <= 0xFFFF; ++u)
        all.push_back(static_cast<uint16_t>(u));
    // U+FFFF last: as the final character it is the one damaged-looking
    // unit that is kept.
    const bytes ucs2 = le_bytes(all);
    std::vector<uint8_t> utf8(3 * all.size() + 1);
    const int n8 = charsetUCS2ToUTF8String(utf8.data(), static_cast<int>(utf8.size()), ucs2.data(),
                                           static_cast<int>(ucs2.size()));
    ASSERT_EQ(n8, static_cast<int>(0x7F + 2 * (0x800 - 0x80) + 3 * (0x10000 - 0x800) + 1));
    std::vector<uint8_t> back(ucs2.size());
    const int n16 = charsetUTF8ToUCS2String(back.data(), static_cast<int>(back.size()), utf8.data(), n8 - 1);
    ASSERT_EQ(n16, static_cast<int>(ucs2.size()));
    EXPECT_TRUE(read_units(back.data(), n16 - 2) == all);
    EXPECT_EQ(charsetUTF8StringLen(utf8.data()), 0xFFFF);
}

} // namespace
