// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// GB2312 <-> UCS-2 conversion and the combined UTF-8 <-> GB2312
// conversions. Sources and destinations end at guard pages.
#include <gtest/gtest.h>

#include "charset.h"
#include "charset_test_util.h"

using namespace charset_test;

namespace {

// Table-driven checks of four converters between GB2312, UCS-2 and UTF-8. Each table loop copies a
// case into a source buffer of exact size, converts it into a destination of exactly dst_size
// bytes, and compares both the returned byte count and the bytes written. That count includes the
// terminator, two bytes for UCS-2 and one for GB2312 or UTF-8. The direct conversions come first,
// then their destination limit, then the combined conversions, which add a limit of 127 characters
// per call.
TEST(CharsetGB2312ToUCS2String, ConvertsTable)
{
    struct Case {
        const char *name;
        const char *input;
        int src_len; // -1: the input's length (the buffer is never longer)
        // In bytes, two of which go to the terminator. An odd byte stays unused: 5 bytes hold one
        // unit and the terminator, just as 4 do.
        int dst_size;
        // Units before the terminator. A byte that cannot be converted gives 0xFFFF and only that
        // byte is consumed, so D7 FA 41 yields two 0xFFFF and then 0x41. At the end of the input
        // such a byte is dropped instead.
        units want;
        // Separates a refused call, which returns 0 and writes nothing, from an empty result,
        // which still writes a terminator.
        bool nothing = false;
    } cases[] = {
        {"two characters", "C4 E3 BA C3", -1, 64, {0x4F60, 0x597D}},
        {"zhong", "D6 D0", -1, 64, {0x4E2D}},
        {"ascii", "41", -1, 64, {0x41}},
        {"symbol row with gaps", "A2 B1 A2 D9 A6 C1", -1, 64, {0x2488, 0x2460, 0x03B1}},
        {"first and last", "A1 A1 F7 FE", -1, 64, {0x3000, 0x9F44}},
        {"last cell of row D7", "D7 F9", -1, 64, {0x5EA7}},
        {"undefined cell: the second byte starts afresh", "A2 A1 A1 A1", -1, 64, {0xFFFF, 0x3000}},
        {"undefined cell after D7F9", "D7 FA 41", -1, 64, {0xFFFF, 0xFFFF, 0x41}},
        {"row without characters", "AA A1 41", -1, 64, {0xFFFF, 0xFFFF, 0x41}},
        {"row beyond F7", "F8 A1 41", -1, 64, {0xFFFF, 0xFFFF, 0x41}},
        {"lone first byte at the end dropped", "41 B0", -1, 64, {0x41}},
        {"invalid last byte dropped", "41 FF", -1, 64, {0x41}},
        {"0x80 inside", "41 80 42", -1, 64, {0x41, 0xFFFF, 0x42}},
        {"second byte out of range", "B0 41", -1, 64, {0xFFFF, 0x41}},
        {"NUL is a unit, not the end", "41 00 42", -1, 64, {0x41, 0x0000, 0x42}},
        {"src_len cuts a character", "C4 E3 BA C3", 3, 64, {0x4F60}},
        {"src_len 0", "41", 0, 64, {}, true},
        {"src_len negative", "41", -5, 64, {}, true},
        {"dst_size 1", "41 42 43", -1, 1, {}, true},
        {"dst_size 2", "41 42 43", -1, 2, {}},
        {"dst_size 3", "41 42 43", -1, 3, {}},
        {"dst_size 4", "C4 E3 BA C3", -1, 4, {0x4F60}},
        {"dst_size 5 as 4", "C4 E3 BA C3", -1, 5, {0x4F60}},
        {"dst_size 6", "C4 E3 BA C3 41", -1, 6, {0x4F60, 0x597D}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes in = hexbytes(c.input);
        // Shortening the input puts the guard page right at src_len, so reading the second byte of
        // a cut character faults. The sign is tested first because a negative length cast to
        // size_t would become huge.
        if (c.src_len >= 0 && static_cast<size_t>(c.src_len) < in.size())
            in.resize(c.src_len);
        guarded_buffer src(in);
        // Only -1 is replaced by the real length; -5 reaches the converter unchanged to test a
        // negative length.
        const int src_len = c.src_len == -1 ? static_cast<int>(in.size()) : c.src_len;
        guarded_buffer dst(c.dst_size > 0 ? c.dst_size : 0);
        const int n = charsetGB2312ToUCS2String(dst.data(), c.dst_size, src.data(), src_len);
        expect_ucs2_result(n, dst, c.nothing, c.want);
    }
}

TEST(CharsetGB2312ToUCS2String, RefusesNullPointers)
{
    uint8_t buf[8];
    const uint8_t src[] = {0x41};
    // The other arguments are valid in both calls, so the 0 can only come from the null pointer.
    EXPECT_EQ(charsetGB2312ToUCS2String(nullptr, 8, src, 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(buf, 8, nullptr, 1), 0);
}

TEST(CharsetUCS2ToGB2312String, ConvertsTable)
{
    struct Case {
        const char *name;
        // The converter takes no source length, so a zero unit is the only thing that ends the
        // input.
        units input; // terminator added
        // One byte is kept for the NUL and a character is never split: 3 bytes hold D6 D0 and the
        // NUL, while 2 bytes leave room for ASCII only.
        int dst_size;
        // A unit with no GB2312 form becomes the two bytes FF FF, so three of them give six bytes.
        const char *want; // before the NUL
        bool nothing = false;
    } cases[] = {
        {"two characters", {0x4F60, 0x597D}, 64, "C4 E3 BA C3"},
        {"ascii", {0x41, 0x7F}, 64, "41 7F"},
        {"symbol found in the table", {0x00A8}, 64, "A1 A7"},
        {"row with gaps", {0x2488, 0x2460, 0x03B1, 0x2500}, 64, "A2 B1 A2 D9 A6 C1 A9 A4"},
        {"first and last", {0x3000, 0x9F44}, 64, "A1 A1 F7 FE"},
        {"outside GB2312", {0x20AC, 0x0080, 0xFFFF}, 64, "FF FF FF FF FF FF"},
        {"stops at a zero unit", {0x41, 0x0000, 0x42}, 64, "41"},
        {"into 4", {0x4E2D, 0x4E2D}, 4, "D6 D0"},
        {"into 3", {0x4E2D, 0x4E2D}, 3, "D6 D0"},
        {"into 2: no room for two bytes", {0x4E2D}, 2, ""},
        {"into 2: one ASCII byte", {0x41, 0x42}, 2, "41"},
        {"ASCII runs of odd and even length", {0x61, 0x62, 0x63, 0x4E2D, 0x64, 0x65, 0x4E2D, 0x66}, 64,
         "61 62 63 D6 D0 64 65 D6 D0 66"},
        {"ASCII next to the ends of its range", {0x01, 0x7F, 0x80, 0x7F, 0x01, 0x00, 0x41}, 64,
         "01 7F FF FF 7F 01"},
        {"ASCII run cut by the room", {0x41, 0x42, 0x43, 0x44}, 3, "41 42"},
        {"ASCII run cut by the room after one", {0x4E2D, 0x41, 0x42}, 4, "D6 D0 41"},
        {"into 1", {0x41}, 1, "", true},
        {"into 0", {0x41}, 0, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        guarded_buffer src(le_bytes(c.input));
        // A zero-sized buffer makes the first byte written fault, while the converter is still
        // given the case's own dst_size.
        guarded_buffer dst(c.dst_size > 0 ? c.dst_size : 0);
        const int n = charsetUCS2ToGB2312String(dst.data(), c.dst_size, src.data());
        expect_bytes_result(n, dst, c.nothing, c.want);
    }
    uint8_t buf[8];
    const uint8_t src[] = {0x41, 0, 0, 0};
    EXPECT_EQ(charsetUCS2ToGB2312String(nullptr, 8, src), 0);
    EXPECT_EQ(charsetUCS2ToGB2312String(buf, 8, nullptr), 0);
}

// Output positions are 16-bit: a destination above 32767 bytes is used up
// to that size only, and the results stay positive.
TEST(GB2312Converters, ClampDestinationSizeTo16Bits)
{
    // The limit itself, one above it, and two sizes that 16 bits would distort: 65536 would become
    // 0 and 100000 would become 34464, negative when signed.
    const int big[] = {CHARSET_GB2312_MAX_DST_SIZE, CHARSET_GB2312_MAX_DST_SIZE + 1, 65536, 100000};
    // Long enough that the clamp ends the conversion: unclamped, 40000 characters would return
    // 80002 bytes at size 100000.
    const bytes ascii(40000, 'A');
    guarded_buffer gb(ascii);
    units many(40000, 0x4E2D);
    guarded_buffer ucs2(le_bytes(many));
    for (int size : big) {
        SCOPED_TRACE(size);
        guarded_buffer dst(size);
        int n = charsetGB2312ToUCS2String(dst.data(), size, gb.data(), static_cast<int>(ascii.size()));
        // 32767 is odd, so one byte is left over: 16382 units take 32764 bytes and the terminator
        // 2.
        EXPECT_EQ(n, 32766);
        EXPECT_EQ(read_units(dst.data() + n - 4, 4), (units{0x41, 0}));
        n = charsetUCS2ToGB2312String(dst.data(), size, ucs2.data());
        // 16383 characters of two bytes and the NUL fill the 32767 bytes exactly.
        EXPECT_EQ(n, 32767);
        EXPECT_EQ(hex(dst.data() + n - 3, 3), "D6 D0 00");
    }
}

// A run of `count` copies of the UTF-8 or GB2312 form of one character.
bytes repeat(const char *hexchar, int count)
{
    const bytes one = hexbytes(hexchar);
    bytes out;
    for (int i = 0; i < count; ++i)
        out.insert(out.end(), one.begin(), one.end());
    return out;
}

TEST(CharsetUTF8ToGB2312String, ConvertsThroughUCS2)
{
    struct Case {
        const char *name;
        bytes input; // NUL appended
        int dst_size;
        // The 127 limit counts characters, not bytes: it is the same for three-byte and one-byte
        // input. With dst_size 8, three characters and the NUL take 7 bytes and a fourth does not
        // fit.
        bytes want;  // before the NUL
    } cases[] = {
        {"two characters", hexbytes("E4 BD A0 E5 A5 BD"), 64, hexbytes("C4 E3 BA C3")},
        {"mark skipped", hexbytes("EF BB BF 41 E4 B8 AD"), 64, hexbytes("41 D6 D0")},
        {"outside GB2312", hexbytes("E2 82 AC"), 64, hexbytes("FF FF")},
        {"empty", {}, 64, {}},
        {"127 of 200 characters", repeat("E4 B8 AD", 200), 1024, repeat("D6 D0", 127)},
        {"127 of 200 ASCII", repeat("41", 200), 1024, repeat("41", 127)},
        {"destination cuts first", repeat("E4 B8 AD", 200), 8, repeat("D6 D0", 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        guarded_buffer src(with_nul(c.input));
        guarded_buffer dst(c.dst_size);
        const int n = charsetUTF8ToGB2312String(dst.data(), c.dst_size, src.data(),
                                                static_cast<int>(c.input.size()));
        // Must stop the test on a mismatch, since the lines below index with n - 1 and a return of
        // 0 would reach before the buffer.
        ASSERT_EQ(n, static_cast<int>(c.want.size() + 1));
        EXPECT_EQ(hex(dst.data(), n - 1), hex(c.want));
        EXPECT_EQ(dst.data()[n - 1], 0);
    }
    uint8_t buf[8];
    const uint8_t src[] = {0x41, 0};
    // One byte is refused here, whereas charsetGB2312ToUTF8String writes a lone NUL into it and
    // returns 1.
    EXPECT_EQ(charsetUTF8ToGB2312String(buf, 1, src, 1), 0);
    EXPECT_EQ(charsetUTF8ToGB2312String(nullptr, 8, src, 1), 0);
    EXPECT_EQ(charsetUTF8ToGB2312String(buf, 8, nullptr, 1), 0);
}

TEST(CharsetGB2312ToUTF8String, ConvertsThroughUCS2)
{
    struct Case {
        const char *name;
        bytes input;
        int dst_size;
        bytes want; // before the NUL
    } cases[] = {
        {"two characters", hexbytes("C4 E3 BA C3"), 64, hexbytes("E4 BD A0 E5 A5 BD")},
        {"invalid byte", hexbytes("41 80 42"), 64, hexbytes("41 EF BF BF 42")},
        {"NUL byte ends the text", hexbytes("41 00 42"), 64, hexbytes("41")},
        {"127 of 200 characters", repeat("D6 D0", 200), 1024, repeat("E4 B8 AD", 127)},
        {"destination cuts first", repeat("D6 D0", 200), 8, repeat("E4 B8 AD", 2)},
        {"destination of one byte", hexbytes("41"), 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No NUL is appended, so the length passed is all that keeps the converter from reading
        // past the input.
        guarded_buffer src(c.input);
        guarded_buffer dst(c.dst_size);
        const int n = charsetGB2312ToUTF8String(dst.data(), c.dst_size, src.data(),
                                                static_cast<int>(c.input.size()));
        ASSERT_EQ(n, static_cast<int>(c.want.size() + 1));
        EXPECT_EQ(hex(dst.data(), n - 1), hex(c.want));
        EXPECT_EQ(dst.data()[n - 1], 0);
    }
    // With no room at all, even a lone NUL would fault.
    guarded_buffer nowhere(0);
    const uint8_t src[] = {0x41};
    uint8_t buf[8];
    EXPECT_EQ(charsetGB2312ToUTF8String(nowhere.data(), 0, src, 1), 0);
    // An empty source gives 0 rather than an empty string, unlike charsetUTF8ToGB2312String, which
    // returns 1 for it.
    EXPECT_EQ(charsetGB2312ToUTF8String(buf, 8, src, 0), 0);
    EXPECT_EQ(charsetGB2312ToUTF8String(nullptr, 8, src, 1), 0);
    EXPECT_EQ(charsetGB2312ToUTF8String(buf, 8, nullptr, 1), 0);
}

} // namespace
