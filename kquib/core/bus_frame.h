/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The bus frame: a 20-byte header, the payload and a 4-byte CRC-32/BZIP2
 * trailer, all fields in host byte order, no padding and no alignment. The
 * trailer follows the payload directly, so it is unaligned whenever the
 * payload length is not a multiple of 4: it is only ever accessed bytewise.
 * The layout, limits and result codes are in kquib/kquib_wire.h.
 */
#ifndef KQUIB_BUS_FRAME_H
#define KQUIB_BUS_FRAME_H

#include "bus_platform.h"
#include "kquib/kquib_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-32/BZIP2 (poly 0x04C11DB7, MSB first, init and final XOR 0xFFFFFFFF). */
uint32_t bus_crc32(const void *data, uint32_t len);

/*
 * One step of the CRC over more bytes: takes and gives the raw register
 * (bus_crc32 presets it to 0xFFFFFFFF and inverts the final value), so a
 * CRC can be computed over pieces that do not lie together.
 */
uint32_t bus_crc32_update(uint32_t reg, const void *data, uint32_t len);

/*
 * Writes magic, version, src_id, dst_id and the low 16 bits of msg_id and
 * payload_len into the first 20 bytes of frame; touches nothing else.
 * 0, or BUS_ERR_INVALID without a buffer.
 */
int32_t frame_fill_header(void *frame, uint32_t src_id, uint32_t dst_id,
			  uint32_t msg_id, uint32_t payload_len);

/*
 * Computes the CRC of the frame whose header and payload are in place (the
 * trailer counted as four zero bytes) and stores it as the trailer.
 * 0, or BUS_ERR_INVALID without a buffer or when the header's payload_len is
 * above BUS_MAX_PAYLOAD.
 */
int32_t frame_seal(void *frame);

/*
 * Builds a complete frame in frame (BUS_MAX_FRAME bytes of room). A missing
 * payload gives payload_len 0. When frame already holds a frame of the same
 * source, message id and payload length, only dst_id is rewritten and the
 * frame resealed, so one message goes out to many peers with one copy.
 * 0; BUS_ERR_INVALID without a buffer or with len above BUS_MAX_PAYLOAD.
 */
int32_t frame_build(void *frame, uint32_t src_id, uint32_t msg_id,
		    const void *payload, uint32_t len, uint32_t dst_id);

/*
 * The frame that frame_build would build, as three pieces for a gathering
 * send: its header (20 bytes, reserved 0) into header and its trailer (the
 * CRC over header, payload and four zero bytes) into trailer, the payload
 * left where it is. A missing payload gives payload_len 0. 0;
 * BUS_ERR_INVALID without header or trailer or with len above
 * BUS_MAX_PAYLOAD.
 */
int32_t frame_build_parts(uint8_t *header, uint8_t *trailer, uint32_t src_id,
			  uint32_t msg_id, const void *payload, uint32_t len,
			  uint32_t dst_id);

/*
 * Checks a received frame of len bytes: magic and version (BUS_ERR_FORMAT),
 * payload_len + 24 == len (BUS_ERR_LENGTH), CRC (BUS_ERR_CRC), in that order.
 * Reads at most len bytes and never writes. 0 for a good frame,
 * BUS_ERR_INVALID without a buffer.
 */
int32_t frame_verify(const void *frame, uint32_t len);

/*
 * Starts a new message in a send buffer. Only the header is cleared: the
 * payload and trailer bytes of a frame are always written when it is built,
 * so the frame that goes out is the same as from a wholly cleared buffer
 * (reserved 0, no re-addressing of an older frame), at the cost of 20
 * bytes instead of BUS_MAX_FRAME.
 */
static inline void bus_frame_clear(void *frame)
{
	memset(frame, 0, BUS_HEADER_SIZE);
}

/* payload_len of the frame in buf (at least 20 bytes), read bytewise. */
uint32_t frame_payload_len(const void *frame);

/* msg_id of the frame in buf (at least 20 bytes), read bytewise. */
uint32_t frame_msg_id(const void *frame);

/* Total length of the frame in buf: payload_len + 24. */
static inline uint32_t frame_length(const void *frame)
{
	return frame_payload_len(frame) + BUS_FRAME_OVERHEAD;
}

#ifdef __cplusplus
}
#endif

#endif /* KQUIB_BUS_FRAME_H */
