// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The arming schedule (the weekly recording plan): parsed once from the
 * configuration, checked against the local time once a minute on the
 * event loop. Ranges are whole minutes, so a check per minute is enough;
 * a change is seen up to a minute late.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

#include <sysutil/arming.h>
#include <sysutil/inetd.h>

#include "sample.h"

static arming_schedule plan;
static int armed = -1; /* unknown until the first check */

static void check_plan(void *arg, int count)
{
    int now = check_arming_schedule(&plan);

    (void)arg;
    (void)count;
    if (now != armed) {
        char when[32] = "";
        time_t t = time(NULL);
        struct tm tm;

        if (localtime_r(&t, &tm))
            strftime(when, sizeof when, "%a %H:%M", &tm);
        printf("arming: %s (%s)\n", now ? "armed" : "disarmed", when);
        armed = now;
    }
}

int schedule_start(const struct sample_config *cfg)
{
    /* A day that does not parse keeps the days before it; the library
     * prints which day failed. The daemon runs on with what was read. */
    if (transform_arming_schedule(&cfg->arming, &plan) != 0)
        printf("arming: schedule incomplete, see the message above\n");
    check_plan(NULL, 1); /* report the state at start, then on changes */
    return inet_add_timer(check_plan, NULL, 60, INET_TIMER_PERIODIC) < 0 ? -1 : 0;
}
