// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// UTF-8 and GB2312 detection. Each buffer is exactly as long as the bytes
// the function may look at, and ends at a guard page.
#include <gtest/gtest.h>

#include "charset.h"
#include "charset_test_util.h"

using namespace charset_test;

namespace {

struct DetectCase {
    const char *input; // the whole buffer
    int want;
};

// Calls fn(buffer, its length - `less`) for each case: the byte checks
// take the number of bytes after p (less 1), the buffer checks the length
// (less 0).
template <typename F>
void check_cases(F fn, int less, std::initializer_list<DetectCase> cases)
{
    for (const DetectCase &c : cases) {
        SCOPED_TRACE(c.input);
        guarded_buffer buf(hexbytes(c.input));
        EXPECT_EQ(fn(buf.data(), static_cast<int>(buf.size()) - less), c.want);
    }
}

// The byte at p and the `avail` bytes after it: the whole buffer.
template <typename F>
void check_byte_cases(F fn, std::initializer_list<DetectCase> cases)
{
    check_cases(fn, 1, cases);
}

template <typename F>
void check_buffer_cases(F fn, std::initializer_list<DetectCase> cases)
{
    check_cases(fn, 0, cases);
}

TEST(IsUTF8Byte, RecognisesSequencesOfUpToThreeBytes)
{
    check_byte_cases(isUTF8Byte, {
        {"61", 0},            // the last byte of a buffer never counts
        {"61 61", 1},
        {"00 61", 1},
        {"7E 61", 1},
        {"7F 61", 0},
        {"C2 80", 2},
        {"C3 A9", 2},
        {"DF BF", 2},
        {"C0 80", 0},         // overlong
        {"C1 BF", 0},
        {"C3 41", 0},
        {"C3", 0},
        {"E4 B8 AD", 3},
        {"E4 B8", 0},         // only one byte after the lead
        {"E4 B8 41", 0},
        {"E4 41 AD", 0},
        {"E0 A0 80", 3},
        {"E0 9F BF", 0},      // overlong
        {"ED A0 80", 3},      // surrogate values are not rejected
        {"EF BF BF", 3},
        {"80 80", 0},
        {"BF 80", 0},
        {"F0 9F 98 80", 0},   // four-byte sequences are not recognised
        {"FF FF", 0},
    });
    const uint8_t a = 'a';
    EXPECT_EQ(isUTF8Byte(&a, 0), 0);
    EXPECT_EQ(isUTF8Byte(&a, -1), 0);
}

TEST(IsGB2312Byte, ChecksByteRangesOnly)
{
    check_byte_cases(isGB2312Byte, {
        {"A1 A1", 2}, {"A9 FE", 2}, {"B0 A1", 2}, {"F7 FE", 2},
        {"A2 A1", 2},         // an undefined cell still counts
        {"AA A1", 0}, {"AF FE", 0}, {"A0 A1", 0}, {"F8 A1", 0},
        {"B0 A0", 0}, {"B0 FF", 0}, {"41 A1", 0},
        {"B0", 0},            // nothing follows
    });
}

TEST(IsUTF8Bytes, GuessesFromTheShareOfWellFormedBytes)
{
    check_buffer_cases(isUTF8Bytes, {
        {"", 0},
        {"61", 0},                     // fewer than two bytes
        {"61 62", 1},                  // sum 1 > 2 / 4
        {"C4 E3 BA C3", 0},            // GB2312 text: sum 0
        {"EF BB BF 41", 1},            // the byte-order mark decides
        {"EF BB BF", 1},               // too short for that: walked, sum 3
        {"E4 B8 AD E6 96 87", 1},
        {"80 41 80", 1},               // sum 1 > 0
        {"80 80 41", 0},               // the ASCII byte is the last one
        {"61 62 80 80 80 80 80 80 80 80", 0}, // sum 2, not above 10 / 4
        {"61 62 63 80 80 80 80 80 80 80", 1}, // sum 3
    });
}

TEST(IsGB2312Bytes, GuessesFromDoubleByteCharacters)
{
    check_buffer_cases(isGB2312Bytes, {
        {"", 0},
        {"C4", 0},
        {"C4 E3 BA C3", 1},
        {"49 44 3A C4 E3", 1},         // ASCII around a character
        {"E4 B8 AD", 0},               // UTF-8 for U+4E2D
        {"68 65 6C 6C 6F", 0},         // plain ASCII
        {"EF BB BF C4 E3", 0},         // UTF-8 byte-order mark
        {"C4 E3 E4 B8 AD", 0},         // a UTF-8 sequence after a character settles it
        {"C4 E3 E4 B8", 1},            // too few bytes left for UTF-8
        {"7F C4 E3", 1},
        {"41 B0", 0},                  // a lone first byte at the end
        {"AA 41 AF A0", 0},            // rows without characters
    });
}

} // namespace
