/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Small data utilities: a hexadecimal memory dump, the Internet checksum,
 * MAC address and hexadecimal text, cutting UTF-8 text at a character
 * boundary, CRC-16/ARC and 64-bit byte order. Buffers stay the caller's.
 *
 * Threads: No function allocates, locks or keeps state; all may be called
 * from any thread.
 */
#ifndef SYSUTIL_DATAUTIL_H
#define SYSUTIL_DATAUTIL_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* mem_dump prints at most this many bytes whole; a longer range is cut to
 * MEM_DUMP_CUT_LEN bytes after a warning line. */
#define MEM_DUMP_MAX_LEN 16384u
#define MEM_DUMP_CUT_LEN 4096u
/* Bytes of a MAC address (where the program has not defined the name
 * already), and the buffer hex_to_mac needs for its "XX-XX-XX-XX-XX-XX"
 * text and the terminating zero. */
#ifndef MAC_ADDR_LEN
#define MAC_ADDR_LEN 6
#endif
#define MAC_TEXT_SIZE 18

/* Prints the 16-byte blocks that hold [start, start + len) to standard
 * output, one line per block: the block address ("%08X:  ", wider where
 * addresses are), 16 cells "%02X " (three spaces outside the range) with
 * "- " after the eighth, then "\t  " and a text column ('.' for bytes
 * outside 0x20..0x7F, a space outside the range, an extra space after the
 * eighth character). len 0 still prints the first block's line. A len
 * above MEM_DUMP_MAX_LEN prints
 * "\r\nWarning:max segment is 16K, show only first 4K.\r" and dumps only
 * the first MEM_DUMP_CUT_LEN bytes. The range must be readable. */
SYSUTIL_API void mem_dump(const void *start, uint32_t len);

/* The RFC 1071 Internet checksum of len bytes: the one's complement of the
 * one's-complement sum of the data's 16-bit words read in host byte order
 * (an odd last byte counts as that byte followed by a zero byte). The
 * result is in the same byte order, ready to be stored as a host-order
 * 16-bit value into the summed header. Any length and alignment. */
SYSUTIL_API uint16_t checksum(const void *data, uint32_t len);

/* Reads a MAC address text into 6 bytes: for each byte an optional '-'
 * (also before the first), then two hex digits of either case. ':' is not
 * a separator. Returns 0, or -1 for a null argument or a bad digit; the
 * bytes completed before the bad digit are written, the byte it belongs
 * to is left unchanged. Text after the sixth pair is ignored. */
SYSUTIL_API int mac_to_hex(const char *text, uint8_t *mac);

/* Writes the 6 bytes as "XX-XX-XX-XX-XX-XX" (uppercase) and a terminating
 * zero into buf. Returns 0, or -1 for a null argument or a size below
 * MAC_TEXT_SIZE (nothing written then). */
SYSUTIL_API int hex_to_mac(char *buf, int32_t size, const uint8_t *mac);

/* Shortens the NUL-terminated UTF-8 text in place to at most max_len
 * bytes without splitting a character, and returns its new length.
 * A text of max_len bytes or less is left alone. Otherwise the character
 * that would straddle the limit goes whole: the walk back from byte
 * max_len over continuation bytes (10xxxxxx) looks at no more than six
 * bytes and never before the text's first byte. When it finds no lead
 * byte (six continuation bytes, or continuation bytes back to the start of
 * the text) or the lead byte is 0xFE/0xFF, the text is cut at max_len. */
SYSUTIL_API uint32_t utf8_truncate(char *text, uint32_t max_len);

/* Writes count bytes as uppercase hex digit pairs and a terminating zero.
 * Returns 0, or -1 for a null argument, a negative count or a size below
 * 2 * count + 1 (nothing written then). */
SYSUTIL_API int bytes_to_hex_str(const uint8_t *bytes, int32_t count, char *buf, uint32_t size);

/* Reads count bytes from 2 * count hex digits of either case, high digit
 * first; text after them is ignored. Returns -1 for a null argument, a
 * negative count or a text shorter than 2 * count (nothing written then).
 * Otherwise clears the count output bytes and converts; a character that
 * is not a hex digit gives -1 at once, with the bytes before it written
 * (a bad second digit leaves its byte holding the first digit in its high
 * half). Returns 0 when all pairs converted. */
SYSUTIL_API int hex_str_to_bytes(uint8_t *out, const char *text, int32_t count);

/* CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final
 * complement; "123456789" gives 0xBB3D). 0 for null data or len <= 0. */
SYSUTIL_API uint16_t crc16(const uint8_t *data, int32_t len);

/* crc16 over the first part followed by the second, as if joined; 0 when
 * either part is null or has len <= 0. */
SYSUTIL_API uint16_t crc16_second(const uint8_t *data1, int32_t len1,
                                  const uint8_t *data2, int32_t len2);

/* Host to network (big-endian) byte order of a 64-bit value and back; on
 * the little-endian device both reverse the 8 bytes. */
SYSUTIL_API uint64_t htonll(uint64_t value);
SYSUTIL_API uint64_t ntohll(uint64_t value);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_DATAUTIL_H */
