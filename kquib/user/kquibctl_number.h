/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * kquibctl's number parser, apart from the tool so that its fuzz target
 * can reach it: a whole argument as a number, decimal without a leading
 * zero or 0x and hex digits. The digits of the hex payload are read the
 * same way.
 */
#ifndef KQUIBCTL_NUMBER_H
#define KQUIBCTL_NUMBER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a number was refused when it has the form of one but exceeds max:
 * compare the pointer. */
extern const char kquibctl_too_large[];

/*
 * Parses all of s as a number from 0 to max into *out. NULL when it is
 * one; otherwise why not ("empty", "not a number", kquibctl_too_large,
 * ...), and *out is unchanged. Works on the digits alone, so no sign,
 * blank or size of long changes the result.
 */
const char *kquibctl_parse_number(const char *s, uint32_t max, uint32_t *out);

/* The value of c as a digit of base 10 or 16 (hex digits in either case),
 * or -1 when it is none (a zero byte included). */
int kquibctl_digit(char c, uint32_t base);

#ifdef __cplusplus
}
#endif

#endif /* KQUIBCTL_NUMBER_H */
