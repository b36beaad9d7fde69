// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The exported GB 2312-80 tables and the converters' agreement with them:
// shape and index ranges, sample values, every cell forward, every BMP
// value backward against the linear search the tables describe, a round
// trip of all characters, and glibc's EUC-CN converter as a second opinion.
#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <set>
#include <utility>

#include "charset.h"
#include "charset_test_util.h"

using namespace charset_test;

namespace {

// The cells GB 2312-80 defines per row, written out independently of the
// library.
std::vector<int> defined_cells(int row)
{
    std::vector<std::pair<int, int>> ranges;
    switch (row) {
    case 0xA2: ranges = {{0xB1, 0xE2}, {0xE5, 0xEE}, {0xF1, 0xFC}}; break;
    case 0xA4: ranges = {{0xA1, 0xF3}}; break;
    case 0xA5: ranges = {{0xA1, 0xF6}}; break;
    case 0xA6: ranges = {{0xA1, 0xB8}, {0xC1, 0xD8}}; break;
    case 0xA7: ranges = {{0xA1, 0xC1}, {0xD1, 0xF1}}; break;
    case 0xA8: ranges = {{0xA1, 0xBA}, {0xC5, 0xE9}}; break;
    case 0xA9: ranges = {{0xA4, 0xEF}}; break;
    case 0xD7: ranges = {{0xA1, 0xF9}}; break;
    default:
        if (row >= 0xAA && row <= 0xAF)
            break;
        if (row >= 0xA1 && row <= 0xF7)
            ranges = {{0xA1, 0xFE}};
        break;
    }
    std::vector<int> cells;
    for (auto [lo, hi] : ranges)
        for (int c = lo; c <= hi; ++c)
            cells.push_back(c);
    return cells;
}

// Table index of a defined cell by the row's first index and the cell's
// position in the row; -1 for an undefined cell.
int index_of(int row, int cell)
{
    if (row < CHARSET_GB2312_FIRST_ROW || row > CHARSET_GB2312_LAST_ROW)
        return -1;
    const std::vector<int> cells = defined_cells(row);
    for (size_t p = 0; p < cells.size(); ++p)
        if (cells[p] == cell)
            return gSectionTable[row - CHARSET_GB2312_FIRST_ROW][0] + static_cast<int>(p);
    return -1;
}

// All defined cells in table order, as GB2312 bytes.
bytes all_characters()
{
    bytes out;
    for (int row = CHARSET_GB2312_FIRST_ROW; row <= CHARSET_GB2312_LAST_ROW; ++row)
        for (int cell : defined_cells(row)) {
            out.push_back(static_cast<uint8_t>(row));
            out.push_back(static_cast<uint8_t>(cell));
        }
    return out;
}

units gb2312_to_units(const bytes &in)
{
    std::vector<uint8_t> out(2 * in.size() + 2);
    const int n = charsetGB2312ToUCS2String(out.data(), static_cast<int>(out.size()), in.data(),
                                            static_cast<int>(in.size()));
    return n > 0 ? read_units(out.data(), n - 2) : units{};
}

TEST(GB2312Tables, HaveTheInterfaceSizes)
{
    static_assert(sizeof gUCS2Table == 14890);
    static_assert(sizeof gSectionTable == 348);
    static_assert(sizeof gUCS2Table / sizeof gUCS2Table[0] == CHARSET_GB2312_CHAR_COUNT);
    static_assert(sizeof gSectionTable / sizeof gSectionTable[0] == CHARSET_GB2312_ROW_COUNT);
    EXPECT_EQ(CHARSET_GB2312_LAST_ROW - CHARSET_GB2312_FIRST_ROW + 1, CHARSET_GB2312_ROW_COUNT);
}

TEST(GB2312Tables, SectionTableGivesEachRowItsIndexRange)
{
    const int counts[][2] = {
        {0xA1, 94}, {0xA2, 72}, {0xA3, 94}, {0xA4, 83}, {0xA5, 86}, {0xA6, 48},
        {0xA7, 66}, {0xA8, 63}, {0xA9, 76}, {0xD7, 89},
    };
    int next = 0;
    for (int row = CHARSET_GB2312_FIRST_ROW; row <= CHARSET_GB2312_LAST_ROW; ++row) {
        SCOPED_TRACE(row);
        int count = (row >= 0xAA && row <= 0xAF) ? 0 : 94;
        for (const auto &c : counts)
            if (c[0] == row)
                count = c[1];
        const uint16_t *e = gSectionTable[row - CHARSET_GB2312_FIRST_ROW];
        if (count == 0) {
            EXPECT_EQ(e[0], CHARSET_GB2312_EMPTY_ROW);
            EXPECT_EQ(e[1], CHARSET_GB2312_EMPTY_ROW);
            EXPECT_EQ(static_cast<int16_t>(e[1]), -1);
            continue;
        }
        EXPECT_EQ(static_cast<int>(defined_cells(row).size()), count);
        EXPECT_EQ(e[0], next);
        EXPECT_EQ(e[1], next + count - 1);
        next += count;
    }
    EXPECT_EQ(next, CHARSET_GB2312_CHAR_COUNT);

    const int spot[][3] = {{0xA1, 0, 93}, {0xA2, 94, 165}, {0xB0, 682, 775}, {0xF7, 7351, 7444}};
    for (const auto &s : spot) {
        EXPECT_EQ(gSectionTable[s[0] - CHARSET_GB2312_FIRST_ROW][0], s[1]);
        EXPECT_EQ(gSectionTable[s[0] - CHARSET_GB2312_FIRST_ROW][1], s[2]);
    }
}

TEST(GB2312Tables, HoldTheStandardMapping)
{
    const int samples[][2] = {
        {0xA1A1, 0x3000}, {0xA1A4, 0x30FB}, {0xA1A7, 0x00A8}, {0xA1AA, 0x2015},
        {0xB0A1, 0x554A}, {0xA2B1, 0x2488}, {0xA2D9, 0x2460}, {0xA6C1, 0x03B1},
        {0xA9A4, 0x2500}, {0xD7F9, 0x5EA7}, {0xC4E3, 0x4F60}, {0xBAC3, 0x597D},
        {0xD6D0, 0x4E2D}, {0xF7FE, 0x9F44},
    };
    for (const auto &s : samples) {
        SCOPED_TRACE(s[0]);
        const int j = index_of(s[0] >> 8, s[0] & 0xFF);
        ASSERT_GE(j, 0);
        EXPECT_EQ(gUCS2Table[j], s[1]);
    }
    EXPECT_EQ(gUCS2Table[0], 0x3000);
    EXPECT_EQ(gUCS2Table[CHARSET_GB2312_CHAR_COUNT - 1], 0x9F44);
    std::set<uint16_t> seen(std::begin(gUCS2Table), std::end(gUCS2Table));
    EXPECT_EQ(seen.size(), static_cast<size_t>(CHARSET_GB2312_CHAR_COUNT)) << "a value occurs twice";
    EXPECT_EQ(seen.count(0xFFFF), 0u);
}

// Every two-byte string of high bytes converts to its table entry when the
// cell is defined, else to one replacement unit (the second byte, then the
// last byte of the source, is dropped).
TEST(CharsetGB2312ToUCS2String, ConvertsEveryCellByItsPosition)
{
    for (int row = 0x80; row <= 0xFF; ++row)
        for (int cell = 0x80; cell <= 0xFF; ++cell) {
            const int j = index_of(row, cell);
            const units got = gb2312_to_units({static_cast<uint8_t>(row), static_cast<uint8_t>(cell)});
            const units want = j >= 0 ? units{gUCS2Table[j]} : units{0xFFFF};
            ASSERT_EQ(hex(got), hex(want)) << std::hex << row << " " << cell;
        }
}

// The answer of the search the tables describe: the first table index
// holding `u`, then the row whose index range encloses it, and the cell at
// that position of the row. 0 when `u` is not in the table.
std::vector<int> linear_search_answers()
{
    std::vector<int> first(0x10000, -1);
    for (int j = 0; j < CHARSET_GB2312_CHAR_COUNT; ++j)
        if (first[gUCS2Table[j]] < 0)
            first[gUCS2Table[j]] = j;
    std::vector<int> code(0x10000, 0);
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const int j = first[u];
        if (j < 0)
            continue;
        for (int r = 0; r < CHARSET_GB2312_ROW_COUNT; ++r) {
            const int lo = gSectionTable[r][0], hi = gSectionTable[r][1];
            if (lo == CHARSET_GB2312_EMPTY_ROW || j < lo || j > hi)
                continue;
            const int row = CHARSET_GB2312_FIRST_ROW + r;
            code[u] = row << 8 | defined_cells(row)[j - lo];
            break;
        }
    }
    return code;
}

TEST(CharsetUCS2ToGB2312String, MatchesTheLinearSearchForEveryValue)
{
    const std::vector<int> code = linear_search_answers();
    int found = 0;
    for (unsigned u = 1; u <= 0xFFFF; ++u) {
        const uint8_t src[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), 0, 0};
        uint8_t dst[4] = {};
        const int n = charsetUCS2ToGB2312String(dst, sizeof dst, src);
        bytes want;
        if (u < 0x80)
            want = {static_cast<uint8_t>(u)};
        else if (code[u])
            want = {static_cast<uint8_t>(code[u] >> 8), static_cast<uint8_t>(code[u])};
        else
            want = {0xFF, 0xFF};
        found += code[u] != 0;
        ASSERT_EQ(hex(dst, n - 1), hex(want)) << "U+" << std::hex << u;
    }
    EXPECT_EQ(found, CHARSET_GB2312_CHAR_COUNT);
}

// GB2312 -> UCS-2 -> UTF-8 -> UCS-2 -> GB2312 gives back every character.
TEST(GB2312Converters, RoundTripEveryCharacter)
{
    const bytes gb = all_characters();
    ASSERT_EQ(gb.size(), 2u * CHARSET_GB2312_CHAR_COUNT);

    std::vector<uint8_t> ucs2(gb.size() + 2);
    int n = charsetGB2312ToUCS2String(ucs2.data(), static_cast<int>(ucs2.size()), gb.data(),
                                      static_cast<int>(gb.size()));
    ASSERT_EQ(n, static_cast<int>(ucs2.size()));
    EXPECT_TRUE(read_units(ucs2.data(), n - 2) == units(std::begin(gUCS2Table), std::end(gUCS2Table)));

    std::vector<uint8_t> utf8(3 * CHARSET_GB2312_CHAR_COUNT + 1);
    const int n8 = charsetUCS2ToUTF8String(utf8.data(), static_cast<int>(utf8.size()), ucs2.data(), n);
    ASSERT_GT(n8, 1);
    EXPECT_EQ(charsetUTF8StringLen(utf8.data()), CHARSET_GB2312_CHAR_COUNT);

    std::vector<uint8_t> ucs2_back(ucs2.size());
    n = charsetUTF8ToUCS2String(ucs2_back.data(), static_cast<int>(ucs2_back.size()), utf8.data(), n8 - 1);
    ASSERT_EQ(n, static_cast<int>(ucs2.size()));
    EXPECT_TRUE(ucs2_back == ucs2);

    std::vector<uint8_t> gb_back(gb.size() + 1);
    n = charsetUCS2ToGB2312String(gb_back.data(), static_cast<int>(gb_back.size()), ucs2_back.data());
    ASSERT_EQ(n, static_cast<int>(gb_back.size()));
    EXPECT_TRUE(std::equal(gb.begin(), gb.end(), gb_back.begin()));
}

// The combined conversions carry at most 127 characters per call: the same
// round trip in pieces of that size.
TEST(GB2312Converters, CombinedRoundTripInPiecesOf127)
{
    const bytes gb = all_characters();
    const size_t piece = 2 * CHARSET_COMBINED_MAX_CHARS;
    for (size_t off = 0; off < gb.size(); off += piece) {
        const size_t len = std::min(piece, gb.size() - off);
        uint8_t utf8[3 * CHARSET_COMBINED_MAX_CHARS + 1];
        const int n8 = charsetGB2312ToUTF8String(utf8, sizeof utf8, gb.data() + off, static_cast<int>(len));
        ASSERT_EQ(charsetUTF8StringLen(utf8), static_cast<int>(len / 2)) << off;
        uint8_t back[piece + 1];
        const int n = charsetUTF8ToGB2312String(back, sizeof back, utf8, n8 - 1);
        ASSERT_EQ(n, static_cast<int>(len + 1)) << off;
        ASSERT_EQ(hex(back, len), hex(gb.data() + off, len)) << off;
    }
}

// glibc's EUC-CN converter agrees on every two-byte cell: the same unit
// where it accepts the cell, one replacement unit where it refuses it.
TEST(CharsetGB2312ToUCS2String, AgreesWithGlibcIconvOnEveryCell)
{
    iconv_t cd = iconv_open("UCS-2LE", "EUC-CN");
    if (cd == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "glibc iconv has no EUC-CN converter here (gconv modules missing)";
    int accepted = 0;
    for (int row = 0xA1; row <= 0xFE; ++row)
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            char in[2] = {static_cast<char>(row), static_cast<char>(cell)};
            char out[8];
            char *ip = in, *op = out;
            size_t il = sizeof in, ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            const size_t r = iconv(cd, &ip, &il, &op, &ol);
            const units got = gb2312_to_units({static_cast<uint8_t>(row), static_cast<uint8_t>(cell)});
            if (r == static_cast<size_t>(-1)) {
                ASSERT_EQ(errno, EILSEQ);
                ASSERT_EQ(hex(got), "FFFF") << std::hex << row << " " << cell;
                continue;
            }
            ++accepted;
            ASSERT_EQ(op - out, 2);
            ASSERT_EQ(hex(got), hex(read_units(reinterpret_cast<uint8_t *>(out), 2)))
                << std::hex << row << " " << cell;
        }
    iconv_close(cd);
    EXPECT_EQ(accepted, CHARSET_GB2312_CHAR_COUNT);
}

} // namespace
