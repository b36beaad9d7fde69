// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/* kquibctl's number parser (see kquibctl_number.h). */
#include "kquibctl_number.h"

#include <stddef.h>

const char kquibctl_too_large[] = "too large";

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
		uint32_t d;

		if (*p >= '0' && *p <= '9')
			d = (uint32_t)(*p - '0');
		else if (base == 16 && *p >= 'a' && *p <= 'f')
			d = (uint32_t)(*p - 'a' + 10);
		else if (base == 16 && *p >= 'A' && *p <= 'F')
			d = (uint32_t)(*p - 'A' + 10);
		else
			return "not a number";
		/* v * base + d > max, without overflow (nor max - d below 0) */
		if (d > max || v > (max - d) / base)
			return kquibctl_too_large;
		v = v * base + d;
	}
	*out = v;
	return NULL;
}
