/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Common definitions of the libsysutil public headers: the export marker,
 * the C linkage guards and the version macros (sysutil_version.h).
 * Included by every other public header.
 */
#ifndef SYSUTIL_DEFS_H
#define SYSUTIL_DEFS_H

#include "sysutil_version.h"

#if defined(__GNUC__) || defined(__clang__)
#define SYSUTIL_API __attribute__((visibility("default")))
#else
#define SYSUTIL_API
#endif

#ifdef __cplusplus
#define SYSUTIL_BEGIN_DECLS extern "C" {
#define SYSUTIL_END_DECLS }
#else
#define SYSUTIL_BEGIN_DECLS
#define SYSUTIL_END_DECLS
#endif

#endif /* SYSUTIL_DEFS_H */
