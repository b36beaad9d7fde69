// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The Internet checksum and CRC-16/ARC against independent references.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "datautil.h"

namespace {

// Compares checksum, crc16 and crc16_second with slow, direct reference versions, and checks the
// 64-bit byte-order helpers against fixed values. Fixed examples pin down known results and empty
// or missing input; seeded random buffers then cover many lengths, alignments and split points in
// a repeatable way. The checksum works on host-order words, so expected numbers may depend on this
// constant.
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// RFC 1071 as written: 16-bit host-order words into a wide sum.
uint16_t reference_checksum(const uint8_t *p, size_t n)
{
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        // memcpy lets the reference read from odd addresses, where a direct 16-bit load would be
        // undefined.
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    if (i < n) {
        // The odd byte is padded with a zero after it in memory. So 0x01 counts as 0x0001 on a
        // little-endian host and as 0x0100 on a big-endian one.
        const uint8_t last[2] = {p[i], 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    // One fold can carry again: 0x1FFFF becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Bit by bit, reflected, polynomial 0x8005.
uint16_t reference_crc16(const uint8_t *p, size_t n, uint16_t crc = 0)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0xA001 is 0x8005 with its bits reversed, as this form shifts right and takes the lowest
        // bit first.
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Checksum, SmallExamples)
{
    if (!little_endian)
        GTEST_SKIP() << "the example values are those of a little-endian host";
    const uint8_t two[] = {0x01, 0x02};
    // The bytes form the word 0x0201, whose complement is 0xFDFE. With no data the sum is 0 and
    // its complement 0xFFFF.
    EXPECT_EQ(checksum(two, 2), 0xFDFE);
    const uint8_t one[] = {0x01};
    EXPECT_EQ(checksum(one, 1), 0xFFFE);
    EXPECT_EQ(checksum(two, 0), 0xFFFF);
}

TEST(Checksum, StoredIntoAnIpv4HeaderItVerifies)
{
    uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    const uint16_t sum = checksum(header, sizeof header);
    // The field at bytes 10 and 11 was zero while summing. The result is stored in host order
    // without a swap, and the finished header then sums to 0xFFFF, which gives 0.
    std::memcpy(header + 10, &sum, 2);
    EXPECT_EQ(header[10], 0xB8);
    EXPECT_EQ(header[11], 0x61);
    EXPECT_EQ(checksum(header, sizeof header), 0);
}

TEST(Checksum, MatchesReferenceAtEveryLengthAndAlignment)
{
    std::mt19937 rng(1071);
    std::vector<uint8_t> buf = random_bytes(rng, 600);
    // Offsets 0 to 3 cover each position within a 4-byte word, and length 0 is included.
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t len = 0; len + offset <= 520; ++len) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
            ASSERT_EQ(checksum(buf.data() + offset, static_cast<uint32_t>(len)),
                      reference_checksum(buf.data() + offset, len));
        }
    }
    // All-ones words push the sum towards the carries that the folding must keep.
    std::vector<uint8_t> ones(1001, 0xFF);
    for (size_t len : {1, 2, 3, 999, 1000, 1001})
        EXPECT_EQ(checksum(ones.data(), static_cast<uint32_t>(len)), reference_checksum(ones.data(), len));
}

TEST(Checksum, LongBuffersKeepEveryCarry)
{
    // 100,000 words of 0xFFFF sum to more than 32 bits can hold.
    std::vector<uint8_t> ones(200001, 0xFF);
    // An even and an odd length; the odd one adds a padded last byte to the full sum.
    for (size_t len : {ones.size() - 1, ones.size()}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(checksum(ones.data(), static_cast<uint32_t>(len)), reference_checksum(ones.data(), len));
    }
    std::mt19937 rng(7);
    std::vector<uint8_t> big = random_bytes(rng, 1 << 20);
    // Starts at an odd offset with an odd length, on a buffer of about a megabyte.
    EXPECT_EQ(checksum(big.data() + 1, static_cast<uint32_t>(big.size() - 1)),
              reference_checksum(big.data() + 1, big.size() - 1));
}

TEST(Crc16, CheckValueAndEmptyInputs)
{
    const uint8_t text[] = "123456789";
    EXPECT_EQ(crc16(text, 9), 0xBB3D);
    // The CRC carries on from the first part into the second, so the split must not change the
    // value.
    EXPECT_EQ(crc16_second(text, 4, text + 4, 5), 0xBB3D);
    EXPECT_EQ(crc16(text, 0), 0);
    EXPECT_EQ(crc16(text, -1), 0);
    EXPECT_EQ(crc16(nullptr, 9), 0);
    // One part being null, empty or negative in length makes the whole result 0; the valid part is
    // not computed alone.
    const struct {
        const uint8_t *d1;
        int32_t l1;
        const uint8_t *d2;
        int32_t l2;
    } missing[] = {
        {nullptr, 4, text + 4, 5}, {text, 4, nullptr, 5}, {text, 0, text + 4, 5},
        {text, 4, text + 4, 0},    {text, -4, text + 4, 5}, {text, 4, text + 4, -5},
    };
    for (const auto &m : missing) {
        SCOPED_TRACE(testing::Message() << m.l1 << "/" << m.l2);
        EXPECT_EQ(crc16_second(m.d1, m.l1, m.d2, m.l2), 0);
    }
}

TEST(Crc16, MatchesBitwiseReferenceOverRandomBuffers)
{
    std::mt19937 rng(0xA001);
    // Lengths 1 to 64 are all tried, then every 37th. Below 64 bytes each cut is tested, from
    // there on every 13th, which keeps the run short.
    for (size_t len = 1; len <= 700; len += (len < 64 ? 1 : 37)) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> v = random_bytes(rng, len);
        const uint16_t expected = reference_crc16(v.data(), len);
        ASSERT_EQ(crc16(v.data(), static_cast<int32_t>(len)), expected);
        // Every split of the buffer into two non-empty parts.
        for (size_t cut = 1; cut < len; cut += (len < 64 ? 1 : 13))
            ASSERT_EQ(crc16_second(v.data(), static_cast<int32_t>(cut), v.data() + cut,
                                   static_cast<int32_t>(len - cut)),
                      expected)
                << "cut " << cut;
    }
}

TEST(ByteOrder, SixtyFourBitValuesAreReversed)
{
    const uint64_t v = 0x0102030405060708ULL;
    EXPECT_EQ(htonll(v), little_endian ? 0x0807060504030201ULL : v);
    EXPECT_EQ(ntohll(htonll(v)), v);
    // In memory, the network-order value holds the most significant byte first.
    const uint64_t n = htonll(v);
    uint8_t bytes[8];
    std::memcpy(bytes, &n, 8);
    // Byte i of the network-order value must be i + 1 on either kind of host, so this check needs
    // no byte-order case.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], i + 1);
    EXPECT_EQ(htonll(0), 0u);
    EXPECT_EQ(ntohll(0xFF00000000000000ULL), little_endian ? 0xFFu : 0xFF00000000000000ULL);
}

} // namespace
