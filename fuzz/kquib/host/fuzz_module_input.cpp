// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Arbitrary bytes as one netlink message from a user-space peer to the
// loaded kquib module (over the host stand-in): the envelope checks, the
// verified-sender check, the copy into the receive buffer, frame
// verification and dispatch to the built-in and a few ordinary handlers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bus_endpoint.h"
#include "kquib/standin/kstub_host.h"
#include "kernel/kquib.h"

namespace {

constexpr uint32_t kPort = 4242;
uint32_t g_calls;

int32_t count(struct bus_endpoint *, const void *p, uint32_t len, uint32_t) {
  // Touch every byte handed over, so ASan sees any read past the frame.
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (uint32_t i = 0; i < len; i++) g_calls += b[i] & 1u;
  g_calls++;
  return 0;
}

kstub_peer *setup() {
  kstub_module_init();
  msg_attach_handler(40, count);
  msg_attach_handler(20481, count);
  msg_attach_handler(8000, count);
  kstub_peer *peer = kstub_peer_open(kPort, 7);
  kstub_peer_set_limit(peer, 64);
  return peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kstub_peer *peer = setup();
  std::vector<uint8_t> msg(data, data + size);
  kstub_peer_send_raw(peer, msg.data(), msg.size());
  // Answers to hellos land in the peer's queue; keep it from filling.
  std::vector<uint8_t> buf(16 + BUS_MAX_FRAME);
  while (kstub_peer_pending(peer)) kstub_peer_recv(peer, buf.data(), buf.size(), 0);
  std::free(kstub_printk_take());
  return 0;
}
