/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Text encoding: conversion between UTF-8, UCS-2 and GB2312 (EUC form),
 * and guesses whether a byte buffer holds UTF-8 or GB2312.
 *
 * A UCS-2 string is a sequence of 16-bit units stored low byte first
 * whatever the processor's byte order, ended by a zero unit; every UCS-2
 * size and length is counted in bytes. Only the Basic Multilingual Plane is
 * supported: a character that UTF-8 writes with four bytes, and any damaged
 * sequence, becomes CHARSET_REPLACEMENT. Buffers stay the caller's.
 *
 * The string converters always terminate their output when they write
 * anything and never write more than `dst_size` bytes.
 *
 * Threads: No function keeps state; all are safe to call from any thread.
 */
#ifndef SYSUTIL_CHARSET_H
#define SYSUTIL_CHARSET_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* The unit that stands for a character that cannot be represented. */
#define CHARSET_REPLACEMENT 0xFFFF

/* Shape of the exported GB 2312-80 tables. */
#define CHARSET_GB2312_CHAR_COUNT 7445 /* entries of gUCS2Table */
#define CHARSET_GB2312_ROW_COUNT 87    /* entries of gSectionTable, rows A1..F7 */
#define CHARSET_GB2312_FIRST_ROW 0xA1
#define CHARSET_GB2312_LAST_ROW 0xF7
#define CHARSET_GB2312_FIRST_CELL 0xA1
#define CHARSET_GB2312_LAST_CELL 0xFE
/* Both values of a gSectionTable entry whose row defines no character. */
#define CHARSET_GB2312_EMPTY_ROW 0xFFFF

/* The GB2312 string converters keep output positions in 16 bits: a larger
 * `dst_size` is treated as this many bytes. */
#define CHARSET_GB2312_MAX_DST_SIZE 32767

/* The combined UTF-8 <-> GB2312 conversions go through a UCS-2 buffer of
 * this many bytes, so they pass at most CHARSET_COMBINED_MAX_CHARS
 * characters and cut off the rest of a longer input. */
#define CHARSET_COMBINED_BUFFER_SIZE 256
#define CHARSET_COMBINED_MAX_CHARS 127

/* The Unicode values of the GB 2312-80 characters, row after row from A1
 * to F7 and within a row in ascending cell order, defined cells only. */
extern SYSUTIL_API const uint16_t gUCS2Table[CHARSET_GB2312_CHAR_COUNT];
/* Per row A1..F7 (entry row - 0xA1): the gUCS2Table indexes of the row's
 * first and last character; CHARSET_GB2312_EMPTY_ROW twice for a row
 * without characters. */
extern SYSUTIL_API const uint16_t gSectionTable[CHARSET_GB2312_ROW_COUNT][2];

/* Number of characters of the NUL-terminated UTF-8 string `s` (a leading
 * byte-order mark is not counted); only lead bytes are examined. The count
 * stops at a byte that cannot lead a sequence or at a sequence that would
 * run past the end. 0 for a null `s`. */
SYSUTIL_API int charsetUTF8StringLen(const unsigned char *s);

/* Converts the one character at `src` (NUL-terminated) into the unit at
 * dst[0] (low byte), dst[1] (high byte). Returns the bytes it occupies,
 * 1 to 4. Damaged and four-byte characters give CHARSET_REPLACEMENT;
 * continuation bytes are not checked. */
SYSUTIL_API int charsetUTF8ToUCS2(unsigned char *dst, const unsigned char *src);

/* Writes the 1 to 3 byte UTF-8 form of `code` at `dst` (no terminator) and
 * returns its length. */
SYSUTIL_API int charsetUCS2ToUTF8(unsigned char *dst, uint16_t code);

/* Converts the NUL-terminated UTF-8 string `src` of `src_len` bytes into the
 * UCS-2 buffer `dst` of `dst_size` bytes, skipping a leading byte-order
 * mark. Returns the bytes written including the zero unit, or 0 when
 * `dst_size` < 2 (nothing written). A damaged character before the end
 * becomes CHARSET_REPLACEMENT; one at the end of the input (within the last
 * `src_len` bytes or running into the NUL) is dropped. The input ends at its
 * first NUL byte whatever `src_len` says. */
SYSUTIL_API int charsetUTF8ToUCS2String(unsigned char *dst, int dst_size,
                                        const unsigned char *src, int src_len);

/* Converts the UCS-2 string `src` (at most `src_len` bytes, ended earlier by
 * a zero unit; a trailing odd byte is ignored) into the NUL-terminated UTF-8
 * buffer `dst` of `dst_size` bytes. Only whole characters are written.
 * Returns the bytes written including the NUL, or 0 when `dst_size` < 1
 * (nothing written). */
SYSUTIL_API int charsetUCS2ToUTF8String(unsigned char *dst, int dst_size,
                                        const unsigned char *src, int src_len);

/* Length (1, 2 or 3) of the well-formed UTF-8 sequence of at most three
 * bytes at `p`, or 0. `avail` is the number of bytes that follow `p` in the
 * buffer, so the last byte of a buffer never counts. Overlong forms, 0x7F
 * and four-byte sequences give 0. */
SYSUTIL_API int isUTF8Byte(const unsigned char *p, int avail);

/* 1 when the `count` bytes at `buf` look like UTF-8 (they begin with the
 * byte-order mark and count >= 4, or more than a quarter of them belong to
 * well-formed sequences), else 0. */
SYSUTIL_API int isUTF8Bytes(const unsigned char *buf, int count);

/* 2 when a GB2312 double-byte character starts at `p` by its byte ranges
 * (first byte A1..A9 or B0..F7, second A1..FE), else 0. `avail` is the
 * number of bytes that follow `p`. */
SYSUTIL_API int isGB2312Byte(const unsigned char *p, int avail);

/* 1 when the `count` bytes at `buf` look like GB2312: they hold at least
 * one double-byte character, and the walk over them meets no well-formed
 * three-byte UTF-8 sequence and no leading UTF-8 byte-order mark. */
SYSUTIL_API int isGB2312Bytes(const unsigned char *buf, int count);

/* Converts `src_len` bytes of GB2312 at `src` into the UCS-2 buffer `dst` of
 * `dst_size` bytes (at most CHARSET_GB2312_MAX_DST_SIZE are used). NUL bytes
 * are converted like any other ASCII byte; an invalid byte becomes
 * CHARSET_REPLACEMENT, and a last byte that begins no character is dropped.
 * Returns the bytes written including the zero unit, or 0 for a null
 * pointer, `dst_size` < 2 or `src_len` <= 0. */
SYSUTIL_API int charsetGB2312ToUCS2String(unsigned char *dst, int dst_size,
                                          const unsigned char *src, int src_len);

/* Converts the zero-terminated UCS-2 string `src` into the NUL-terminated
 * GB2312 buffer `dst` of `dst_size` bytes (at most
 * CHARSET_GB2312_MAX_DST_SIZE are used). A character outside GB2312 becomes
 * the bytes FF FF. Returns the bytes written including the NUL, or 0 for a
 * null pointer or `dst_size` < 2. */
SYSUTIL_API int charsetUCS2ToGB2312String(unsigned char *dst, int dst_size,
                                          const unsigned char *src);

/* UTF-8 (as charsetUTF8ToUCS2String takes it) to NUL-terminated GB2312,
 * through a CHARSET_COMBINED_BUFFER_SIZE-byte UCS-2 buffer: at most
 * CHARSET_COMBINED_MAX_CHARS characters. Returns the bytes written
 * including the NUL, or 0 (null pointer, nothing converted). */
SYSUTIL_API int charsetUTF8ToGB2312String(unsigned char *dst, int dst_size,
                                          const unsigned char *src, int src_len);

/* `src_len` bytes of GB2312 to NUL-terminated UTF-8, through a
 * CHARSET_COMBINED_BUFFER_SIZE-byte UCS-2 buffer: at most
 * CHARSET_COMBINED_MAX_CHARS characters. Returns the bytes written
 * including the NUL, or 0 (null pointer, nothing converted). */
SYSUTIL_API int charsetGB2312ToUTF8String(unsigned char *dst, int dst_size,
                                          const unsigned char *src, int src_len);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_CHARSET_H */
