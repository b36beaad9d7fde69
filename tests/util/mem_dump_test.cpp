// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// mem_dump output, byte for byte.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "datautil.h"
#include "support/capture.h"

namespace {

// Captures what mem_dump prints and compares it with text built here, either by hand or by
// reference_dump. The format has one line for each 16-byte block that the range touches: address,
// hex cells, then characters, with blanks where a block reaches beyond the range. Line counts and
// blanks therefore depend on how the data is aligned, so the tests use 16-byte-aligned storage and
// add offsets to it. Lengths above the limit are checked for the warning and the shortened dump.
const std::string warning_line = "\r\nWarning:max segment is 16K, show only first 4K.\r\n";

// A 16-byte-aligned buffer whose byte i is i * 7 + 3 (all byte values).
struct aligned_buffer {
    // The size given to aligned_alloc should be a multiple of the alignment, so pass an n that
    // divides by 16, as 20000 = 16 * 1250 does.
    explicit aligned_buffer(size_t n) : size(n + 64)
    {
        data = static_cast<unsigned char *>(std::aligned_alloc(16, size));
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    ~aligned_buffer() { std::free(data); }
    size_t size;
    unsigned char *data;
};

std::string address_of(uintptr_t a)
{
    // Eight digits is a minimum: 0x1000 prints as 00001000, while a longer address prints in full.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08" PRIXPTR, a);
    return buf;
}

std::string dump(const void *p, uint32_t len)
{
    // The capture has to exist before the dump starts, and finish() collects the text after it.
    testsupport::output_capture out;
    mem_dump(p, len);
    return out.finish();
}

// The expected dump, cell by cell.
std::string reference_dump(const unsigned char *p, uint32_t len)
{
    std::string s;
    uintptr_t first = reinterpret_cast<uintptr_t>(p);
    // Rounds down to the block's start. For an address ending in 5 and a length of 3, cells 5, 6
    // and 7 are filled and the other 13 stay blank.
    uintptr_t block = first & ~uintptr_t{15};
    uintptr_t end = first + len;
    // The test comes at the end of the loop so that a length of 0 still gives one blank line.
    do {
        std::string cells, text;
        for (int i = 0; i < 16; ++i) {
            uintptr_t a = block + i;
            // Memory is read only inside the range. Cells outside it are blanks of the same width,
            // which keeps the columns lined up.
            if (a >= first && a < end) {
                unsigned char b = *reinterpret_cast<const unsigned char *>(a);
                char cell[8];
                std::snprintf(cell, sizeof cell, "%02X ", b);
                cells += cell;
                text += (b >= 0x20 && b <= 0x7F) ? char(b) : '.';
            } else {
                cells += "   ";
                text += ' ';
            }
            // The gap after the eighth cell appears in both columns, so the text part is 17
            // characters wide.
            if (i == 7) {
                cells += "- ";
                text += ' ';
            }
        }
        s += address_of(block) + ":  " + cells + "\t  " + text + "\n";
        block += 16;
    } while (block < end);
    return s;
}

size_t count_lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

TEST(MemDump, ThreeBytesInsideABlockIsOneLine)
{
    alignas(16) unsigned char block[16] = {};
    block[5] = 'A';
    block[6] = 'B';
    block[7] = 0x01;
    // Five blank cells make the 15 spaces, and the eight after the dash make the 24. The text
    // column has five blanks, "AB.", the gap and eight more blanks.
    const std::string expected = address_of(reinterpret_cast<uintptr_t>(block)) + ":  " +
                                 std::string(15, ' ') + "41 42 01 - " + std::string(24, ' ') +
                                 "\t  " + "     AB. " + std::string(8, ' ') + "\n";
    EXPECT_EQ(dump(block + 5, 3), expected);
}

TEST(MemDump, PrintableRangeIsInclusiveOfSpaceAndDel)
{
    alignas(16) unsigned char block[16] = {0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xFF, 0x00,
                                           '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7'};
    // 0x1F is the last value below the range and 0x80 the first above it; both print as dots. 0x7F
    // goes out as the raw byte.
    const std::string expected = address_of(reinterpret_cast<uintptr_t>(block)) +
                                 ":  1F 20 41 7E 7F 80 FF 00 - 30 31 32 33 34 35 36 37 "
                                 "\t  . A~\x7F... 01234567\n";
    EXPECT_EQ(dump(block, 16), expected);
}

TEST(MemDump, ZeroLengthPrintsTheBlankFirstLine)
{
    alignas(16) unsigned char block[32] = {};
    for (int offset : {0, 9, 15}) {
        SCOPED_TRACE(offset);
        const std::string expected = address_of(reinterpret_cast<uintptr_t>(block)) + ":  " +
                                     std::string(24, ' ') + "- " + std::string(24, ' ') +
                                     "\t  " + std::string(17, ' ') + "\n";
        EXPECT_EQ(dump(block + offset, 0), expected);
    }
}

TEST(MemDump, LinesCoverTheBlocksOfTheRange)
{
    aligned_buffer buf(16384 + 32);
    // The line count is offset + len divided by 16, rounded up, for offsets below 16. Offset 7
    // with length 100 gives 107 / 16, so 7 lines.
    const struct {
        uint32_t offset, len;
        size_t lines;
    } cases[] = {
        {0, 1, 1},       {0, 16, 1},        {0, 17, 2},        {0, 32, 2},       {1, 32, 3},
        {15, 1, 1},      {15, 2, 2},        {5, 3, 1},         {3, 29, 2},       {7, 100, 7},
        {0, 16384, 1024}, {9, 16384, 1025}, {13, 4096, 257},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
        const std::string out = dump(buf.data + c.offset, c.len);
        EXPECT_EQ(count_lines(out), c.lines);
        EXPECT_EQ(out, reference_dump(buf.data + c.offset, c.len));
    }
}

TEST(MemDump, OverSixteenKPrintsTheWarningAndTheFirstFourK)
{
    aligned_buffer buf(20000);
    for (uint32_t offset : {0u, 6u}) {
        // 16385 is the first length over the limit. 0xFFFFFFFF goes far beyond the buffer, so the
        // cut has to take effect before any data is read.
        for (uint32_t len : {16385u, 20000u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
            const std::string out = dump(buf.data + offset, len);
            EXPECT_EQ(out, warning_line + reference_dump(buf.data + offset, MEM_DUMP_CUT_LEN));
            // The warning text contains two newlines. 4096 bytes fill 256 blocks when aligned, and
            // 257 from offset 6.
            EXPECT_EQ(count_lines(out), (offset ? 257u : 256u) + 2);
        }
    }
}

// The limit itself still gets a full dump; the cut starts one byte above it.
TEST(MemDump, SixteenKExactlyHasNoWarning)
{
    aligned_buffer buf(MEM_DUMP_MAX_LEN);
    const std::string out = dump(buf.data, MEM_DUMP_MAX_LEN);
    EXPECT_EQ(out.find("Warning"), std::string::npos);
    EXPECT_EQ(out, reference_dump(buf.data, MEM_DUMP_MAX_LEN));
}

} // namespace
