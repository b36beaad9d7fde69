/*
 * The bus frame: a 20-byte header, the payload and a 4-byte CRC-32/BZIP2
 * trailer, all fields in host byte order, no padding and no alignment. The
 * trailer follows the payload directly, so it is unaligned whenever the
 * payload length is not a multiple of 4: it is only ever accessed bytewise.
 *
 * Also the bus's result codes, shared by the frame and endpoint operations.
 */
#ifndef KQUIB_BUS_FRAME_H
#define KQUIB_BUS_FRAME_H

#include "bus_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the bus (frame, endpoint and control operations). */
#define BUS_OK             0
#define BUS_ERR_FAILED    (-1)  /* local delivery or transport send failed; goodbye from an unknown peer */
#define BUS_ERR_INVALID   (-2)  /* missing endpoint, callback, buffer or payload; id or length out of range */
#define BUS_ERR_EXISTS    (-3)  /* this id and callback are attached already */
#define BUS_ERR_NOMEM     (-4)  /* an allocation failed */
#define BUS_ERR_NOTHING   (-6)  /* the transport had nothing to receive */
#define BUS_ERR_LENGTH    (-7)  /* payload above BUS_MAX_PAYLOAD, or received length wrong */
#define BUS_ERR_FORMAT    (-8)  /* wrong magic or version; announced id 0 */
#define BUS_ERR_CRC       (-9)  /* CRC mismatch */
#define BUS_ERR_RESERVED  (-12) /* control id attached or detached while the transport is up */

#define BUS_FRAME_MAGIC    0x20180921u
#define BUS_FRAME_VERSION  1u
#define BUS_HEADER_SIZE    20u
#define BUS_TRAILER_SIZE   4u
#define BUS_FRAME_OVERHEAD (BUS_HEADER_SIZE + BUS_TRAILER_SIZE)
#define BUS_MAX_PAYLOAD    8192u
#define BUS_MAX_FRAME      (BUS_HEADER_SIZE + BUS_MAX_PAYLOAD + BUS_TRAILER_SIZE) /* 8216 */

/* Field offsets within a frame. */
#define BUS_OFF_MAGIC       0u
#define BUS_OFF_VERSION     4u
#define BUS_OFF_RESERVED    6u
#define BUS_OFF_SRC_ID      8u
#define BUS_OFF_DST_ID      12u
#define BUS_OFF_MSG_ID      16u
#define BUS_OFF_PAYLOAD_LEN 18u
#define BUS_OFF_PAYLOAD     20u

/* The header as it lies at the start of every frame (20 bytes). */
struct bus_frame_header {
	uint32_t magic;
	uint16_t version;
	uint16_t reserved;
	uint32_t src_id;
	uint32_t dst_id;
	uint16_t msg_id;
	uint16_t payload_len;
};
typedef struct bus_frame_header bus_frame_header;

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
