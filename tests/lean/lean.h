/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The lean test programs: plain C against the shipped libraries and the
 * C library alone (no C++ runtime, no test framework), so that they run
 * wherever the libraries do, on musl as on glibc, natively on a device or
 * in a system guest.
 *
 * Each check prints one line, "PASS family:name" or
 * "FAIL family:name: why" ("SKIP family:name: why" for a part that cannot
 * run where the program is), and the program ends with
 * "<program>: N passed, N failed" and exit status 1 when anything failed.
 */
#ifndef SYSUTIL_TESTS_LEAN_H
#define SYSUTIL_TESTS_LEAN_H

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static const char *lean_family_name = "";
static int lean_passed, lean_failed;

static inline void lean_family(const char *family)
{
    lean_family_name = family;
}

/* One check: ok, or a failure with the reason (printf format). */
static inline int __attribute__((format(printf, 3, 4)))
lean_check(const char *name, int ok, const char *why, ...)
{
    if (ok) {
        printf("PASS %s:%s\n", lean_family_name, name);
        lean_passed++;
    } else {
        va_list ap;
        printf("FAIL %s:%s: ", lean_family_name, name);
        va_start(ap, why);
        vprintf(why, ap);
        va_end(ap);
        putchar('\n');
        lean_failed++;
    }
    fflush(stdout);
    return ok;
}

static inline void lean_skip(const char *name, const char *why)
{
    printf("SKIP %s:%s: %s\n", lean_family_name, name, why);
    fflush(stdout);
}

/* The closing line and the exit status. */
static inline int lean_finish(const char *program)
{
    printf("%s: %d passed, %d failed\n", program, lean_passed, lean_failed);
    fflush(stdout);
    return lean_failed == 0 ? 0 : 1;
}

/* Counters that other threads change and the main thread waits for.
 * Every wait has a generous limit (a software-emulated guest is slow); it
 * guards against a hang, nothing waits for it to pass. */
#define LEAN_WAIT_SECONDS 60

static pthread_mutex_t lean_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t lean_cond;

static inline void lean_events_init(void)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&lean_cond, &attr);
    pthread_condattr_destroy(&attr);
}

/* Adds `by` to *counter under the lock and wakes the waiters. */
static inline void lean_bump(int *counter, int by)
{
    pthread_mutex_lock(&lean_lock);
    *counter += by;
    pthread_cond_broadcast(&lean_cond);
    pthread_mutex_unlock(&lean_lock);
}

static inline int lean_read(const int *counter)
{
    pthread_mutex_lock(&lean_lock);
    int v = *counter;
    pthread_mutex_unlock(&lean_lock);
    return v;
}

/* Waits until *counter >= target: 1, or 0 after LEAN_WAIT_SECONDS. */
static inline int lean_wait(const int *counter, int target)
{
    struct timespec deadline;
    int ok = 1;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += LEAN_WAIT_SECONDS;
    pthread_mutex_lock(&lean_lock);
    while (*counter < target) {
        if (pthread_cond_timedwait(&lean_cond, &lean_lock, &deadline) == ETIMEDOUT) {
            ok = *counter >= target;
            break;
        }
    }
    pthread_mutex_unlock(&lean_lock);
    return ok;
}

#endif
