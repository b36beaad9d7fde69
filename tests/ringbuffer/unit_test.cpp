// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The writer's reservation walk and publish, and the readers' sequences.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rb_fixture.h"
#include "ringbuffer.h"

using namespace rbtest;

namespace {

// Runs the writer's reserve and publish steps and the readers' get and release steps against small
// buffers, and compares offsets, sequence numbers, valid flags and hold counts after them. Two
// table-driven suites replay short scripts, one for where reservations land and what they
// invalidate, one for which unit a reader gets; the remaining tests cover arguments, overstaying
// readers, the hold limit and callbacks. A writer reserves, fills and then publishes a block, and
// a successful get takes a hold that one release gives back. A hold belongs to the slot, not to
// the unit, so it survives the slot's reuse.
std::string valid_flags(const ringbuffer *rb)
{
    std::string s;
    for (uint32_t i = 0; i < rb->unit_count; i++)
        s += rb->units[i].valid ? '1' : '0';
    return s;
}

// Reservation walks on small buffers, driven by a short script:
//   'P' reserve `need`, expect offset `want`, publish all of it
//   'Z' the same, but publish it with its length lowered to 0
//   'H' a reader takes the latest unit and keeps it
//   'U' every kept unit is released
//   'F' reserve `need`, expect the error `want`, publish nothing
// and then the valid flag of every slot, slot 0 first.
struct step {
    char op;
    uint32_t need = 0;
    // An offset for 'P' and 'Z' but an error code for 'F', hence signed; offsets are cast back
    // before the compare.
    int want = 0;
};

struct walk_case {
    const char *name;
    const char *what;
    uint32_t size;
    uint32_t count;
    std::vector<step> steps;
    // One character for each slot, so its length equals count.
    const char *valid_after;
};

void PrintTo(const walk_case &c, std::ostream *os) { *os << c.name; }

class ReservationWalk : public ::testing::TestWithParam<walk_case> {};

// One reader takes every hold in the script, and kept remembers them in the order of taking. The
// fatal checks sit where a later line depends on the result: a failed reservation leaves no block
// to publish, and a failed get leaves no hold to release.
TEST_P(ReservationWalk, OffsetsAndInvalidation)
{
    const walk_case &c = GetParam();
    SCOPED_TRACE(c.what);
    buffer b(c.size, c.count);
    ASSERT_NE(b.rb, nullptr);
    reader r(b.key);
    std::vector<ringbuffer_unit_info> kept;
    int n = 0;
    for (const step &s : c.steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + " '" + s.op + "'");
        ringbuffer_block blk{};
        switch (s.op) {
        case 'P':
        case 'Z':
            ASSERT_EQ(ringbuffer_get_empty_buffer(b.rb, s.need, &blk), 0);
            EXPECT_EQ(blk.offset, static_cast<uint32_t>(s.want));
            EXPECT_EQ(blk.length, s.need);
            EXPECT_EQ(blk.data, b->data + blk.offset);
            // Lowering the length before the publish gives the reserved bytes back: the next unit
            // starts at the same offset.
            if (s.op == 'Z')
                blk.length = 0;
            ringbuffer_push_unit(b.rb, &blk);
            break;
        case 'F': {
            // In NoGapGivesNoSpace the 150 bytes would start at 100, over the unheld unit there,
            // but the held unit at 200 rules them out. The unheld one must still be valid after
            // such a failure.
            const std::string before = valid_flags(b.rb);
            EXPECT_EQ(ringbuffer_get_empty_buffer(b.rb, s.need, &blk), s.want);
            EXPECT_EQ(valid_flags(b.rb), before) << "a refused reservation invalidates nothing";
            break;
        }
        case 'H': {
            ringbuffer_unit_info info{};
            ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &info), 0);
            kept.push_back(info);
            break;
        }
        case 'U':
            for (const ringbuffer_unit_info &info : kept)
                EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
            kept.clear();
            break;
        default:
            FAIL() << "bad step";
        }
    }
    EXPECT_EQ(valid_flags(b.rb), c.valid_after);
    for (const ringbuffer_unit_info &info : kept)
        EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
}

// Each 'P' fills the next slot and starts behind the unit before it, wraps to 0 rather than pass
// the end, steps over held units and invalidates unheld ones. In TwoHeldUnitsInARow four units
// fill 0 to 400; the fifth wraps, steps over 0 and 100, lands at 200 where it invalidates slot 2,
// and fills slot 4: 11011000. In HoldStaysWithTheReusedSlot the third unit sits in slot 0 at 20
// under the old hold, so 25 bytes from 0 would run into it until 'U' releases it.
const walk_case walk_cases[] = {
    {"WrapSacrificesUnheldUnitAtZero",
     "first reservation starts at 0; 100-byte units in 250 bytes wrap once and "
     "sacrifice the unheld unit at 0",
     250, 4, {{'P', 100, 0}, {'P', 100, 100}, {'P', 100, 0}}, "0110"},
    {"UnitEndingAtTheEndNeedsNoWrap",
     "a unit that ends exactly at the end of the area needs no wrap",
     300, 4, {{'P', 100, 0}, {'P', 100, 100}, {'P', 100, 200}, {'P', 100, 0}}, "0111"},
    {"UnitOfTheWholeArea",
     "a unit the size of the area replaces the previous one",
     100, 3, {{'P', 100, 0}, {'P', 100, 0}, {'P', 100, 0}}, "001"},
    {"HeldUnitAtZeroSkippedAfterWrap",
     "a held unit at 0 is skipped after the wrap; the unheld one behind it goes",
     300, 8, {{'P', 100, 0}, {'H'}, {'P', 100, 100}, {'P', 100, 200}, {'P', 100, 100}},
     "10110000"},
    {"TwoHeldUnitsInARow",
     "two held units in a row are both skipped",
     400, 8,
     {{'P', 100, 0}, {'H'}, {'P', 100, 100}, {'H'}, {'P', 100, 200}, {'P', 100, 300},
      {'P', 100, 200}},
     "11011000"},
    {"HeldUnitOfAHigherSlot",
     "a held unit of a higher slot is skipped as well",
     300, 8,
     {{'P', 100, 0}, {'P', 100, 100}, {'P', 100, 200}, {'P', 100, 0}, {'H'}, {'P', 100, 100},
      {'P', 100, 200}, {'P', 100, 100}},
     "00010110"},
    {"NoGapGivesNoSpace",
     "held units leaving no gap of the size asked give no space and sacrifice nothing, "
     "while a smaller unit still fits between them",
     300, 8,
     {{'P', 100, 0}, {'H'}, {'P', 100, 100}, {'P', 100, 200}, {'H'}, {'F', 150, RB_ERR_NO_SPACE},
      {'P', 100, 100}},
     "10110000"},
    {"ReleaseMakesRoom",
     "releasing the holds makes room again",
     300, 8,
     {{'P', 100, 0}, {'H'}, {'P', 100, 100}, {'P', 100, 200}, {'H'}, {'F', 250, RB_ERR_NO_SPACE},
      {'U'}, {'P', 250, 0}},
     "00010000"},
    {"HeldUnitFillingTheArea",
     "a held unit filling the area blocks every reservation",
     100, 4, {{'P', 100, 0}, {'H'}, {'F', 1, RB_ERR_NO_SPACE}}, "1000"},
    {"HeldZeroLengthUnitAtTheStart",
     "a held zero-length unit overlaps nothing: the next unit starts at its offset",
     300, 8, {{'Z', 100, 0}, {'H'}, {'P', 100, 0}, {'P', 100, 100}}, "11100000"},
    {"HeldZeroLengthUnitInTheWay",
     "a held zero-length unit inside the way neither stops nor is invalidated",
     300, 8,
     {{'P', 100, 0}, {'P', 100, 100}, {'P', 100, 200}, {'Z', 50, 0}, {'H'}, {'P', 200, 0},
      {'P', 100, 200}},
     "00011100"},
    {"HeldSlotIsRepublished",
     "a held slot is reused by the publish whose turn it is; the writer goes on",
     1000, 2, {{'P', 10, 0}, {'H'}, {'P', 10, 10}, {'P', 10, 20}, {'P', 10, 30}, {'P', 10, 40}},
     "11"},
    {"SingleHeldSlotDoesNotBlockTheWriter",
     "with one slot a held latest unit is replaced by the next publish",
     1000, 1, {{'P', 10, 0}, {'H'}, {'P', 10, 10}, {'P', 10, 20}}, "1"},
    {"ReusedSlotFreesTheOldBytes",
     "once its slot is reused, a held unit's bytes are no longer protected",
     30, 2, {{'P', 10, 0}, {'H'}, {'P', 10, 10}, {'P', 10, 20}, {'P', 10, 0}}, "11"},
    {"HoldStaysWithTheReusedSlot",
     "the hold stays on the reused slot and protects the unit that now fills it",
     30, 2,
     {{'P', 10, 0}, {'H'}, {'P', 10, 10}, {'P', 10, 20}, {'F', 25, RB_ERR_NO_SPACE}, {'U'},
      {'P', 25, 0}},
     "01"},
};

INSTANTIATE_TEST_SUITE_P(SmallBuffers, ReservationWalk, ::testing::ValuesIn(walk_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(RingbufferReserve, ArgumentChecks)
{
    buffer b(64, 2);
    ringbuffer_block blk{};
    EXPECT_EQ(ringbuffer_get_empty_buffer(nullptr, 8, &blk), RB_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_empty_buffer(b.rb, 8, nullptr), RB_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_empty_buffer(b.rb, 0, &blk), RB_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_empty_buffer(b.rb, 65, &blk), RB_ERR_NO_SPACE);
    // The newest slot ends at 64; in 32-bit arithmetic 64 + 0xFFFFFFFF is 63 and would seem to
    // fit, so the refusal cannot rest on that sum.
    EXPECT_EQ(ringbuffer_get_empty_buffer(b.rb, UINT32_MAX, &blk), RB_ERR_NO_SPACE);
    EXPECT_EQ(ringbuffer_get_empty_buffer(b.rb, 64, &blk), 0);
    EXPECT_EQ(blk.offset, 0u);
    ringbuffer_push_unit(nullptr, &blk);
    ringbuffer_push_unit(b.rb, nullptr);
    EXPECT_EQ(valid_flags(b.rb), "00") << "null publishes change nothing";
}

// A reservation leaves the slot its publish will reuse alone: until the
// publish, a reader still gets the unit there, latest or current, and only
// the publish replaces it.
TEST(RingbufferReserve, SlotThePublishReusesStaysReadableUntilThePublish)
{
    for (uint32_t count : {1u, 2u, 4u}) {
        SCOPED_TRACE("unit_count " + std::to_string(count));
        buffer b(1000, count);
        reader r(b.key);
        b.publish(10, 0xA1);
        ringbuffer_unit_info held{};
        ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &held), 0);
        for (uint32_t i = 1; i < count; i++)
            b.publish(10, 0xB0);
        // With four slots the newest is slot 3 and (3 + 1) % 4 = 0, the slot of the first unit.
        const uint16_t reused = static_cast<uint16_t>((b->write_index + 1u) % count);
        ASSERT_EQ(reused, held.index);

        ringbuffer_block blk{};
        ASSERT_EQ(ringbuffer_get_empty_buffer(b.rb, 10, &blk), 0) << "not refused while held";
        EXPECT_EQ(blk.offset, 10 * count);
        ringbuffer_unit_info again{};
        // Current looks for sequence 1 in slot 0, where r still points. Taking it adds a second
        // hold, given back right after so that one is left for the check on holds below.
        ASSERT_EQ(ringbuffer_get_current_unit(&r.h, &again), 0) << "not invalidated";
        EXPECT_EQ(again.data, b->data);
        EXPECT_EQ(ringbuffer_put_unit(&r.h, &again), 0);
        // Only with one slot is the unit to be replaced also the latest. With more slots this get
        // would move r to a newer unit, and the current after the publish would no longer ask for
        // the first one.
        if (count == 1) {
            ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &again), 0);
            EXPECT_EQ(r.h.seq, 1u);
            EXPECT_EQ(again.data[0], 0xA1);
            EXPECT_EQ(ringbuffer_put_unit(&r.h, &again), 0);
        }

        std::memset(blk.data, 0xC2, blk.length);
        ringbuffer_push_unit(b.rb, &blk);
        EXPECT_EQ(ringbuffer_get_current_unit(&r.h, &again), RB_ERR_UNIT_GONE);
        // count publishes came before this one, so it carries the number count + 1 while r still
        // remembers 1; that mismatch is what makes current fail.
        EXPECT_EQ(b->units[reused].seq, count + 1);
        EXPECT_EQ(b->units[reused].holds, 1) << "the hold stays with the slot";
        EXPECT_EQ(held.data[0], 0xA1) << "no reservation has covered the old bytes yet";
        EXPECT_EQ(ringbuffer_put_unit(&r.h, &held), 0);
        EXPECT_EQ(b->units[reused].holds, 0);
    }
}

// A reader that keeps a unit past its duty: each publish after the take,
// it reads the unit and then checks, both ways the header describes, that
// it was not lapped. While the checks pass the bytes are intact; from the
// unit_count-th publish on both checks report the lap, and the writer
// meanwhile goes on and finally writes over the old bytes.
TEST(RingbufferReader, ReaderThatOverstaysDetectsItAfterReading)
{
    // Four units of 10 bytes fill the area exactly. The fourth further publish wraps, steps over
    // the held bytes at 0 and lands at 10 in slot 0, taking the hold with it. Nothing protects
    // offset 0 from then on: publishes five and six go to 20 and 30, and the seventh wraps onto
    // the old bytes. The loop therefore runs to 8, past both the lap at 4 and the overwrite at 7.
    constexpr uint32_t kCount = 4, kUnit = 10;
    buffer b(kCount * kUnit, kCount);
    // peek fetches the newest number; asking through r would move r off its old unit, and current
    // would then test the wrong one.
    reader r(b.key), peek(b.key);
    b.publish(kUnit, 1);
    ringbuffer_unit_info held{};
    ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &held), 0);
    const uint32_t s = r.h.seq;
    bool overwritten = false;
    for (uint32_t further = 1; further <= 2 * kCount; further++) {
        SCOPED_TRACE("further publishes: " + std::to_string(further));
        b.publish(kUnit, static_cast<uint8_t>(1 + further));
        // Read first...
        bool intact = true;
        for (uint32_t i = 0; i < held.length; i++)
            intact = intact && held.data[i] == 1;
        // ...then check.
        ringbuffer_unit_info info{};
        const int current = ringbuffer_get_current_unit(&r.h, &info);
        // A passing check has taken one more hold, which would stay on the slot if it were not
        // given back.
        if (current == 0) {
            EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
        }
        ASSERT_EQ(ringbuffer_get_latest_unit(&peek.h, &info), 0);
        EXPECT_EQ(ringbuffer_put_unit(&peek.h, &info), 0);
        const uint32_t n = peek.h.seq;
        // With s = 1, three further publishes give n = 4 and a distance of 3, which passes; the
        // fourth gives 4 and fails. Adding the modulus first keeps the unsigned difference from
        // going below zero once n has wrapped and s has not.
        const bool by_seq = (n + RB_SEQ_MODULUS - s) % RB_SEQ_MODULUS < kCount;

        EXPECT_EQ(current == 0, by_seq);
        EXPECT_EQ(by_seq, further < kCount);
        if (by_seq) {
            EXPECT_TRUE(intact) << "a passing check vouches for what was read";
        } else {
            // intact is not checked here: after publishes four to six the old bytes are still
            // there, but the reader can no longer rely on them.
            EXPECT_EQ(current, RB_ERR_UNIT_GONE);
        }
        overwritten = overwritten || !intact;
    }
    EXPECT_TRUE(overwritten) << "the writer was not held up by the late reader";
    EXPECT_EQ(ringbuffer_put_unit(&r.h, &held), 0);
}

TEST(RingbufferPublish, ReaderSeesTheBytesInPlace)
{
    buffer b(4096, 8);
    reader r(b.key);
    // Puts the unit under test into slot 1 at offset 100, so that index and offset are not the
    // zeros of an untouched struct.
    b.publish(100);
    ringbuffer_block blk{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(b.rb, 64, &blk), 0);
    for (uint32_t i = 0; i < 64; i++)
        blk.data[i] = static_cast<uint8_t>(i * 7);
    blk.length = 40;
    // The clock may tick during the publish, so the stamp is bracketed between two readings rather
    // than compared for equality.
    const auto t0 = static_cast<int32_t>(time(nullptr));
    ringbuffer_push_unit(b.rb, &blk);
    const auto t1 = static_cast<int32_t>(time(nullptr));

    ringbuffer_unit_info info{};
    ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &info), 0);
    EXPECT_EQ(info.data, blk.data) << "no copy";
    EXPECT_EQ(info.length, 40u);
    EXPECT_EQ(info.index, 1);
    EXPECT_GE(info.timestamp, t0);
    EXPECT_LE(info.timestamp, t1);
    // Byte 39 is the last one published: 39 * 7 = 273, stored in 8 bits as 17.
    EXPECT_EQ(info.data[39], static_cast<uint8_t>(39 * 7));
    EXPECT_EQ(b->units[1].holds, 1);
    EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
    EXPECT_EQ(b->units[1].holds, 0);
    // The next unit starts behind the published length, not the reserved one.
    ringbuffer_block next{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(b.rb, 8, &next), 0);
    EXPECT_EQ(next.offset, blk.offset + 40);
}

// Reader sequences, driven by a script:
//   'p' publish one 16-byte unit
//   's' set the latest slot's sequence number to `arg`
//   'l', 'n', 'c' get latest / next / current, expect `rc`; on success
//       expect the reader's seq to be `arg` and release the unit at once
//   'L' get latest the same way, but keep the unit until the end
struct rstep {
    char op;
    int rc = 0;
    // The number to store for 's' and the expected sequence for gets; not looked at when a get
    // returns an error.
    uint32_t arg = 0;
};

struct reader_case {
    const char *name;
    const char *what;
    uint32_t count;
    std::vector<rstep> steps;
};

void PrintTo(const reader_case &c, std::ostream *os) { *os << c.name; }

class ReaderSequence : public ::testing::TestWithParam<reader_case> {};

TEST_P(ReaderSequence, Results)
{
    const reader_case &c = GetParam();
    SCOPED_TRACE(c.what);
    // At 16 bytes a unit the scripts come nowhere near 4096 bytes, so no reservation invalidates
    // anything and RB_ERR_UNIT_GONE here comes from slots and sequence numbers alone.
    buffer b(4096, c.count);
    reader r(b.key);
    std::vector<ringbuffer_unit_info> kept;
    int n = 0;
    for (const rstep &s : c.steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + " '" + s.op + "'");
        ringbuffer_unit_info info{};
        int rc = 0;
        switch (s.op) {
        case 'p':
            b.publish(16);
            continue;
        case 's':
            // Jumps close to the wrap without two thousand million publishes; the next publish
            // counts on from here. A reader that took the unit earlier would keep the old number,
            // so the scripts get the latest unit after this step.
            b->units[b->write_index].seq = s.arg;
            continue;
        case 'l':
        case 'L':
            rc = ringbuffer_get_latest_unit(&r.h, &info);
            break;
        case 'n':
            rc = ringbuffer_get_next_unit(&r.h, &info);
            break;
        case 'c':
            rc = ringbuffer_get_current_unit(&r.h, &info);
            break;
        default:
            FAIL() << "bad step";
        }
        ASSERT_EQ(rc, s.rc);
        if (rc == 0) {
            EXPECT_EQ(r.h.seq, s.arg);
            EXPECT_EQ(info.index, r.h.index);
            // Handle, returned info and slot must agree on one unit; a handle moved without its
            // slot index would break the next call that starts from it.
            EXPECT_EQ(b->units[info.index].seq, s.arg);
            if (s.op == 'L')
                kept.push_back(info);
            else
                EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
        }
    }
    for (const ringbuffer_unit_info &info : kept)
        EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
}

// A fresh handle stands at slot 0 with sequence 0. With four slots its next slot is 1, but the
// first unit lies in slot 0, hence RB_ERR_UNIT_GONE until it gets the latest; with one slot, slot
// 0 follows itself and the unit is found. In UnitCountBehindStillFollows the reader has 1 and the
// newest is 5, so number 2 is still in slot 1. One more publish, as in FallenBehindRestarts, puts
// 6 there and the reader has lost its place.
const reader_case reader_cases[] = {
    {"FreshReaderNextBeforePublish",
     "a fresh reader asking for the next unit before any publish has the newest",
     4, {{'n', RB_ERR_NO_NEW_UNIT}}},
    {"FreshReaderStartsWithLatest",
     "a fresh reader must start with the latest unit once something is published",
     4, {{'p'}, {'n', RB_ERR_UNIT_GONE}, {'l', 0, 1}, {'n', RB_ERR_NO_NEW_UNIT}, {'p'}, {'n', 0, 2}}},
    {"FreshReaderSingleSlot",
     "with one slot a fresh reader's next unit is the first one",
     1, {{'p'}, {'n', 0, 1}, {'n', RB_ERR_NO_NEW_UNIT}, {'p'}, {'n', 0, 2}, {'c', 0, 2}}},
    {"LatestThenNext",
     "latest then next follows every unit in order",
     4, {{'p'}, {'p'}, {'l', 0, 2}, {'p'}, {'p'}, {'p'}, {'n', 0, 3}, {'n', 0, 4}, {'n', 0, 5},
         {'n', RB_ERR_NO_NEW_UNIT}}},
    {"LatestCatchesUp",
     "latest moves a reader that was behind to the newest unit",
     8, {{'p'}, {'l', 0, 1}, {'p'}, {'p'}, {'p'}, {'l', 0, 4}, {'n', RB_ERR_NO_NEW_UNIT}}},
    {"UnitCountBehindStillFollows",
     "a reader unit_count publishes behind still follows",
     4, {{'p'}, {'l', 0, 1}, {'p'}, {'p'}, {'p'}, {'p'}, {'n', 0, 2}, {'n', 0, 3}, {'n', 0, 4},
         {'n', 0, 5}}},
    {"UnitCountBehindHoldingStillFollows",
     "a reader unit_count publishes behind that still holds its unit gets the next one",
     4, {{'p'}, {'L', 0, 1}, {'p'}, {'p'}, {'p'}, {'p'}, {'n', 0, 2}, {'n', 0, 3}, {'n', 0, 4},
         {'n', 0, 5}, {'n', RB_ERR_NO_NEW_UNIT}}},
    {"SingleSlotHoldingStillFollows",
     "with one slot a reader holding its unit follows every publish",
     1, {{'p'}, {'L', 0, 1}, {'p'}, {'n', 0, 2}, {'c', 0, 2}, {'p'}, {'n', 0, 3}}},
    {"FallenBehindRestarts",
     "a reader more than unit_count publishes behind has fallen behind and restarts",
     4, {{'p'}, {'l', 0, 1}, {'p'}, {'p'}, {'p'}, {'p'}, {'p'}, {'n', RB_ERR_UNIT_GONE},
         {'l', 0, 6}, {'n', RB_ERR_NO_NEW_UNIT}}},
    {"SequenceWrap",
     "sequence numbers go from 0x7FFFFFFE to 0 and the reader follows",
     4, {{'p'}, {'s', 0, 0x7FFFFFFD}, {'l', 0, 0x7FFFFFFD}, {'p'}, {'n', 0, 0x7FFFFFFE}, {'p'},
         {'n', 0, 0}, {'p'}, {'n', 0, 1}, {'n', RB_ERR_NO_NEW_UNIT}}},
    {"SequenceWrapSingleSlot",
     "sequence numbers wrap with a single slot too",
     1, {{'p'}, {'s', 0, 0x7FFFFFFE}, {'l', 0, 0x7FFFFFFE}, {'p'}, {'n', 0, 0}, {'p'}, {'n', 0, 1}}},
    {"CurrentUntilSlotReused",
     "current takes the last unit again until its slot is reused",
     4, {{'c', RB_ERR_UNIT_GONE}, {'p'}, {'l', 0, 1}, {'c', 0, 1}, {'p'}, {'p'}, {'c', 0, 1},
         {'p'}, {'p'}, {'c', RB_ERR_UNIT_GONE}, {'l', 0, 5}, {'c', 0, 5}}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ReaderSequence, ::testing::ValuesIn(reader_cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(RingbufferReader, NullArgumentsAndSlotRange)
{
    buffer b(256, 4);
    reader r(b.key);
    b.publish(8);
    ringbuffer_unit_info info{};
    using get_fn = int (*)(ringbuffer_reader *, ringbuffer_unit_info *);
    for (get_fn get : {ringbuffer_get_latest_unit, ringbuffer_get_next_unit,
                       ringbuffer_get_current_unit}) {
        EXPECT_EQ(get(nullptr, &info), RB_ERR_INVALID);
        EXPECT_EQ(get(&r.h, nullptr), RB_ERR_INVALID);
    }
    EXPECT_EQ(ringbuffer_put_unit(nullptr, &info), RB_ERR_INVALID);
    EXPECT_EQ(ringbuffer_put_unit(&r.h, nullptr), RB_ERR_INVALID);

    // Slots run from 0 to 3. The index comes from the caller's struct, so without a range check a
    // release would reach behind the last slot.
    info.index = 4;
    EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), RB_ERR_INVALID) << "index == unit_count";
    r.h.index = 4;
    EXPECT_EQ(ringbuffer_get_next_unit(&r.h, &info), RB_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_current_unit(&r.h, &info), RB_ERR_INVALID);
}

TEST(RingbufferReader, DestroyedBufferRefusesGetsButTakesReleases)
{
    buffer b(256, 4);
    reader r(b.key);
    b.publish(8);
    ringbuffer_unit_info held{};
    ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &held), 0);
    // r keeps the record in memory, so rb can be read until r detaches. The gets report the
    // destroy, while the release still has to go through to bring the hold count down.
    ringbuffer *rb = b.rb;
    b.destroy();
    ringbuffer_unit_info info{};
    EXPECT_EQ(ringbuffer_get_latest_unit(&r.h, &info), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_next_unit(&r.h, &info), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_current_unit(&r.h, &info), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_put_unit(&r.h, &held), 0);
    EXPECT_EQ(rb->units[held.index].holds, 0);
}

// One more hold than 16 bits can count would wrap to 0 and let the writer
// overwrite a unit that 65535 gets still hold.
TEST(RingbufferReader, HoldsSaturateInsteadOfWrapping)
{
    buffer b(256, 1);
    reader r(b.key), other(b.key);
    b.publish(256); // held, it leaves the writer no room
    ringbuffer_unit_info info{};
    ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &info), 0);
    // The get above took the first hold, so the loop starts at 1 and brings the count to exactly
    // RB_MAX_HOLDS.
    for (uint32_t i = 1; i < RB_MAX_HOLDS; i++)
        ASSERT_EQ(ringbuffer_get_current_unit(&r.h, &info), 0) << i;
    EXPECT_EQ(b->units[0].holds, RB_MAX_HOLDS);

    ringbuffer_unit_info refused{};
    // The limit belongs to the slot, so it stops the reader with all the holds and the one with
    // none alike.
    EXPECT_EQ(ringbuffer_get_current_unit(&r.h, &refused), RB_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_latest_unit(&other.h, &refused), RB_ERR_INVALID);
    EXPECT_EQ(ringbuffer_get_next_unit(&other.h, &refused), RB_ERR_INVALID);
    EXPECT_EQ(other.h.seq, 0u) << "a refused get does not move the reader";
    EXPECT_EQ(b->units[0].holds, RB_MAX_HOLDS);

    ringbuffer_block blk{};
    ASSERT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
    EXPECT_EQ(ringbuffer_get_next_unit(&other.h, &refused), 0) << "room for one hold again";
    EXPECT_EQ(other.h.seq, 1u);
    EXPECT_EQ(ringbuffer_put_unit(&other.h, &refused), 0);
    // One hold was given back for good above, which leaves RB_MAX_HOLDS - 1. Each round first sees
    // the writer refused and then drops one, so the refusal is still checked with a single hold
    // left.
    for (uint32_t i = 1; i < RB_MAX_HOLDS; i++) {
        ASSERT_EQ(ringbuffer_get_empty_buffer(b.rb, 8, &blk), RB_ERR_NO_SPACE) << "still held";
        ASSERT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
    }
    EXPECT_EQ(b->units[0].holds, 0);
    // At zero the count must stay put; going down once more would turn it into 65535 and block the
    // writer.
    EXPECT_EQ(ringbuffer_put_unit(&r.h, &info), 0) << "a stray release is ignored";
    EXPECT_EQ(b->units[0].holds, 0);
    EXPECT_EQ(ringbuffer_get_empty_buffer(b.rb, 8, &blk), 0);
}

TEST(RingbufferCallbacks, PushCallbacksRunAfterEveryPublishMostRecentFirst)
{
    buffer b(256, 4);
    recorder rec;
    tagged ta{&rec, "1"}, tb{&rec, "2"};
    ASSERT_EQ(ringbuffer_register_push_cb(b.rb, cb_a, &ta), 0);
    ASSERT_EQ(ringbuffer_register_push_cb(b.rb, cb_b, &tb), 0);
    // A control: it must not appear in the calls, as publishing runs the push list only.
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_c, &ta), 0);
    b.publish(8);
    b.publish(8);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"b:2", "a:1", "b:2", "a:1"}));
    ASSERT_EQ(ringbuffer_unregister_push_cb(b.rb, cb_b), 0);
    rec.calls.clear();
    b.publish(8);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"a:1"}));
}

TEST(RingbufferCallbacks, LatestCallbacksRunWhenNoValidUnit)
{
    buffer b(100, 1);
    reader r(b.key);
    recorder rec;
    tagged t1{&rec, "1"}, t2{&rec, "2"};
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_a, &t1), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_b, &t2), 0);
    // No get may run this one. The publish does, which is why the calls are cleared again after
    // it.
    ASSERT_EQ(ringbuffer_register_push_cb(b.rb, cb_c, &t1), 0);
    ringbuffer_unit_info info{};

    EXPECT_EQ(ringbuffer_get_latest_unit(&r.h, &info), RB_ERR_UNIT_GONE) << "nothing published";
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"b:2", "a:1"}));
    rec.calls.clear();

    b.publish(60);
    rec.calls.clear();
    ASSERT_EQ(ringbuffer_get_latest_unit(&r.h, &info), 0);
    ASSERT_EQ(ringbuffer_put_unit(&r.h, &info), 0);
    EXPECT_TRUE(rec.calls.empty());

    // The next reservation wraps onto the latest unit and invalidates it.
    ringbuffer_block blk{};
    // 60 + 60 passes 100, so the block wraps to 0, over a unit released just above; were it still
    // held, this would be refused. Nothing is published afterwards, so no valid unit is left.
    ASSERT_EQ(ringbuffer_get_empty_buffer(b.rb, 60, &blk), 0);
    EXPECT_EQ(ringbuffer_get_latest_unit(&r.h, &info), RB_ERR_UNIT_GONE);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"b:2", "a:1"}));
}

// Latest callbacks run without the lock and may change the list they are
// on while it is being walked.
struct walk_ctx {
    recorder rec;
    ringbuffer *rb;
    ringbuffer_reader *r;
    tagged t{&rec, "u"};
};
// The callbacks below are registered with a null user value and reach the context through this
// pointer, so it has to be set before the first walk.
walk_ctx *g_walk;

void cb_removes_itself(void *)
{
    g_walk->rec.calls.push_back("self");
    // The walk stands on this very entry while it is taken off, and must still reach b behind it.
    EXPECT_EQ(ringbuffer_unregister_latest_cb(g_walk->rb, cb_removes_itself), 0);
}

void cb_removes_a_and_adds_c(void *)
{
    g_walk->rec.calls.push_back("editor");
    // a comes later in the walk and must be skipped; c goes to the front, which the walk has
    // already passed.
    EXPECT_EQ(ringbuffer_unregister_latest_cb(g_walk->rb, cb_a), 0);
    EXPECT_EQ(ringbuffer_register_latest_cb(g_walk->rb, cb_c, &g_walk->t), 0);
}

void cb_reads_the_buffer(void *)
{
    g_walk->rec.calls.push_back("reader");
    ringbuffer_unit_info info{};
    // Current rather than latest: with nothing published, latest would run the callbacks again
    // from inside this one without end.
    EXPECT_EQ(ringbuffer_get_current_unit(g_walk->r, &info), RB_ERR_UNIT_GONE);
}

TEST(RingbufferCallbacks, LatestCallbacksMayChangeTheListDuringTheWalk)
{
    buffer b(100, 2);
    reader r(b.key);
    walk_ctx ctx;
    ctx.rb = b.rb;
    ctx.r = &r.h;
    g_walk = &ctx;
    // Walk order: reader, editor, self, b, a.
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_a, &ctx.t), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_b, &ctx.t), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_removes_itself, nullptr), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_removes_a_and_adds_c, nullptr), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_reads_the_buffer, nullptr), 0);

    ringbuffer_unit_info info{};
    EXPECT_EQ(ringbuffer_get_latest_unit(&r.h, &info), RB_ERR_UNIT_GONE);
    EXPECT_EQ(ctx.rec.calls, (std::vector<std::string>{"reader", "editor", "self", "b:u"}))
        << "removed entries are not called, entries added at the front wait for the next walk";

    ctx.rec.calls.clear();
    // The editor has to go before the second walk: cb_a is already off and cb_c already on, so
    // both of its calls would return -1 and fail its checks.
    EXPECT_EQ(ringbuffer_unregister_latest_cb(b.rb, cb_removes_a_and_adds_c), 0);
    EXPECT_EQ(ringbuffer_get_latest_unit(&r.h, &info), RB_ERR_UNIT_GONE);
    EXPECT_EQ(ctx.rec.calls, (std::vector<std::string>{"c:u", "reader", "b:u"}));

    // The entry that removed itself was freed after its call; nothing of
    // it is left on the list.
    int entries = 0;
    list_head *pos;
    list_for_each(pos, &b->latest_cbs) {
        EXPECT_NE(list_entry(pos, ringbuffer_cb_entry, node)->fn, nullptr);
        entries++;
    }
    EXPECT_EQ(entries, 3);
    // ctx ends with the test, so the pointer must not outlive it. The callbacks left on the list
    // are freed with the record and not called.
    g_walk = nullptr;
}

} // namespace
