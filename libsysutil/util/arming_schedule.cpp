// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Weekly arming schedule: parsing the day texts into the binary record and
// checking the current local time against it.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "arming.h"
#include "util/arming_internal.h"

static_assert(sizeof(arming_range) == 8 && offsetof(arming_range, end) == 4);
static_assert(sizeof(arming_schedule) == 340);
static_assert(offsetof(arming_schedule, days) == 4);
static_assert(sizeof(arming_schedule_text) == ARMING_DAYS * ARMING_DAY_TEXT_SIZE);
static_assert(offsetof(arming_schedule_text, monday) == 0);
static_assert(offsetof(arming_schedule_text, tuesday) == 338);
static_assert(offsetof(arming_schedule_text, wednesday) == 676);
static_assert(offsetof(arming_schedule_text, thursday) == 1014);
static_assert(offsetof(arming_schedule_text, friday) == 1352);
static_assert(offsetof(arming_schedule_text, saturday) == 1690);
static_assert(offsetof(arming_schedule_text, sunday) == 2028);

namespace {

// The messages of this family, exactly as printed.
constexpr char msg_null_schedule[] = "Parameter p_ppd_arming_schedule should not be NULL.";
constexpr char msg_range_parse_error[] = "arming_schedule parse error";

struct day_field {
    size_t text_offset; // of the day's field in arming_schedule_text
    int weekday;        // its index in arming_schedule::days (0 = Sunday)
    const char *failed; // printed when the day does not parse
};

// In parsing order, Monday first.
constexpr day_field day_fields[ARMING_DAYS] = {
    {offsetof(arming_schedule_text, monday), 1, "parse_rec_plan_section day monday failed"},
    {offsetof(arming_schedule_text, tuesday), 2, "parse_rec_plan_section day tuesday failed"},
    {offsetof(arming_schedule_text, wednesday), 3, "parse_rec_plan_section day wednesday failed"},
    {offsetof(arming_schedule_text, thursday), 4, "parse_rec_plan_section day thursday failed"},
    {offsetof(arming_schedule_text, friday), 5, "parse_rec_plan_section day friday failed"},
    {offsetof(arming_schedule_text, saturday), 6, "parse_rec_plan_section day saturday failed"},
    {offsetof(arming_schedule_text, sunday), 0, "parse_rec_plan_section day sunday failed"},
};

constexpr bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Parses one day's field into its six ranges. Returns false on a quoted
// item that starts with a digit but does not read as a range. The field is
// copied with a terminator first, so a field without a NUL ends at its end
// and every read below stays inside the copy.
bool parse_day(const char *field, arming_range *ranges)
{
    char text[ARMING_DAY_TEXT_SIZE + 1];
    std::memcpy(text, field, ARMING_DAY_TEXT_SIZE);
    text[ARMING_DAY_TEXT_SIZE] = '\0';

    int count = 0;
    const char *cursor = text;
    while (const char *quote = std::strchr(cursor, '"')) {
        if (count == ARMING_RANGES_PER_DAY)
            break;
        cursor = quote + 1;
        if (!is_digit(*cursor))
            continue; // a closing quote, or an item that is not a range
        int start_h, start_m, end_h, end_m;
        // NOLINTNEXTLINE(cert-err34-c): two-digit fields cannot overflow an int
        if (std::sscanf(cursor, "%02d%02d-%02d%02d", &start_h, &start_m, &end_h, &end_m) != 4) {
            std::puts(msg_range_parse_error);
            return false;
        }
        ranges[count].start = start_h * 60 + start_m;
        ranges[count].end = end_h * 60 + end_m;
        ++count;
        // The search resumes after the opening quote: it meets the closing
        // quote next, which the digit test skips.
    }
    return true;
}

} // namespace

extern "C" int transform_arming_schedule(const arming_schedule_text *text,
                                         arming_schedule *schedule)
{
    if (!text || !schedule) {
        std::puts(msg_null_schedule);
        return -1;
    }
    std::memset(schedule, 0, sizeof *schedule);
    const auto *base = reinterpret_cast<const char *>(text);
    for (const day_field &day : day_fields) {
        if (!parse_day(base + day.text_offset, schedule->days[day.weekday])) {
            std::puts(day.failed);
            return -1;
        }
    }
    return 0;
}

int sysutil::arming_check_at(const arming_schedule *schedule, time_t now) noexcept
{
    struct tm local;
    if (!localtime_r(&now, &local))
        return 0;
    if (local.tm_wday < 0 || local.tm_wday >= ARMING_DAYS)
        return 0;
    const int minute = local.tm_hour * 60 + local.tm_min;
    for (const arming_range &r : schedule->days[local.tm_wday]) {
        if (r.start <= minute && minute < r.end)
            return 1;
    }
    return 0;
}

extern "C" int check_arming_schedule(const arming_schedule *schedule)
{
    if (!schedule) {
        std::printf("%s", msg_null_schedule);
        return 0;
    }
    return sysutil::arming_check_at(schedule, std::time(nullptr));
}
