/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The version of libsysutil that a program is built against. The build
 * reads it from here, so this file is the one place it is written.
 *
 *     #if SYSUTIL_VERSION_NUMBER >= 10100
 *         ... a call that came with 1.1.0 ...
 *     #endif
 *
 * A program built against 1.x runs with every later 1.x library
 * (libsysutil.so.1): minor releases only add, patch releases change no
 * interface. Included by every other public header.
 */
#ifndef SYSUTIL_VERSION_H
#define SYSUTIL_VERSION_H

#define SYSUTIL_VERSION_MAJOR 1
#define SYSUTIL_VERSION_MINOR 0
#define SYSUTIL_VERSION_PATCH 0
#define SYSUTIL_VERSION_STRING "1.0.0"
/* major * 10000 + minor * 100 + patch: 10000 for 1.0.0. */
#define SYSUTIL_VERSION_NUMBER \
    (SYSUTIL_VERSION_MAJOR * 10000 + SYSUTIL_VERSION_MINOR * 100 + SYSUTIL_VERSION_PATCH)

#endif /* SYSUTIL_VERSION_H */
