/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * kquibctl's way of showing text that came over the bus (the tag and the
 * text of a log record) on one terminal line, apart from the tool so that
 * its fuzz target can reach it.
 */
#ifndef KQUIBCTL_TEXT_H
#define KQUIBCTL_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room kquibctl_escape needs for n input bytes, its zero included. */
#define KQUIBCTL_ESCAPED_SIZE(n) (4 * (n) + 1)

/*
 * Writes the n bytes of in to out (KQUIBCTL_ESCAPED_SIZE(n) bytes), ended
 * by a zero, so that no byte of it can act on a terminal: every control
 * character (C0, DEL, and C1 whether it comes as a raw byte or UTF-8
 * encoded, U+0080 to U+009F), every byte that is not part of a well-formed
 * UTF-8 sequence, and the backslash itself are written as \xHH per byte
 * (the backslash as \\); the rest, well-formed UTF-8 included, stays as
 * it is. The input ends at n bytes, not at a zero byte (a zero is a
 * control character like the others). Gives the length written.
 */
size_t kquibctl_escape(const char *in, size_t n, char *out);

#ifdef __cplusplus
}
#endif

#endif /* KQUIBCTL_TEXT_H */
