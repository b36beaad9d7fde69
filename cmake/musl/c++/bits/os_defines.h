/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Found before the one of Debian's libstdc++ headers, which were configured
 * for glibc and ask glibc's version macros here: the same settings for a
 * C library that is not glibc (musl), for the library's header-only C++.
 */
#ifndef _GLIBCXX_OS_DEFINES
#define _GLIBCXX_OS_DEFINES 1

/* isalnum() and the like are functions, not macros. */
#define __NO_CTYPE 1

#include <features.h>

#define _GLIBCXX_NO_OBSOLETE_ISINF_ISNAN_DYNAMIC 1
#define _GLIBCXX_NATIVE_THREAD_ID pthread_self()
#define _GLIBCXX_GTHREAD_USE_WEAK 0

/* The locale type under glibc's name, for <bits/c++locale.h>. */
struct __locale_struct;
typedef struct __locale_struct *__locale_t;

#endif
