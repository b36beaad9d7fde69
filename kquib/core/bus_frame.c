// SPDX-License-Identifier: GPL-2.0-only OR MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
/*
 * Building, sealing and verifying bus frames. Fields are read and written
 * through memcpy: frames lie at any alignment and the trailer is unaligned
 * whenever the payload length is not a multiple of 4, and the target traps
 * on misaligned word access.
 */
#include "bus_platform.h"
#include "bus_frame.h"

_Static_assert(sizeof(struct bus_frame_header) == BUS_HEADER_SIZE,
	       "bus_frame_header is 20 bytes");
_Static_assert(offsetof(struct bus_frame_header, version) == BUS_OFF_VERSION &&
	       offsetof(struct bus_frame_header, reserved) == BUS_OFF_RESERVED &&
	       offsetof(struct bus_frame_header, src_id) == BUS_OFF_SRC_ID &&
	       offsetof(struct bus_frame_header, dst_id) == BUS_OFF_DST_ID &&
	       offsetof(struct bus_frame_header, msg_id) == BUS_OFF_MSG_ID &&
	       offsetof(struct bus_frame_header, payload_len) == BUS_OFF_PAYLOAD_LEN,
	       "bus_frame_header field offsets");

static const uint8_t bus_zero_trailer[BUS_TRAILER_SIZE];

static inline uint32_t get32(const uint8_t *p)
{
	uint32_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static inline uint16_t get16(const uint8_t *p)
{
	uint16_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static inline void put32(uint8_t *p, uint32_t v)
{
	memcpy(p, &v, sizeof(v));
}

static inline void put16(uint8_t *p, uint16_t v)
{
	memcpy(p, &v, sizeof(v));
}

/* CRC of header and payload followed by four zero bytes in place of the
 * trailer; the frame itself is not touched. */
static uint32_t frame_crc(const uint8_t *f, uint32_t payload_len)
{
	uint32_t reg;

	reg = bus_crc32_update(0xffffffffu, f, BUS_HEADER_SIZE + payload_len);
	reg = bus_crc32_update(reg, bus_zero_trailer, BUS_TRAILER_SIZE);
	return reg ^ 0xffffffffu;
}

uint32_t frame_payload_len(const void *frame)
{
	return get16((const uint8_t *)frame + BUS_OFF_PAYLOAD_LEN);
}

uint32_t frame_msg_id(const void *frame)
{
	return get16((const uint8_t *)frame + BUS_OFF_MSG_ID);
}

int32_t frame_fill_header(void *frame, uint32_t src_id, uint32_t dst_id,
			  uint32_t msg_id, uint32_t payload_len)
{
	uint8_t *f = (uint8_t *)frame;

	if (!f)
		return BUS_ERR_INVALID;
	put32(f + BUS_OFF_MAGIC, BUS_FRAME_MAGIC);
	put16(f + BUS_OFF_VERSION, (uint16_t)BUS_FRAME_VERSION);
	put32(f + BUS_OFF_SRC_ID, src_id);
	put32(f + BUS_OFF_DST_ID, dst_id);
	put16(f + BUS_OFF_MSG_ID, (uint16_t)msg_id);
	put16(f + BUS_OFF_PAYLOAD_LEN, (uint16_t)payload_len);
	return BUS_OK;
}

int32_t frame_seal(void *frame)
{
	uint8_t *f = (uint8_t *)frame;
	uint32_t n;

	if (!f)
		return BUS_ERR_INVALID;
	n = frame_payload_len(f);
	/* A trailer beyond BUS_MAX_FRAME would be written past every frame
	 * buffer of the bus. */
	if (n > BUS_MAX_PAYLOAD)
		return BUS_ERR_INVALID;
	put32(f + BUS_HEADER_SIZE + n, frame_crc(f, n));
	return BUS_OK;
}

int32_t frame_build(void *frame, uint32_t src_id, uint32_t msg_id,
		    const void *payload, uint32_t len, uint32_t dst_id)
{
	uint8_t *f = (uint8_t *)frame;
	uint32_t n;
	int32_t rc;

	if (!f || len > BUS_MAX_PAYLOAD)
		return BUS_ERR_INVALID;
	n = payload ? len : 0;

	/*
	 * The same message going to another destination: the payload is in
	 * place already, only dst_id and the CRC change. The buffer's 16-bit
	 * msg_id is compared with the full id, so an id above 65535 is always
	 * rebuilt.
	 */
	if (get32(f + BUS_OFF_MAGIC) == BUS_FRAME_MAGIC &&
	    get16(f + BUS_OFF_VERSION) == BUS_FRAME_VERSION &&
	    (uint32_t)get16(f + BUS_OFF_MSG_ID) == msg_id &&
	    (uint32_t)get16(f + BUS_OFF_PAYLOAD_LEN) == n &&
	    get32(f + BUS_OFF_SRC_ID) == src_id) {
		put32(f + BUS_OFF_DST_ID, dst_id);
	} else {
		frame_fill_header(f, src_id, dst_id, msg_id, n);
		if (n > 0)
			memcpy(f + BUS_OFF_PAYLOAD, payload, n);
	}
	rc = frame_seal(f);
	return rc < 0 ? rc : BUS_OK;
}

int32_t frame_build_parts(uint8_t *header, uint8_t *trailer, uint32_t src_id,
			  uint32_t msg_id, const void *payload, uint32_t len,
			  uint32_t dst_id)
{
	uint32_t n, reg;

	if (!header || !trailer || len > BUS_MAX_PAYLOAD)
		return BUS_ERR_INVALID;
	n = payload ? len : 0;
	bus_frame_clear(header);
	frame_fill_header(header, src_id, dst_id, msg_id, n);
	reg = bus_crc32_update(0xffffffffu, header, BUS_HEADER_SIZE);
	if (n > 0)
		reg = bus_crc32_update(reg, payload, n);
	reg = bus_crc32_update(reg, bus_zero_trailer, BUS_TRAILER_SIZE);
	put32(trailer, reg ^ 0xffffffffu);
	return BUS_OK;
}

int32_t frame_verify(const void *frame, uint32_t len)
{
	const uint8_t *f = (const uint8_t *)frame;
	uint32_t n;
	uint32_t stored;

	if (!f)
		return BUS_ERR_INVALID;
	/*
	 * Only the len bytes received are read. Too short to hold magic and
	 * version, the frame cannot be checked for them; it has the wrong
	 * length in any case.
	 */
	if (len < BUS_OFF_RESERVED)
		return BUS_ERR_LENGTH;
	if (get32(f + BUS_OFF_MAGIC) != BUS_FRAME_MAGIC ||
	    get16(f + BUS_OFF_VERSION) != BUS_FRAME_VERSION)
		return BUS_ERR_FORMAT;
	if (len < BUS_FRAME_OVERHEAD)
		return BUS_ERR_LENGTH;
	n = frame_payload_len(f);
	if (n + BUS_FRAME_OVERHEAD != len)
		return BUS_ERR_LENGTH;
	stored = get32(f + BUS_HEADER_SIZE + n);
	return stored == frame_crc(f, n) ? BUS_OK : BUS_ERR_CRC;
}
