// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Bus frames: CRC-32/BZIP2, building, re-addressing and verification.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus_frame.h"

namespace {

// CRC-32/BZIP2 straight from its definition, one bit at a time.
uint32_t crc_bitwise(const uint8_t *p, size_t n)
{
    // The register starts with all bits set and is inverted at the end, so empty input gives 0.
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top and bits leave from the top, most significant first. This
        // separates the BZIP2 variant from the common reflected CRC-32, which would give other
        // values with the same polynomial.
        reg ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    // With seed 1 the bytes run 1, 38, 75 and so on, modulo 256. Two patterns with the seeds 1 and
    // 99 differ by 98 at each index, so no byte can match by chance.
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 37);
    return v;
}

// Copying with memcpy allows odd addresses, which the tests use. The value is in host byte order,
// and the expected bytes in the hello example are little-endian.
uint32_t rd32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint16_t rd16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
void wr16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }

// Room for the largest frame, zeroed at the start because frame_build looks at what the buffer
// already holds.
struct Buf {
    std::vector<uint8_t> b = std::vector<uint8_t>(BUS_MAX_FRAME, 0);
    uint8_t *p() { return b.data(); }
};

TEST(BusCrc32, CheckValueAndEmptyInput)
{
    // The published check value of CRC-32/BZIP2, independent of the bitwise function above.
    EXPECT_EQ(bus_crc32("123456789", 9), 0xFC891918u);
    EXPECT_EQ(bus_crc32("", 0), 0x00000000u);
}

TEST(BusCrc32, MatchesBitwiseDefinitionAtEveryLengthAndAlignment)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> data(9000);
    for (auto &c : data)
        c = uint8_t(rng());
    for (size_t off = 0; off < 8; ++off)
        for (size_t len : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 24, 25,
                           63, 64, 65, 255, 1024, 8216}) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " length " << len);
            EXPECT_EQ(bus_crc32(data.data() + off, uint32_t(len)),
                      crc_bitwise(data.data() + off, len));
        }
}

// One byte value at one position among zeros, for every value and every
// position of two 8-byte steps at every alignment: each table entry the
// CRC uses is met (the register before the byte is the same for all values
// of one position, so the index runs through all 256).
TEST(BusCrc32, EveryByteValueAtEveryPositionMatchesBitwise)
{
    std::vector<uint8_t> d(24);
    int wrong = 0;
    for (size_t off = 0; off < 4; ++off)
        for (size_t pos = 0; pos < 16; ++pos)
            for (unsigned v = 0; v < 256; ++v) {
                std::fill(d.begin(), d.end(), 0);
                d[off + pos] = uint8_t(v);
                if (bus_crc32(d.data() + off, 16) != crc_bitwise(d.data() + off, 16) && wrong++ < 5)
                    ADD_FAILURE() << "offset " << off << " position " << pos << " value " << v;
            }
    EXPECT_EQ(wrong, 0);
}

TEST(BusCrc32, UpdateInPiecesEqualsWhole)
{
    auto d = pattern(1000);
    for (uint32_t cut : {0u, 1u, 3u, 4u, 500u, 999u, 1000u}) {
        SCOPED_TRACE(cut);
        // The update function works on the raw register: the caller supplies the initial value and
        // does the final inversion. Cuts at 0 and 1000 make one piece empty, which must leave the
        // register unchanged.
        uint32_t reg = bus_crc32_update(0xFFFFFFFFu, d.data(), cut);
        reg = bus_crc32_update(reg, d.data() + cut, 1000 - cut);
        EXPECT_EQ(reg ^ 0xFFFFFFFFu, bus_crc32(d.data(), 1000));
    }
}

TEST(BusFrame, HelloWorkedExampleByteForByte)
{
    Buf buf;
    ASSERT_EQ(frame_build(buf.p(), 0, 3, nullptr, 0, 0), BUS_OK);
    // In order: magic, version 1, reserved, source 0, destination 0, id 3, payload length 0, and
    // the CRC with its low byte first.
    const uint8_t expect[24] = {0x21, 0x09, 0x18, 0x20, 0x01, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x03, 0x00, 0x00, 0x00, 0x79, 0x41, 0x5E, 0x1B};
    EXPECT_EQ(std::vector<uint8_t>(buf.p(), buf.p() + 24),
              std::vector<uint8_t>(expect, expect + 24));
    EXPECT_EQ(rd32(buf.p() + 20), 0x1B5E4179u);
    EXPECT_EQ(frame_length(buf.p()), 24u);
    EXPECT_EQ(frame_verify(buf.p(), 24), BUS_OK);
    // The CRC covers the header and four zero bytes, not the header alone.
    uint8_t covered[24] = {};
    std::memcpy(covered, expect, 20);
    EXPECT_EQ(bus_crc32(covered, 24), 0x1B5E4179u);
    EXPECT_NE(bus_crc32(covered, 20), 0x1B5E4179u);
}

TEST(BusFrame, MissingBufferIsRefusedEverywhere)
{
    uint8_t pl[4] = {};
    EXPECT_EQ(frame_fill_header(nullptr, 1, 2, 3, 4), BUS_ERR_INVALID);
    EXPECT_EQ(frame_seal(nullptr), BUS_ERR_INVALID);
    EXPECT_EQ(frame_build(nullptr, 1, 40, pl, 4, 2), BUS_ERR_INVALID);
    EXPECT_EQ(frame_verify(nullptr, 24), BUS_ERR_INVALID);
}

TEST(BusFrame, FillHeaderTouchesOnlyItsFields)
{
    std::vector<uint8_t> b(64, 0xAA);
    // Id and length are given more than 16 bits to show that the header keeps the low half. No
    // range check happens at this stage; that is left to frame_build and frame_seal.
    ASSERT_EQ(frame_fill_header(b.data(), 0x01020304, 0x0A0B0C0D, 0x12345, 0x10007), BUS_OK);
    EXPECT_EQ(rd32(&b[0]), BUS_FRAME_MAGIC);
    EXPECT_EQ(rd16(&b[4]), 1);
    EXPECT_EQ(rd16(&b[6]), 0xAAAA) << "reserved is not written";
    EXPECT_EQ(rd32(&b[8]), 0x01020304u);
    EXPECT_EQ(rd32(&b[12]), 0x0A0B0C0Du);
    EXPECT_EQ(rd16(&b[16]), 0x2345) << "low 16 bits of the id";
    EXPECT_EQ(rd16(&b[18]), 0x0007) << "low 16 bits of the length";
    // Bytes from 20 on belong to payload and trailer, which filling the header must not touch.
    for (size_t i = 20; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0xAA) << "byte " << i;
}

TEST(BusFrame, MissingPayloadBuildsEmptyFrame)
{
    Buf buf;
    // The length 100 is ignored when there is no payload pointer, so nothing is read through it.
    ASSERT_EQ(frame_build(buf.p(), 9, 40, nullptr, 100, 7), BUS_OK);
    EXPECT_EQ(frame_payload_len(buf.p()), 0u);
    EXPECT_EQ(frame_verify(buf.p(), 24), BUS_OK);
}

TEST(BusFrame, LargestPayloadAcceptedOneMoreRefusedUntouched)
{
    Buf buf;
    auto pl = pattern(BUS_MAX_PAYLOAD + 1);
    ASSERT_EQ(frame_build(buf.p(), 1, 40, pl.data(), BUS_MAX_PAYLOAD, 2), BUS_OK);
    EXPECT_EQ(frame_length(buf.p()), BUS_MAX_FRAME);
    EXPECT_EQ(frame_verify(buf.p(), BUS_MAX_FRAME), BUS_OK);

    Buf other;
    std::memset(other.p(), 0x5C, BUS_MAX_FRAME);
    EXPECT_EQ(frame_build(other.p(), 1, 40, pl.data(), BUS_MAX_PAYLOAD + 1, 2), BUS_ERR_INVALID);
    // Adding 24 to this length in 32 bits would wrap round to 23, so the limit has to hold for the
    // length itself and not just for the sum.
    EXPECT_EQ(frame_build(other.p(), 1, 40, pl.data(), 0xFFFFFFFFu, 2), BUS_ERR_INVALID);
    // The refusal comes before the first write, so a frame already in the buffer would survive it.
    for (size_t i = 0; i < BUS_MAX_FRAME; ++i)
        ASSERT_EQ(other.b[i], 0x5C) << "byte " << i;
}

TEST(BusFrame, OddPayloadPutsTrailerUnaligned)
{
    // The whole frame also starts at an odd address.
    std::vector<uint8_t> raw(BUS_MAX_FRAME + 1, 0);
    uint8_t *f = raw.data() + 1;
    const uint8_t pl[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(frame_build(f, 11, 77, pl, 5, 22), BUS_OK);
    EXPECT_EQ(frame_length(f), 29u);
    uint8_t zeroed[29];
    std::memcpy(zeroed, f, 29);
    // The trailer starts at 20 + 5 = 25. The CRC is taken over the frame with these four bytes set
    // to zero.
    std::memset(zeroed + 25, 0, 4);
    EXPECT_EQ(rd32(f + 25), bus_crc32(zeroed, 29));
    EXPECT_EQ(frame_verify(f, 29), BUS_OK);
}

TEST(BusFrame, ReaddressingChangesOnlyDestinationAndCrc)
{
    Buf buf;
    auto first = pattern(300, 1), second = pattern(300, 99);
    ASSERT_EQ(frame_build(buf.p(), 5, 40, first.data(), 300, 100), BUS_OK);
    std::vector<uint8_t> a(buf.p(), buf.p() + 324);
    // Same source, id and length as the frame in the buffer: this is treated as a new destination
    // for the same message, and the second payload is not copied. Callers with new data must
    // therefore not build over a matching frame.
    ASSERT_EQ(frame_build(buf.p(), 5, 40, second.data(), 300, 200), BUS_OK);
    std::vector<uint8_t> b(buf.p(), buf.p() + 324);
    for (size_t i = 0; i < 324; ++i) {
        // The frame is 20 + 300 + 4 = 324 bytes, so the CRC starts at 320.
        bool dst = i >= 12 && i < 16, crc = i >= 320;
        if (!dst && !crc) {
            ASSERT_EQ(a[i], b[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(rd32(&b[12]), 200u);
    EXPECT_NE(rd32(&a[320]), rd32(&b[320]));
    EXPECT_EQ(frame_verify(buf.p(), 324), BUS_OK);
}

TEST(BusFrame, AnyOtherDifferenceRebuildsTheFrame)
{
    // Each case changes one of the three values that frame_build compares. 40 + 65536 is stored as
    // 40 in the header, so comparing with the stored field alone would wrongly take it for the
    // same message.
    struct Case {
        const char *what;
        uint32_t src, msg, len;
    } cases[] = {
        {"other source", 6, 40, 300},
        {"other message id", 5, 41, 300},
        {"other length", 5, 40, 299},
        {"id above 65535 with the same low bits", 5, 40 + 65536, 300},
    };
    auto first = pattern(300, 1), second = pattern(300, 99);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buf buf;
        ASSERT_EQ(frame_build(buf.p(), 5, 40, first.data(), 300, 100), BUS_OK);
        ASSERT_EQ(frame_build(buf.p(), c.src, c.msg, second.data(), c.len, 200), BUS_OK);
        EXPECT_EQ(0, std::memcmp(buf.p() + 20, second.data(), c.len)) << "payload copied again";
        EXPECT_EQ(frame_verify(buf.p(), c.len + 24), BUS_OK);
    }
}

// The pieces of a gathering send, put together, are the frame frame_build
// builds, whatever was in the piece buffers before; a missing payload
// makes the frame of no payload, and too long a payload is refused with
// the pieces untouched.
TEST(BusFrame, PiecesPutTogetherAreTheBuiltFrame)
{
    for (uint32_t n : {0u, 1u, 3u, 5u, 8u, 20u, 204u, 8191u, BUS_MAX_PAYLOAD}) {
        SCOPED_TRACE(n);
        auto payload = pattern(n, uint8_t(n));
        Buf built;
        ASSERT_EQ(frame_build(built.p(), 4300, 45, payload.data(), n, 4311), BUS_OK);
        uint8_t header[BUS_HEADER_SIZE], trailer[BUS_TRAILER_SIZE];
        std::memset(header, 0xA5, sizeof(header));
        std::memset(trailer, 0xA5, sizeof(trailer));
        ASSERT_EQ(frame_build_parts(header, trailer, 4300, 45, payload.data(), n, 4311), BUS_OK);
        Buf joined;
        std::memcpy(joined.p(), header, sizeof(header));
        if (n > 0)
            std::memcpy(joined.p() + BUS_HEADER_SIZE, payload.data(), n);
        std::memcpy(joined.p() + BUS_HEADER_SIZE + n, trailer, sizeof(trailer));
        EXPECT_EQ(std::memcmp(joined.p(), built.p(), n + BUS_FRAME_OVERHEAD), 0);
        EXPECT_EQ(frame_verify(joined.p(), n + BUS_FRAME_OVERHEAD), BUS_OK);
    }
    uint8_t header[BUS_HEADER_SIZE], trailer[BUS_TRAILER_SIZE];
    Buf empty;
    ASSERT_EQ(frame_build(empty.p(), 1, 40, nullptr, 0, 2), BUS_OK);
    ASSERT_EQ(frame_build_parts(header, trailer, 1, 40, nullptr, 100, 2), BUS_OK);
    EXPECT_EQ(std::vector<uint8_t>(header, header + BUS_HEADER_SIZE),
              std::vector<uint8_t>(empty.p(), empty.p() + BUS_HEADER_SIZE));
    EXPECT_EQ(rd32(trailer), rd32(empty.p() + BUS_HEADER_SIZE));

    std::memset(header, 0x5A, sizeof(header));
    std::memset(trailer, 0x5A, sizeof(trailer));
    uint8_t big[BUS_MAX_PAYLOAD + 1] = {};
    EXPECT_EQ(frame_build_parts(header, trailer, 1, 40, big, BUS_MAX_PAYLOAD + 1, 2), BUS_ERR_INVALID);
    EXPECT_EQ(frame_build_parts(nullptr, trailer, 1, 40, big, 4, 2), BUS_ERR_INVALID);
    EXPECT_EQ(frame_build_parts(header, nullptr, 1, 40, big, 4, 2), BUS_ERR_INVALID);
    EXPECT_TRUE(std::all_of(header, header + sizeof(header), [](uint8_t c) { return c == 0x5A; }));
    EXPECT_TRUE(std::all_of(trailer, trailer + sizeof(trailer), [](uint8_t c) { return c == 0x5A; }));
}

TEST(BusFrame, SealRefusesLengthBeyondTheLargestFrame)
{
    std::vector<uint8_t> b(BUS_MAX_FRAME + 64, 0x77);
    // The header accepts the oversized length, and frame_seal reads it back from there. It must
    // refuse before using it to place the trailer.
    frame_fill_header(b.data(), 1, 2, 40, BUS_MAX_PAYLOAD + 1);
    EXPECT_EQ(frame_seal(b.data()), BUS_ERR_INVALID);
    for (size_t i = 20; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0x77) << "byte " << i;
}

TEST(BusFrame, VerificationFailuresInOrder)
{
    auto good = [] {
        std::vector<uint8_t> b(BUS_MAX_FRAME, 0);
        auto pl = pattern(40);
        frame_build(b.data(), 3, 50, pl.data(), 40, 4);
        // 20 + 40 + 4 = 64, so the vector ends exactly where the frame does.
        b.resize(64);
        return b;
    };
    // Cases with two faults fix the order of the checks: magic and version first, then length,
    // then CRC. "payload_len claims more" asks for 65 bytes where 64 are given, so it fails on
    // length although its CRC is wrong too.
    struct Case {
        const char *what;
        void (*mutate)(std::vector<uint8_t> &);
        int32_t len_delta;
        int32_t expect;
    } cases[] = {
        {"good frame", [](std::vector<uint8_t> &) {}, 0, BUS_OK},
        {"payload bit flipped", [](std::vector<uint8_t> &b) { b[30] ^= 0x10; }, 0, BUS_ERR_CRC},
        {"destination changed", [](std::vector<uint8_t> &b) { b[12] ^= 1; }, 0, BUS_ERR_CRC},
        {"trailer changed", [](std::vector<uint8_t> &b) { b[63] ^= 0x80; }, 0, BUS_ERR_CRC},
        {"one byte short", [](std::vector<uint8_t> &) {}, -1, BUS_ERR_LENGTH},
        {"one byte long", [](std::vector<uint8_t> &b) { b.push_back(0); }, 1, BUS_ERR_LENGTH},
        {"wrong magic", [](std::vector<uint8_t> &b) { b[0] = 0x22; }, 0, BUS_ERR_FORMAT},
        {"version 2 whatever the CRC", [](std::vector<uint8_t> &b) { wr16(&b[4], 2); }, 0, BUS_ERR_FORMAT},
        {"version 2 and wrong length", [](std::vector<uint8_t> &b) { wr16(&b[4], 2); }, -3, BUS_ERR_FORMAT},
        {"wrong length and wrong CRC", [](std::vector<uint8_t> &b) { b[30] ^= 1; }, -1, BUS_ERR_LENGTH},
        {"payload_len claims more", [](std::vector<uint8_t> &b) { wr16(&b[18], 41); }, 0, BUS_ERR_LENGTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto b = good();
        c.mutate(b);
        uint32_t len = uint32_t(64 + c.len_delta);
        // Exactly len bytes on the heap: verification reads no further.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
        std::memcpy(exact.get(), b.data(), len);
        std::vector<uint8_t> before(exact.get(), exact.get() + len);
        EXPECT_EQ(frame_verify(exact.get(), len), c.expect);
        // The CRC counts the trailer as zero, but verification must not clear it in the caller's
        // buffer to get there.
        EXPECT_EQ(std::vector<uint8_t>(exact.get(), exact.get() + len), before)
            << "verification changed the frame";
    }
}

TEST(BusFrame, ReservedFieldIsIgnoredOnReceipt)
{
    Buf buf;
    frame_build(buf.p(), 1, 40, nullptr, 0, 2);
    wr16(buf.p() + 6, 0xBEEF);
    // The CRC covers the reserved field, so the frame is sealed again; otherwise the test would
    // fail on the CRC and say nothing about the field.
    frame_seal(buf.p());
    EXPECT_EQ(frame_verify(buf.p(), 24), BUS_OK);
}

TEST(BusFrame, VerifyingTwiceGivesTheSameAnswer)
{
    Buf buf;
    auto pl = pattern(5);
    frame_build(buf.p(), 1, 40, pl.data(), 5, 2);
    EXPECT_EQ(frame_verify(buf.p(), 29), BUS_OK);
    EXPECT_EQ(frame_verify(buf.p(), 29), BUS_OK);
}

TEST(BusFrame, ShortInputIsNeverReadBeyondItsLength)
{
    Buf buf;
    frame_build(buf.p(), 1, 40, nullptr, 0, 2);
    for (uint32_t len = 0; len < 24; ++len) {
        SCOPED_TRACE(len);
        // A block of exactly len bytes lets a memory checker catch a read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
        std::memcpy(exact.get(), buf.p(), len);
        EXPECT_EQ(frame_verify(exact.get(), len), BUS_ERR_LENGTH);
        // Magic and version take the first 6 bytes. From that length on a wrong magic is reported
        // as a format error, ahead of the length error.
        if (len >= 6) {
            exact[0] ^= 0xFF;
            EXPECT_EQ(frame_verify(exact.get(), len), BUS_ERR_FORMAT);
        }
    }
}

} // namespace
