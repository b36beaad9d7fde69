// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/* kquibctl's escaping of bus text for the terminal (see kquibctl_text.h). */
#include "kquibctl_text.h"

/*
 * The length of the well-formed UTF-8 sequence at p (at most left bytes)
 * that encodes neither a C1 control nor anything outside Unicode, a
 * surrogate or an overlong form: 2 to 4, or 0 when there is none there.
 */
static size_t utf8_printable(const unsigned char *p, size_t left)
{
	unsigned char c = p[0];
	unsigned char lo = 0x80, hi = 0xbf;
	size_t len, i;

	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4;
	else
		return 0;
	if (left < len)
		return 0;
	/* The second byte's range rules out overlong forms, surrogates and
	 * code points above U+10FFFF; C2 80 to C2 9F are the C1 controls. */
	if (c == 0xc2 || c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	if (p[1] < lo || p[1] > hi)
		return 0;
	for (i = 2; i < len; i++)
		if (p[i] < 0x80 || p[i] > 0xbf)
			return 0;
	return len;
}

static char hex_digit(unsigned v)
{
	return (char)(v < 10 ? '0' + v : 'a' + (v - 10));
}

size_t kquibctl_escape(const char *in, size_t n, char *out)
{
	const unsigned char *p = (const unsigned char *)in;
	size_t i = 0, o = 0;

	while (i < n) {
		unsigned char c = p[i];
		size_t len;

		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out[o++] = (char)c;
			i++;
			continue;
		}
		if (c == '\\') {
			out[o++] = '\\';
			out[o++] = '\\';
			i++;
			continue;
		}
		len = c >= 0x80 ? utf8_printable(p + i, n - i) : 0;
		if (len) {
			while (len--)
				out[o++] = (char)p[i++];
			continue;
		}
		out[o++] = '\\';
		out[o++] = 'x';
		out[o++] = hex_digit(c >> 4);
		out[o++] = hex_digit(c & 0xf);
		i++;
	}
	out[o] = '\0';
	return o;
}
