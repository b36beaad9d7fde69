// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/* kquibctl's number parser (see kquibctl_number.h). */
#include "kquibctl_number.h"

#include <stddef.h>
#include <string.h>

/* A named array has one address, so get_number can recognise this reason by pointer and print the
   kind's range instead. */
const char kquibctl_too_large[] = "too large";

int kquibctl_digit(char c, uint32_t base)
{
	static const char digits[] = "0123456789abcdef";
	const char *at;

	if (c >= 'A' && c <= 'F')
		c = (char)(c - 'A' + 'a');
	/* The first base digits: a zero byte is none of them. */
	at = memchr(digits, c, base);
	return at ? (int)(at - digits) : -1;
}

const char *kquibctl_parse_number(const char *s, uint32_t max, uint32_t *out)
{
	uint32_t base = 10, v = 0;
	const char *p = s;

	if (*p == '\0')
		return "empty";
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
		if (*p == '\0')
			return "no digits after 0x";
	} else if (p[0] == '0' && p[1] != '\0') {
		return "leading zero (write it in decimal, or in hex with 0x)";
	}
	for (; *p; p++) {
		const int digit = kquibctl_digit(*p, base);
		uint32_t d;

		if (digit < 0)
			return "not a number";
		d = (uint32_t)digit;
		/* v * base + d > max, without overflow (nor max - d below 0) */
		if (d > max || v > (max - d) / base)
			return kquibctl_too_large;
		v = v * base + d;
	}
	*out = v;
	return NULL;
}
