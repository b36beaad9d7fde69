/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Bytes on the bus as peers see them, for the module's host and guest
// tests: frames built with the bus core, announcement payloads, and the
// 16-byte netlink envelope in front of a frame (nlmsg_len counts the frame
// only; type 30).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bus_endpoint.h"

namespace kqwire {

constexpr uint16_t netlink_type = KQUIB_NETLINK_TYPE;

inline uint32_t rd32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint16_t rd16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline void wr32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// A frame as the bus core builds it.
inline std::vector<uint8_t> make_frame(uint32_t src, uint32_t msg_id, const void *payload,
                                       uint32_t len, uint32_t dst = 0) {
  std::vector<uint8_t> f(BUS_MAX_FRAME, 0);
  EXPECT_EQ(frame_build(f.data(), src, msg_id, payload, len, dst), 0);
  f.resize(frame_length(f.data()));
  return f;
}

inline std::vector<uint8_t> ids_payload(const std::vector<uint32_t> &ids) {
  std::vector<uint8_t> p(ids.size() * 4);
  for (size_t i = 0; i < ids.size(); i++) wr32(&p[i * 4], ids[i]);
  return p;
}

inline std::vector<uint8_t> envelope(const std::vector<uint8_t> &frame, uint32_t pid,
                                     uint32_t nlmsg_len_override = UINT32_MAX) {
  std::vector<uint8_t> m(16 + frame.size(), 0);
  wr32(&m[0], nlmsg_len_override == UINT32_MAX ? uint32_t(frame.size()) : nlmsg_len_override);
  std::memcpy(&m[4], &netlink_type, 2);
  wr32(&m[12], pid);
  std::memcpy(&m[16], frame.data(), frame.size());
  return m;
}

// One message received by a peer, split into envelope and frame.
struct Received {
  std::vector<uint8_t> raw;
  uint32_t from = 0;  // verified sender port, where the transport reports it
  uint32_t nlmsg_len() const { return rd32(&raw[0]); }
  uint16_t type() const { return rd16(&raw[4]); }
  uint16_t flags() const { return rd16(&raw[6]); }
  uint32_t seq() const { return rd32(&raw[8]); }
  uint32_t pid() const { return rd32(&raw[12]); }
  const uint8_t *frame() const { return &raw[16]; }
  uint32_t msg_id() const { return rd16(frame() + BUS_OFF_MSG_ID); }
  uint32_t src() const { return rd32(frame() + BUS_OFF_SRC_ID); }
  uint32_t dst() const { return rd32(frame() + BUS_OFF_DST_ID); }
  uint32_t payload_len() const { return rd16(frame() + BUS_OFF_PAYLOAD_LEN); }
  const uint8_t *payload() const { return frame() + BUS_OFF_PAYLOAD; }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i + 4 <= payload_len(); i += 4) v.push_back(rd32(payload() + i));
    return v;
  }
  bool verifies() const {
    return raw.size() >= 16 + size_t(nlmsg_len()) && frame_verify(frame(), nlmsg_len()) == 0;
  }
};

}  // namespace kqwire
