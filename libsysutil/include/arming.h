/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Weekly arming schedules (the recording plan) and region checks.
 *
 * The configuration keeps a schedule as seven day strings, each holding up
 * to six time ranges written between double quotes as "HHMM-HHMM" (for
 * example ["0800-1200","1330-1800"]); transform_arming_schedule parses
 * them into an arming_schedule, and check_arming_schedule tells whether
 * the current local time falls inside one of today's ranges.
 *
 * Threads: All functions are stateless and may be called from any thread;
 * check_arming_schedule() uses localtime_r(3).
 */
#ifndef SYSUTIL_ARMING_H
#define SYSUTIL_ARMING_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

#define ARMING_DAYS 7
#define ARMING_RANGES_PER_DAY 6
#define ARMING_DAY_TEXT_SIZE 338
/* Minutes in a day: the largest end of a range (written 2400). */
#define ARMING_MINUTES_PER_DAY 1440
/* Bounds of a region coordinate for is_valid_quadrangle. */
#define REGION_COORD_MIN 0
#define REGION_COORD_MAX 10000

/* The schedule text: one 338-byte field per day, Monday first. A field
 * holds a string; one that has no NUL within its 338 bytes ends at the
 * field's end (nothing of the next field is read). */
typedef struct arming_schedule_text {
    char monday[ARMING_DAY_TEXT_SIZE];
    char tuesday[ARMING_DAY_TEXT_SIZE];
    char wednesday[ARMING_DAY_TEXT_SIZE];
    char thursday[ARMING_DAY_TEXT_SIZE];
    char friday[ARMING_DAY_TEXT_SIZE];
    char saturday[ARMING_DAY_TEXT_SIZE];
    char sunday[ARMING_DAY_TEXT_SIZE];
} arming_schedule_text;

/* One armed range: the minutes of the day m with start <= m < end.
 * {0, 0} covers nothing. Values are stored as parsed, not validated. */
typedef struct arming_range {
    int32_t start;
    int32_t end;
} arming_range;

/* The 340-byte binary schedule. days is indexed by the local weekday
 * (0 = Sunday, as tm_wday). reserved is cleared by
 * transform_arming_schedule and read by nothing here; it is the caller's. */
typedef struct arming_schedule {
    int32_t reserved;
    arming_range days[ARMING_DAYS][ARMING_RANGES_PER_DAY];
} arming_schedule;

/* Clears all of *schedule, then parses the days Monday to Sunday. Within a
 * day every double quote followed by a digit starts a range read as
 * "%02d%02d-%02d%02d"; quotes followed by anything else are skipped, and
 * ranges after the sixth are ignored. A range that does not read prints
 * "arming_schedule parse error" and fails its day, which prints
 * "parse_rec_plan_section day <weekday> failed" (weekday in lower case);
 * the days and ranges parsed before stay filled. Returns 0, or -1 on a
 * failed day or a null argument (which prints
 * "Parameter p_ppd_arming_schedule should not be NULL."). */
SYSUTIL_API int transform_arming_schedule(const arming_schedule_text *text,
                                          arming_schedule *schedule);

/* 1 when the current local time (hour * 60 + minute, on today's weekday)
 * lies in one of today's ranges, else 0. A null schedule prints
 * "Parameter p_ppd_arming_schedule should not be NULL." without a line end
 * and gives 0. Uses localtime_r, so it is safe from several threads. */
SYSUTIL_API int check_arming_schedule(const arming_schedule *schedule);

/* 1 when low <= value <= high (a reversed range contains nothing), else 0. */
SYSUTIL_API int integer_in_range(int32_t value, int32_t low, int32_t high);

/* 1 when all eight coordinates of the four corners lie in
 * REGION_COORD_MIN..REGION_COORD_MAX, else 0. The shape is not checked. */
SYSUTIL_API int is_valid_quadrangle(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                    int32_t x3, int32_t y3, int32_t x4, int32_t y4);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_ARMING_H */
