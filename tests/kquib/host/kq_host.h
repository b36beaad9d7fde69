/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Helpers for the module's host tests: simulated user-space peers that
// speak the netlink envelope, frames built with the bus core, and a fixture
// that loads and unloads the module over the host stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../bus_wire.h"
#include "core/bus_endpoint.h"
#include "kquib/support/bus_platform_test.h"
#include "kquib/standin/kstub_host.h"
#include "kernel/kquib.h"
#include "kernel/kquib_transport.h"

namespace kqhost {

using namespace kqwire;

// A simulated user-space endpoint socket bound to its id.
class Peer {
 public:
  Peer(uint32_t port, uint32_t groups) : p_(kstub_peer_open(port, groups)), port_(port) {}
  ~Peer() { kstub_peer_close(p_); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  bool ok() const { return p_ != nullptr; }
  uint32_t port() const { return port_; }
  kstub_peer *raw() { return p_; }
  // Closes the socket without the release being reported yet
  // (kstub_release_notify reports it).
  void close_quietly() {
    kstub_peer_close_quietly(p_);
    p_ = nullptr;
  }
  // The credentials of the peer's process: uid and capability bits.
  void set_cred(uint32_t uid, uint64_t caps = 0) { kstub_peer_set_cred(p_, uid, caps); }

  int send_raw(const std::vector<uint8_t> &m) {
    return p_ ? kstub_peer_send_raw(p_, m.data(), m.size()) : -EBADF;  // closed
  }
  // A well-formed frame from this peer to the kernel.
  int send(uint32_t msg_id, const void *payload, uint32_t len) {
    return send_raw(envelope(make_frame(port_, msg_id, payload, len), port_));
  }
  int announce(const std::vector<uint32_t> &ids) {
    auto p = ids_payload(ids);
    return send(BUS_MSG_ANNOUNCE, p.data(), uint32_t(p.size()));
  }
  int goodbye() { return send(BUS_MSG_GOODBYE, nullptr, 0); }
  int hello() { return send(BUS_MSG_HELLO, nullptr, 0); }

  // The next message, waiting at most timeout_ms.
  bool recv(Received &out, int timeout_ms = 2000) {
    std::vector<uint8_t> buf(16 + BUS_MAX_FRAME + 64);
    int n = kstub_peer_recv(p_, buf.data(), buf.size(), timeout_ms);
    if (n < 0) return false;
    buf.resize(size_t(n));
    out.raw = std::move(buf);
    return true;
  }
  unsigned pending() { return kstub_peer_pending(p_); }
  void drain() { while (pending()) { Received r; recv(r, 0); } }

 private:
  kstub_peer *p_;
  uint32_t port_;
};

inline std::string take_log() {
  char *s = kstub_printk_take();
  std::string out(s ? s : "");
  free(s);
  return out;
}

// Loads the module in SetUp (after the peers a test declares in its own
// constructor), unloads it in TearDown and checks that nothing leaked.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    take_log();
    live_before_ = bus_platform_live_blocks();
    socks_before_ = kstub_live_socks();
    atomic_sleeps_before_ = kstub_sleeps_in_atomic();
    ASSERT_EQ(kstub_module_init(), 0);
    loaded_ = true;
  }
  void TearDown() override {
    if (loaded_) unload();
    EXPECT_EQ(kstub_live_skbs(), 0);
    EXPECT_EQ(bus_platform_live_blocks(), live_before_);
    EXPECT_EQ(kstub_live_socks(), socks_before_) << "a socket reference was not given back";
    EXPECT_EQ(kstub_sleeps_in_atomic(), atomic_sleeps_before_) << "slept in atomic context";
    kstub_set_wall_seconds(0);
  }
  void unload() {
    kstub_module_exit();
    loaded_ = false;
  }
  bool loaded_ = false;
  int32_t live_before_ = 0;
  int socks_before_ = 0;
  unsigned atomic_sleeps_before_ = 0;
};

}  // namespace kqhost
