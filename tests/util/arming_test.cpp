// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Arming schedule parsing and checks, and the region validators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/tz_scope.h"
#include "arming.h"
#include "support/capture.h"
#include "util/arming_internal.h"

namespace {

// Checks how seven fixed-width day texts become minute ranges, how a schedule is matched against
// local time, and where the region validators draw their limits. Parser tests build input with
// make_text and pass it to parse, which also captures the printed output; the six slots of a
// weekday are then compared through SameRanges. Matching tests with given dates fix the zone first
// and turn local times into moments for arming_check_at. Text days start at Monday while the
// parsed table starts at Sunday, so the two indexes must not be mixed.
const std::string null_message = "Parameter p_ppd_arming_schedule should not be NULL.";
// Printed for a malformed range; a second line naming the day follows it.
const std::string parse_error = "arming_schedule parse error\n";

// Day fields in text order (Monday first) and their weekday index.
char *field(arming_schedule_text &t, int text_day)
{
    // Relies on the record being seven equal fields without padding, which the layout test checks.
    // Field 6 starts at 6 * 338 = 2028, the offset of sunday.
    return reinterpret_cast<char *>(&t) + text_day * ARMING_DAY_TEXT_SIZE;
}
// Monday is text day 0 and weekday 1; Sunday is text day 6 and weekday 0, the numbering of
// tm_wday.
constexpr int weekday_of_text_day[7] = {1, 2, 3, 4, 5, 6, 0};
const char *const day_names[7] = {"monday", "tuesday", "wednesday", "thursday",
                                  "friday", "saturday", "sunday"};

// Takes at most seven texts, Monday first; days not given stay empty. A longer text is cut at the
// field size, and one of exactly 338 bytes fills its field with no terminating NUL, which the
// boundary tests depend on.
arming_schedule_text make_text(const std::vector<std::string> &days)
{
    arming_schedule_text t;
    std::memset(&t, 0, sizeof t);
    for (size_t i = 0; i < days.size(); ++i)
        std::memcpy(field(t, static_cast<int>(i)), days[i].data(),
                    std::min(days[i].size(), size_t(ARMING_DAY_TEXT_SIZE)));
    return t;
}

struct parse_outcome {
    int rc;
    std::string out;
    arming_schedule schedule;
};

parse_outcome parse(const arming_schedule_text *t)
{
    parse_outcome r;
    // A pattern that is neither zero nor a plausible range. Slots the parser fails to clear then
    // show up in a comparison, and a record it must not touch can be recognised.
    std::memset(&r.schedule, 0xAB, sizeof r.schedule);
    // Has to start before the call, since the parser reports errors by printing them.
    testsupport::output_capture cap;
    r.rc = transform_arming_schedule(t, &r.schedule);
    r.out = cap.finish();
    return r;
}

using day_ranges = std::vector<arming_range>;

// The six slots of a day, padded with {0, 0}.
day_ranges slots(day_ranges r)
{
    r.resize(ARMING_RANGES_PER_DAY, arming_range{0, 0});
    return r;
}

day_ranges day_of(const arming_schedule &s, int weekday)
{
    // Copies the slots out, so the result does not depend on the schedule it came from.
    return day_ranges(s.days[weekday], s.days[weekday] + ARMING_RANGES_PER_DAY);
}

// Compares start and end of every slot in order and names the first slot that differs, as the
// default output for a plain struct would be raw bytes.
MATCHER_P(SameRanges, expected, "")
{
    if (arg.size() != expected.size())
        return false;
    for (size_t i = 0; i < arg.size(); ++i) {
        if (arg[i].start != expected[i].start || arg[i].end != expected[i].end) {
            *result_listener << "slot " << i << " is {" << arg[i].start << ", " << arg[i].end << "}";
            return false;
        }
    }
    return true;
}

TEST(ArmingLayout, RecordSizesAndOffsets)
{
    // 4 bytes of header and 7 days of 6 ranges at 8 bytes each: 4 + 336 = 340. The text record is
    // 7 * 338 = 2366 bytes.
    EXPECT_EQ(sizeof(arming_schedule), 340u);
    EXPECT_EQ(offsetof(arming_schedule, days), 4u);
    EXPECT_EQ(sizeof(arming_schedule_text), 7u * 338);
    EXPECT_EQ(offsetof(arming_schedule_text, sunday), 2028u);
}

TEST(TransformArmingSchedule, DayTexts)
{
    // Times become minutes of the day, so 1330 is 13 * 60 + 30 = 810. A quote directly followed by
    // a digit starts a range, whether it opens or closes an item; other text is passed over.
    // Ranges read before an error stay in the record.
    const struct {
        const char *name;
        std::string text;
        int rc;
        day_ranges ranges;
        std::string out;
    } cases[] = {
        {"no quotes", "0800-1200 1330-1800", 0, {}, ""},
        {"empty", "", 0, {}, ""},
        {"two ranges", "[\"0800-1200\",\"1330-1800\"]", 0, {{480, 720}, {810, 1080}}, ""},
        {"whole day", "[\"0000-2400\"]", 0, {{0, 1440}}, ""},
        {"reversed", "[\"1200-0800\"]", 0, {{720, 480}}, ""},
        {"seven ranges keep six",
         "[\"0000-0100\",\"0200-0300\",\"0400-0500\",\"0600-0700\",\"0800-0900\",\"1000-1100\",\"1200-1300\"]",
         0, {{0, 60}, {120, 180}, {240, 300}, {360, 420}, {480, 540}, {600, 660}}, ""},
        {"a seventh bad range is never read",
         "\"0000-0100\"\"0200-0300\"\"0400-0500\"\"0600-0700\"\"0800-0900\"\"1000-1100\"\"12:00\"",
         0, {{0, 60}, {120, 180}, {240, 300}, {360, 420}, {480, 540}, {600, 660}}, ""},
        {"item not starting with a digit is skipped", "[\"all\",\"0800-1200\",\" 0900-1000\"]", 0, {{480, 720}}, ""},
        {"adjacent quoted items", "\"0100-0200\"\"0300-0400\"", 0, {{60, 120}, {180, 240}}, ""},
        {"values are not validated", "\"9999-9960\"", 0, {{99 * 60 + 99, 99 * 60 + 60}}, ""},
        {"text after the four numbers is ignored", "\"0800-1200junk\"", 0, {{480, 720}}, ""},
        {"digit after a closing quote starts a range", "\"x\"0100-0200", 0, {{60, 120}}, ""},
        {"colon form fails", "[\"08:00-12:00\"]", -1, {}, parse_error},
        {"missing end fails after earlier ranges", "[\"0100-0200\",\"0800\"]", -1, {{60, 120}}, parse_error},
        {"space before the hyphen fails", "\"0800 -1200\"", -1, {}, parse_error},
        {"unterminated quote at the end", "\"0800-12", -1, {}, parse_error},
        {"lone quote at the end", "\"", 0, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The text goes into Monday's field alone, so its ranges may appear at weekday 1 and the
        // other six days must be all zero.
        const arming_schedule_text t = make_text({c.text});
        const parse_outcome r = parse(&t);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out + (c.rc ? "parse_rec_plan_section day monday failed\n" : ""));
        // Holds for the failing cases too: the record is cleared from its 0xAB fill whatever the
        // result is.
        EXPECT_EQ(r.schedule.reserved, 0);
        for (int wd = 0; wd < ARMING_DAYS; ++wd)
            EXPECT_THAT(day_of(r.schedule, wd), SameRanges(slots(wd == 1 ? c.ranges : day_ranges{})))
                << "weekday " << wd;
    }
}

TEST(TransformArmingSchedule, DaysLandAtTheirWeekdays)
{
    std::vector<std::string> days;
    // Gives every day its own range: text day 3 reads 0300-1300 and must come out as {180, 780} at
    // weekday 4. A swapped pair of days cannot go unnoticed.
    for (int i = 0; i < 7; ++i)
        days.push_back("[\"0" + std::to_string(i) + "00-1" + std::to_string(i) + "00\"]");
    const arming_schedule_text t = make_text(days);
    const parse_outcome r = parse(&t);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    for (int i = 0; i < 7; ++i)
        EXPECT_THAT(day_of(r.schedule, weekday_of_text_day[i]),
                    SameRanges(slots({{i * 60, (10 + i) * 60}})))
            << day_names[i];
}

TEST(TransformArmingSchedule, FirstFailingDayStopsTheParse)
{
    for (int bad = 0; bad < 7; ++bad) {
        SCOPED_TRACE(day_names[bad]);
        std::vector<std::string> days(7, "[\"0100-0200\"]");
        // The first item is valid and kept, "bad" is skipped because it does not start with a
        // digit, and "9x" does start with one and fails.
        days[bad] = "[\"0300-0400\",\"bad\",\"9x\"]";
        const arming_schedule_text t = make_text(days);
        const parse_outcome r = parse(&t);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, parse_error + "parse_rec_plan_section day " + day_names[bad] + " failed\n");
        for (int i = 0; i < 7; ++i) {
            // Days before the failing one keep their range, the failing day keeps what it had
            // read, and later days stay zero although their texts are valid.
            day_ranges expected;
            if (i < bad)
                expected = {{60, 120}};
            else if (i == bad)
                expected = {{180, 240}};
            EXPECT_THAT(day_of(r.schedule, weekday_of_text_day[i]), SameRanges(slots(expected)))
                << day_names[i];
        }
    }
}

TEST(TransformArmingSchedule, NullArgumentsPrintTheMessage)
{
    const parse_outcome r = parse(nullptr);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, null_message + "\n");
    EXPECT_EQ(r.schedule.reserved, int32_t(0xABABABAB)) << "the record was touched";

    // The other null argument gets the same message, even though the text itself would parse.
    const arming_schedule_text t = make_text({"[\"0100-0200\"]"});
    testsupport::output_capture cap;
    EXPECT_EQ(transform_arming_schedule(&t, nullptr), -1);
    EXPECT_EQ(cap.finish(), null_message + "\n");
}

TEST(TransformArmingSchedule, FieldWithoutNulEndsAtItsEnd)
{
    // Monday's last byte opens a quote and Tuesday's field starts with a
    // range: read as one string they would give Monday that range.
    arming_schedule_text t = make_text({std::string(337, ' ') + "\"", "0800-1200\""});
    // The quote in byte 338 has no character after it inside the field, so it starts nothing and
    // the parse succeeds.
    parse_outcome r = parse(&t);
    EXPECT_EQ(r.rc, 0);
    EXPECT_THAT(day_of(r.schedule, 1), SameRanges(slots({})));

    // A range cut by the field's end does not read on into the next field.
    t = make_text({std::string(330, ' ') + "\"0800-12", "00\""});
    r = parse(&t);
    // 330 spaces and the 8 bytes of "0800-12 with its quote fill the field exactly. The missing
    // end minutes make the range malformed, although the next field begins with 00.
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, parse_error + "parse_rec_plan_section day monday failed\n");

    // Sunday's field is the last of the record: an allocation of exactly
    // the record's size lets the address sanitizer catch a read past it.
    auto *exact = static_cast<arming_schedule_text *>(std::malloc(sizeof(arming_schedule_text)));
    // Leaves no NUL anywhere in the record, so nothing but the field size can stop the scan.
    std::memset(exact, 'x', sizeof *exact);
    // The first six days become empty texts, so the parse gets as far as Sunday.
    for (int i = 0; i < 6; ++i)
        field(*exact, i)[0] = '\0';
    std::memcpy(exact->sunday, "\"0000-2400\"", 11);
    // A range cut off by the end of the allocation: the parser has to fail on it without looking
    // for the hyphen beyond the last byte. The whole-day range at the start of the field is still
    // kept.
    std::memcpy(exact->sunday + ARMING_DAY_TEXT_SIZE - 5, "\"0100", 5);
    r = parse(exact);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, parse_error + "parse_rec_plan_section day sunday failed\n");
    EXPECT_THAT(day_of(r.schedule, 0), SameRanges(slots({{0, 1440}})));
    // Now the very last byte is a quote. Looking at the character after it would leave the
    // allocation; treated as the end of the text it is no error.
    std::memcpy(exact->sunday + ARMING_DAY_TEXT_SIZE - 5, "xxxx\"", 5);
    r = parse(exact);
    EXPECT_EQ(r.rc, 0);
    std::free(exact);
}

using fixed_tz = testsupport::tz_scope;

// The moment of a local date and time in the fixed zone.
time_t local_moment(int year, int month, int day, int hour, int minute)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Half a minute past, so 07:59:30 must still count as minute 479 and 23:59:30 as minute 1439.
    tm.tm_sec = 30;
    // Leaves the daylight-saving decision to mktime.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(CheckArmingSchedule, LocalTimesAgainstTheRanges)
{
    // Nine hours ahead of UTC, so local and UTC weekdays differ in the evening.
    fixed_tz tz("ZZZ-9");
    // Unused slots stay {0, 0}, which must match no time, not even midnight: Monday at 00:00 is
    // one of the cases.
    arming_schedule s;
    std::memset(&s, 0, sizeof s);
    s.days[0][0] = {0, 1440};    // Sunday: all day
    s.days[1][5] = {480, 720};   // Monday: 08:00-12:00, in the last slot
    s.days[2][0] = {720, 480};   // Tuesday: reversed, never
    s.days[3][2] = {1439, 1440}; // Wednesday: the last minute
    // 2024-01-07 is a Sunday.
    const struct {
        // A range includes its start and excludes its end: Monday is armed at 08:00 (480) and no
        // longer at 12:00 (720). On Tuesday 10:00 lies between the reversed limits while 06:00 and
        // 23:59 lie outside them, so neither swapping them nor wrapping past midnight would pass.
        int day, hour, minute;
        int armed;
    } cases[] = {
        {7, 0, 0, 1},   {7, 23, 59, 1}, {7, 12, 0, 1},
        {8, 7, 59, 0},  {8, 8, 0, 1},   {8, 11, 59, 1}, {8, 12, 0, 0}, {8, 0, 0, 0},
        {9, 6, 0, 0},   {9, 10, 0, 0},  {9, 23, 59, 0},
        {10, 23, 58, 0}, {10, 23, 59, 1},
        {11, 12, 0, 0}, {12, 12, 0, 0}, {13, 23, 59, 0}, {14, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "2024-01-" << c.day << " " << c.hour << ":" << c.minute);
        EXPECT_EQ(sysutil::arming_check_at(&s, local_moment(2024, 1, c.day, c.hour, c.minute)), c.armed);
    }
    // The same instant checked in UTC would be Sunday 22:00; locally it is
    // Monday 07:00, outside Monday's range.
    EXPECT_EQ(sysutil::arming_check_at(&s, local_moment(2024, 1, 8, 7, 0)), 0);
}

TEST(CheckArmingSchedule, WholeDayParsedFromTextMatchesOnlyThatDay)
{
    fixed_tz tz("UTC0");
    // Six empty texts put the range into the last field, which belongs to weekday 0; 7 January
    // 2024 is that Sunday.
    const arming_schedule_text t = make_text({"", "", "", "", "", "", "[\"0000-2400\"]"});
    const parse_outcome r = parse(&t);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(sysutil::arming_check_at(&r.schedule, local_moment(2024, 1, 7, 23, 59)), 1);
    for (int day = 8; day <= 13; ++day)
        EXPECT_EQ(sysutil::arming_check_at(&r.schedule, local_moment(2024, 1, day, 23, 59)), 0) << day;
}

TEST(CheckArmingSchedule, NowAgainstAlwaysAndNever)
{
    // These two answers are the same at every moment, so the public function can be tested with
    // the real clock. The range sits in slot 3 to show that the search does not stop at the first
    // slot.
    arming_schedule always, never;
    std::memset(&always, 0, sizeof always);
    std::memset(&never, 0, sizeof never);
    for (auto &day : always.days)
        day[3] = {0, 1440};
    testsupport::output_capture cap;
    EXPECT_EQ(check_arming_schedule(&always), 1);
    EXPECT_EQ(check_arming_schedule(&never), 0);
    EXPECT_EQ(cap.finish(), "");
}

TEST(CheckArmingSchedule, NullPrintsWithoutLineEnd)
{
    testsupport::output_capture cap;
    EXPECT_EQ(check_arming_schedule(nullptr), 0);
    // No line end here, unlike the message of transform_arming_schedule.
    EXPECT_EQ(cap.finish(), null_message);
}

TEST(CheckArmingSchedule, SafeFromSeveralThreads)
{
    arming_schedule always;
    std::memset(&always, 0, sizeof always);
    for (auto &day : always.days)
        day[0] = {0, 1440};
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the counters need no lock; they are read after all
    // threads have been joined.
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n)
                failures[i] += check_arming_schedule(&always) != 1;
        });
    for (auto &th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(Region, IntegerInRange)
{
    // Both limits belong to the range, and a lower limit above the upper one matches nothing. The
    // INT32_MIN and INT32_MAX rows would expose a test done by subtraction, which could overflow.
    const struct {
        int32_t v, lo, hi;
        int in;
    } cases[] = {
        {5, 10, 0, 0},  {10, 0, 10, 1}, {0, 0, 10, 1},  {-1, 0, 10, 0}, {11, 0, 10, 0},
        {7, 7, 7, 1},   {INT32_MIN, INT32_MIN, INT32_MAX, 1}, {INT32_MAX, INT32_MIN, INT32_MAX, 1},
        {0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " in " << c.lo << ".." << c.hi);
        EXPECT_EQ(integer_in_range(c.v, c.lo, c.hi), c.in);
    }
}

TEST(Region, QuadrangleCoordinates)
{
    // Coordinates run from 0 to 10000 inclusive. Only their range matters: four identical points
    // pass.
    EXPECT_EQ(is_valid_quadrangle(0, 0, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(is_valid_quadrangle(10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000), 1);
    EXPECT_EQ(is_valid_quadrangle(0, 0, 10000, 0, 10000, 10000, 0, 10000), 1);
    // One bad value among seven valid ones, at each position in turn, shows that none of the eight
    // arguments is left unchecked.
    for (int pos = 0; pos < 8; ++pos) {
        for (int32_t bad : {-1, 10001, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE(testing::Message() << "coordinate " << pos << " = " << bad);
            int32_t c[8] = {5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000};
            c[pos] = bad;
            EXPECT_EQ(is_valid_quadrangle(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]), 0);
        }
    }
}

} // namespace
