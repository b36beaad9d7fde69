/* SPDX-License-Identifier: GPL-2.0-only OR MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The kquib bus as it travels between the kernel module and user-space
 * processes: the netlink envelope, the frame, the message ids with their
 * ranges and control messages, the log record, and the result codes that
 * every bus operation (kernel exports, user library) shares.
 *
 * Byte order: every multi-byte field is in host byte order (the module and
 * its peers run on one machine). Nothing is aligned: read fields with
 * memcpy, never through a cast pointer (MIPS traps misaligned loads).
 *
 * Compiles in the kernel (__KERNEL__, kernel types) and in user space as
 * C99 or C++.
 */
#ifndef KQUIB_WIRE_H
#define KQUIB_WIRE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

/* Layout checks that hold in every language this header is read in. */
#if defined(__cplusplus)
#define KQUIB_WIRE_ASSERT(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KQUIB_WIRE_ASSERT(name, cond) _Static_assert(cond, #name)
#else
#define KQUIB_WIRE_ASSERT(name, cond) \
	typedef char kquib_wire_assert_##name[(cond) ? 1 : -1]
#endif

/*
 * The netlink envelope. Every frame travels as the payload of one netlink
 * message of protocol KQUIB_NETLINK_PROTO; one message carries one frame.
 * The 16-byte header in front of it is a struct nlmsghdr with these rules:
 *   nlmsg_len   the frame's length only, never counting this header
 *               (unlike the usual netlink meaning), in both directions;
 *   nlmsg_type  KQUIB_NETLINK_TYPE from the kernel; not examined by it;
 *   nlmsg_flags 0, nlmsg_seq 0 from the kernel; not examined by it;
 *   nlmsg_pid   the sending endpoint's id (0 from the kernel). A receiver
 *               takes a message only when it equals the sender's port as
 *               the netlink core reports it.
 * Endpoint ids are netlink port ids: endpoint N is the socket bound to
 * port N, the kernel endpoint is port 0. Messages from the kernel are
 * padded with zero bytes to a multiple of 4.
 */
#define KQUIB_NETLINK_PROTO     30
#define KQUIB_NETLINK_TYPE      30
#define KQUIB_NETLINK_HDRLEN    16u
#define KQUIB_KERNEL_ENDPOINT   0u

/* Envelope field offsets. */
#define KQUIB_NL_OFF_LEN        0u
#define KQUIB_NL_OFF_TYPE       4u
#define KQUIB_NL_OFF_FLAGS      6u
#define KQUIB_NL_OFF_SEQ        8u
#define KQUIB_NL_OFF_PID        12u

/*
 * The frame: a 20-byte header, the payload (0 to BUS_MAX_PAYLOAD bytes) and
 * a 4-byte CRC-32/BZIP2 trailer right behind the payload (unaligned when
 * the payload length is not a multiple of 4). The CRC covers the whole
 * frame with the trailer counted as four zero bytes; polynomial 0x04C11DB7,
 * most significant bit first, initial value and final XOR 0xFFFFFFFF.
 */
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

/* The header at the start of every frame. reserved is 0 on send and
 * ignored on receipt; src_id and dst_id play no part in dispatch. */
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

KQUIB_WIRE_ASSERT(frame_header_size, sizeof(struct bus_frame_header) == BUS_HEADER_SIZE);
KQUIB_WIRE_ASSERT(frame_src_id_offset,
		  __builtin_offsetof(struct bus_frame_header, src_id) == BUS_OFF_SRC_ID);
KQUIB_WIRE_ASSERT(frame_dst_id_offset,
		  __builtin_offsetof(struct bus_frame_header, dst_id) == BUS_OFF_DST_ID);
KQUIB_WIRE_ASSERT(frame_msg_id_offset,
		  __builtin_offsetof(struct bus_frame_header, msg_id) == BUS_OFF_MSG_ID);
KQUIB_WIRE_ASSERT(frame_payload_len_offset,
		  __builtin_offsetof(struct bus_frame_header, payload_len) == BUS_OFF_PAYLOAD_LEN);

/*
 * Message ids: 16 bits on the wire.
 *   1 to 32          control ids (the endpoints' own protocol, below)
 *   33 to 20480      ordinary ids: announced to peers and forwarded to the
 *                    peers that announced them (the kernel module refuses
 *                    12289 to 20480 for its own handlers)
 *   20481 to 65535   local-only ids: delivered to the sending endpoint's
 *                    own handlers, never forwarded
 */
#define BUS_MAX_CONTROL_ID   32u
#define BUS_MIN_ORDINARY_ID  33u
#define BUS_MAX_ORDINARY_ID  20480u
#define BUS_MAX_MSG_ID       65535u

/*
 * Control messages. An announcement's payload is the sender's handled ids,
 * 4 bytes each, no count; a goodbye and a hello have none. Broadcasts go to
 * the netlink group whose number is the control id, i.e. the group value
 * (a socket's nl_groups bit) 1 << (id - 1); a socket that binds with
 * nl_groups BUS_GROUP_ANNOUNCE | BUS_GROUP_GOODBYE | BUS_GROUP_HELLO hears
 * all three. The answer to a hello is an announcement unicast to the asker
 * that lists only its ordinary ids.
 */
#define BUS_MSG_ANNOUNCE   1u
#define BUS_MSG_GOODBYE    2u
#define BUS_MSG_HELLO      3u

#define BUS_GROUP_OF(id)   (1u << ((id) - 1u))
#define BUS_GROUP_ANNOUNCE 1u
#define BUS_GROUP_GOODBYE  2u
#define BUS_GROUP_HELLO    4u

/*
 * Log records: message BUS_MSG_LOG from the kernel (id 0) to the log
 * collector, endpoint BUS_LOG_ENDPOINT, sent only while some peer has
 * announced BUS_MSG_LOG. The payload is one bus_log_record (204 bytes,
 * zero-filled before it is written), so the frame is 228 bytes and the
 * netlink message 244.
 */
#define BUS_MSG_LOG           34u
#define BUS_LOG_ENDPOINT      5000u
#define BUS_LOG_TAG_SIZE      32u   /* at most 31 characters and a zero */
#define BUS_LOG_TEXT_SIZE     160u  /* at most 158 characters and a zero */
#define BUS_LOG_RECORD_SIZE   204u

struct bus_log_record {
	uint32_t level;                 /* as the kernel caller gave it */
	uint32_t code;                  /* the caller's second value */
	uint32_t time;                  /* wall-clock seconds since 1970 UTC */
	char tag[BUS_LOG_TAG_SIZE];
	char text[BUS_LOG_TEXT_SIZE];
};
typedef struct bus_log_record bus_log_record;

KQUIB_WIRE_ASSERT(log_record_size, sizeof(struct bus_log_record) == BUS_LOG_RECORD_SIZE);
KQUIB_WIRE_ASSERT(log_code_offset, __builtin_offsetof(struct bus_log_record, code) == 4);
KQUIB_WIRE_ASSERT(log_time_offset, __builtin_offsetof(struct bus_log_record, time) == 8);
KQUIB_WIRE_ASSERT(log_tag_offset, __builtin_offsetof(struct bus_log_record, tag) == 12);
KQUIB_WIRE_ASSERT(log_text_offset, __builtin_offsetof(struct bus_log_record, text) == 44);

/* Result codes of the bus operations, kernel and user space alike. */
#define BUS_OK             0
#define BUS_ERR_FAILED    (-1)  /* a transport send failed; local delivery failed; goodbye from an unknown peer */
#define BUS_ERR_INVALID   (-2)  /* missing endpoint, callback, buffer or payload; id or length out of range */
#define BUS_ERR_EXISTS    (-3)  /* this id and callback are attached already */
#define BUS_ERR_NOMEM     (-4)  /* an allocation failed */
#define BUS_ERR_NOTHING   (-6)  /* the transport had nothing to receive */
#define BUS_ERR_LENGTH    (-7)  /* payload above BUS_MAX_PAYLOAD, or received length wrong */
#define BUS_ERR_FORMAT    (-8)  /* wrong magic or version; announced id 0 */
#define BUS_ERR_CRC       (-9)  /* CRC mismatch */
#define BUS_ERR_RESERVED  (-12) /* control id attached or detached while the transport is up */

#endif /* KQUIB_WIRE_H */
