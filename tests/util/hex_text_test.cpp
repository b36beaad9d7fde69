// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// MAC address text and hexadecimal text conversions.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datautil.h"

namespace {

using mac_bytes = std::array<uint8_t, 6>;
// Fill value for outputs before a call. A byte that still reads 0xEE afterwards shows where
// writing stopped.
constexpr uint8_t untouched = 0xEE;
constexpr mac_bytes blank_mac = {untouched, untouched, untouched, untouched, untouched, untouched};

TEST(MacToHex, Texts)
{
    // The last column is the whole output after the call, for failures too. Pairs are stored as
    // they are read, so "00--1A..." keeps its 0x00, skips one dash and fails on the second. A half
    // pair such as the final "5" stores nothing. One dash may stand before any pair, the first
    // included, and text after the sixth pair is ignored.
    const struct {
        const char *text;
        int rc;
        mac_bytes bytes;
    } cases[] = {
        {"00-1A-2b-3C-4d-5E", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"001A2B3C4D5E", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"-001A2B3C4D5E", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"00-1A2B-3C4D5E", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"ff-ee-dd-cc-bb-aa", 0, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},
        {"00-1A-2B-3C-4D-5E-FF trailing", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"00:1A:2B:3C:4D:5E", -1, {0x00, untouched, untouched, untouched, untouched, untouched}},
        {"00--1A-2B-3C-4D-5E", -1, {0x00, untouched, untouched, untouched, untouched, untouched}},
        {"00-1A-2B", -1, {0x00, 0x1A, 0x2B, untouched, untouched, untouched}},
        {"00-1A-2B-3C-4D-5", -1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, untouched}},
        {"0G-1A-2B-3C-4D-5E", -1, blank_mac},
        {"G0-1A-2B-3C-4D-5E", -1, blank_mac},
        {" 00-1A-2B-3C-4D-5E", -1, blank_mac},
        {"", -1, blank_mac},
        {"-", -1, blank_mac},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        mac_bytes out = blank_mac;
        EXPECT_EQ(mac_to_hex(c.text, out.data()), c.rc);
        EXPECT_EQ(out, c.bytes);
    }
    mac_bytes out = blank_mac;
    EXPECT_EQ(mac_to_hex(nullptr, out.data()), -1);
    EXPECT_EQ(out, blank_mac);
    EXPECT_EQ(mac_to_hex("001A2B3C4D5E", nullptr), -1);
}

TEST(MacToHex, ReadsNothingAfterTheSixthPair)
{
    // Exactly the characters, no terminator: a reader that looked ahead
    // would run off the allocation.
    const char text[] = "00-1A-2B-3C-4D-5E";
    // The block is 17 bytes, the text without its terminator, so that a memory checker can catch a
    // read of even one byte more.
    char *exact = static_cast<char *>(std::malloc(sizeof text - 1));
    std::memcpy(exact, text, sizeof text - 1);
    mac_bytes out = blank_mac;
    EXPECT_EQ(mac_to_hex(exact, out.data()), 0);
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // separators between macro arguments.
    EXPECT_EQ(out, (mac_bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    std::free(exact);
}

// The text takes 12 digits, 5 dashes and a terminator, so 18 is the smallest size accepted. A
// smaller or negative size must fail before anything is written.
TEST(HexToMac, BufferSizes)
{
    const mac_bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    for (int32_t size : {-1, 0, 1, 17}) {
        SCOPED_TRACE(size);
        char buf[32];
        std::memset(buf, '*', sizeof buf);
        EXPECT_EQ(hex_to_mac(buf, size, mac.data()), -1);
        EXPECT_EQ(buf[0], '*');
    }
    for (int32_t size : {18, 19, 32}) {
        SCOPED_TRACE(size);
        char buf[32];
        std::memset(buf, '*', sizeof buf);
        EXPECT_EQ(hex_to_mac(buf, size, mac.data()), 0);
        EXPECT_EQ(std::string(buf), "00-1A-2B-3C-4D-5E");
        // Text and terminator fill indexes 0 to 17. Index 18 must keep its star even when the
        // stated size is larger.
        EXPECT_EQ(buf[18], '*');
    }
    char buf[18];
    EXPECT_EQ(hex_to_mac(nullptr, 18, mac.data()), -1);
    EXPECT_EQ(hex_to_mac(buf, 18, nullptr), -1);
}

// Despite the names, hex_to_mac formats bytes as text and mac_to_hex parses text into bytes.
TEST(HexToMac, RoundTripsThroughMacToHex)
{
    std::mt19937 rng(6);
    for (int i = 0; i < 200; ++i) {
        mac_bytes mac;
        for (auto &b : mac)
            b = static_cast<uint8_t>(rng());
        char text[MAC_TEXT_SIZE];
        ASSERT_EQ(hex_to_mac(text, sizeof text, mac.data()), 0);
        mac_bytes back = blank_mac;
        ASSERT_EQ(mac_to_hex(text, back.data()), 0) << text;
        ASSERT_EQ(back, mac) << text;
    }
}

// The buffer needs two digits for each byte plus a terminator: 5 for two bytes, 1 for none. At 4
// the call must refuse rather than cut the text short.
TEST(BytesToHexStr, BufferSizes)
{
    const uint8_t bytes[] = {0x0A, 0xFF};
    char buf[8];
    std::memset(buf, '*', sizeof buf);
    EXPECT_EQ(bytes_to_hex_str(bytes, 2, buf, 5), 0);
    EXPECT_EQ(std::string(buf), "0AFF");
    std::memset(buf, '*', sizeof buf);
    EXPECT_EQ(bytes_to_hex_str(bytes, 2, buf, 4), -1);
    EXPECT_EQ(buf[0], '*');
    // Zero bytes is a valid request and yields an empty string, so the terminator still has to
    // fit. With size 0 the same request fails.
    EXPECT_EQ(bytes_to_hex_str(bytes, 0, buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(bytes_to_hex_str(bytes, 0, buf, 0), -1);
    EXPECT_EQ(bytes_to_hex_str(bytes, -1, buf, sizeof buf), -1);
    EXPECT_EQ(bytes_to_hex_str(nullptr, 2, buf, sizeof buf), -1);
    EXPECT_EQ(bytes_to_hex_str(bytes, 2, nullptr, sizeof buf), -1);
}

TEST(HexStrToBytes, Texts)
{
    // There are two kinds of failure. Text shorter than 2 * count, such as "0aF" for 2, leaves the
    // output as it was. A bad digit is found only while converting, and the bytes not yet reached
    // then read 0x00 instead of 0xEE: "g0AA" leaves 00 00. In "Ag" the good high digit is already
    // stored, giving 0xA0.
    const struct {
        const char *text;
        int32_t count;
        int rc;
        std::vector<uint8_t> bytes; // the output bytes afterwards
    } cases[] = {
        {"0aFF", 2, 0, {0x0A, 0xFF}},
        {"0aFF00", 2, 0, {0x0A, 0xFF}},
        {"00112233445566778899aabbccddeeff", 16,
         0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"0aF", 2, -1, {untouched, untouched}},
        {"", 1, -1, {untouched}},
        {"", 0, 0, {}},
        {"Ag", 1, -1, {0xA0}},
        {"0A0G", 2, -1, {0x0A, 0x00}},
        {"g0AA", 2, -1, {0x00, 0x00}},
        {"0A:B", 2, -1, {0x0A, 0x00}},
        {"0A B", 2, -1, {0x0A, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" for " << c.count);
        // One extra element serves as a guard after the wanted bytes. It also gives the row with
        // count 0 a real pointer to pass.
        std::vector<uint8_t> out(c.bytes.size() + 1, untouched);
        EXPECT_EQ(hex_str_to_bytes(out.data(), c.text, c.count), c.rc);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.bytes);
        EXPECT_EQ(out.back(), untouched) << "written past the wanted count";
    }
    uint8_t out[2] = {untouched, untouched};
    EXPECT_EQ(hex_str_to_bytes(out, "0aFF", -1), -1);
    EXPECT_EQ(hex_str_to_bytes(nullptr, "0aFF", 2), -1);
    EXPECT_EQ(hex_str_to_bytes(out, nullptr, 2), -1);
    // Neither of the failing calls that were given this buffer may write to it, not even to clear
    // it.
    EXPECT_EQ(out[0], untouched);
}

TEST(HexStrToBytes, ReadsNoMoreTextThanTheWantedPairs)
{
    // 2 * count characters without a terminator, in an allocation of that size.
    const char digits[] = "DEADBEEF";
    // Eight bytes are exactly 2 * 4 digits, so looking for a terminator beyond them would leave
    // the block.
    char *exact = static_cast<char *>(std::malloc(8));
    std::memcpy(exact, digits, 8);
    uint8_t out[4];
    EXPECT_EQ(hex_str_to_bytes(out, exact, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    std::free(exact);
}

TEST(HexStrToBytes, RoundTripsThroughBytesToHexStr)
{
    std::mt19937 rng(16);
    for (int32_t n = 1; n < 100; ++n) {
        std::vector<uint8_t> in(n), back(n + 1, untouched);
        for (auto &b : in)
            b = static_cast<uint8_t>(rng());
        // The size is the smallest that the formatter accepts.
        std::string text(2 * n + 1, '*');
        ASSERT_EQ(bytes_to_hex_str(in.data(), n, text.data(), static_cast<uint32_t>(text.size())), 0);
        // If the formatter wrote no terminator, the last star would remain and the length would
        // come out as 2n + 1.
        ASSERT_EQ(std::strlen(text.c_str()), size_t(2 * n));
        ASSERT_EQ(hex_str_to_bytes(back.data(), text.c_str(), n), 0);
        ASSERT_EQ(std::vector<uint8_t>(back.begin(), back.end() - 1), in);
    }
}

} // namespace
