// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * The on-screen text: configured in UTF-8, drawn by the video encoder's
 * GB2312 font, so it is converted once at start-up. Converting back shows
 * whether every character has a GB2312 form (one that has none comes back
 * changed).
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include <sysutil/charset.h>
#include <sysutil/datautil.h>

#include "sample.h"

/* The combined conversions pass at most CHARSET_COMBINED_MAX_CHARS
 * characters; GB2312 needs at most two bytes for each. */
#define GB_SIZE (2 * CHARSET_COMBINED_MAX_CHARS + 1)
#define UTF8_SIZE (3 * CHARSET_COMBINED_MAX_CHARS + 1)

static void print_hex(const char *label, const unsigned char *bytes, int count)
{
    char hex[2 * UTF8_SIZE + 1];

    if (count < 0 || bytes_to_hex_str(bytes, count, hex, sizeof hex) != 0)
        hex[0] = '\0';
    printf("osd: %s %s\n", label, hex);
}

void osd_text_show(const char *utf8)
{
    unsigned char gb[GB_SIZE], back[UTF8_SIZE];
    int len = (int)strlen(utf8), gb_len, back_len;

    if (len == 0)
        return;
    printf("osd: text \"%s\" (%d characters)\n", utf8,
           charsetUTF8StringLen((const unsigned char *)utf8));
    print_hex("utf-8", (const unsigned char *)utf8, len);
    /* Both results count the terminating NUL. */
    gb_len = charsetUTF8ToGB2312String(gb, sizeof gb, (const unsigned char *)utf8, len) - 1;
    print_hex("gb2312", gb, gb_len);
    back_len = gb_len > 0 ? charsetGB2312ToUTF8String(back, sizeof back, gb, gb_len) - 1 : 0;
    print_hex("back to utf-8", back, back_len);
    if (back_len == len && memcmp(back, utf8, (size_t)len) == 0)
        printf("osd: round trip ok\n");
    else
        printf("osd: round trip changed the text (characters outside GB2312?)\n");
}
