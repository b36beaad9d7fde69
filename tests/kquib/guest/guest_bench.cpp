// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Round trips per second inside the guest: a user-space bus endpoint sends
// a frame to a kernel handler of the test module, which answers with
// msg_sendto; the baseline is the same round trip over a bare netlink
// socket to kquib_echo.ko (no framing, no CRC). Needs root and the three
// modules loaded. Prints one "KQUIB-BENCH" line per payload size.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bus_endpoint.h"
#include "kernel/test_modules/kquib_test_proto.h"
#include "kquib/support/user_poll.h"
#include "user/kquib_user.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int g_replies;
int32_t on_reply(struct bus_endpoint *, const void *, uint32_t, uint32_t) {
  g_replies++;
  return 0;
}

// Bus round trips per second for `len` payload bytes over `seconds`.
double bench_bus(bus_endpoint *ep, uint32_t len, double seconds) {
  std::vector<uint8_t> payload(len, 0x5A);
  long n = 0;
  double start = now_s(), end = start + seconds, t = start;
  while (t < end) {
    int before = g_replies;
    if (bus_sendto(ep, bus_get_main_handle(ep), KQT_ID_BENCH, payload.data(), len, 0) != 0) return -1;
    while (g_replies == before)
      if (kquib_user_poll(ep, 2000) == BUS_ERR_NOTHING) return -1;
    n++;
    if ((n & 63) == 0) t = now_s();
  }
  return double(n) / (now_s() - start);
}

// The kernel half alone: a prebuilt frame from a raw socket, the answer
// read without checking it, so only the module's framing and CRC count.
double bench_kernel_side(uint32_t len, double seconds) {
  int fd = socket(AF_NETLINK, SOCK_RAW, KQUIB_NETLINK_PROTO);
  if (fd < 0) return -1;
  sockaddr_nl me{};
  me.nl_family = AF_NETLINK;
  me.nl_pid = 4602;
  if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)) != 0) return -1;
  std::vector<uint8_t> payload(len, 0x5A), frame(BUS_MAX_FRAME);
  if (frame_build(frame.data(), 4602, KQT_ID_BENCH, payload.data(), len, 0) != 0) return -1;
  uint32_t flen = frame_length(frame.data());
  std::vector<uint8_t> msg(NLMSG_HDRLEN + flen), in(msg.size() + 64);
  nlmsghdr h{};
  h.nlmsg_len = flen;
  h.nlmsg_type = 30;
  h.nlmsg_pid = 4602;
  std::memcpy(msg.data(), &h, sizeof(h));
  std::memcpy(msg.data() + NLMSG_HDRLEN, frame.data(), flen);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long n = 0;
  double start = now_s(), end = start + seconds, t = start;
  while (t < end) {
    if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
      return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || recv(fd, in.data(), in.size(), 0) < ssize_t(msg.size())) return -1;
    n++;
    if ((n & 63) == 0) t = now_s();
  }
  close(fd);
  return double(n) / (now_s() - start);
}

// Bare netlink round trips per second to the echo module.
double bench_bare(int proto, uint32_t len, double seconds) {
  int fd = socket(AF_NETLINK, SOCK_RAW, proto);
  if (fd < 0) return -1;
  sockaddr_nl me{};
  me.nl_family = AF_NETLINK;
  me.nl_pid = 4601;
  if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)) != 0) return -1;
  std::vector<uint8_t> msg(NLMSG_HDRLEN + len, 0x5A), in(msg.size() + 64);
  nlmsghdr h{};
  h.nlmsg_len = uint32_t(msg.size());
  h.nlmsg_pid = 4601;
  std::memcpy(msg.data(), &h, sizeof(h));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long n = 0;
  double start = now_s(), end = start + seconds, t = start;
  while (t < end) {
    if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
      return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || recv(fd, in.data(), in.size(), 0) != ssize_t(msg.size())) return -1;
    n++;
    if ((n & 63) == 0) t = now_s();
  }
  close(fd);
  return double(n) / (now_s() - start);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  int proto = argc > 2 ? atoi(argv[2]) : 31;
  kquib_user_init();
  bus_endpoint *ep = bus_endpoint_create(4600);
  if (!ep || bus_attach(ep, KQT_ID_BENCH_REPLY, on_reply) != 0) {
    std::printf("KQUIB-BENCH error: no bus endpoint\n");
    return 1;
  }
  while (kquib_user_poll(ep, 100) != BUS_ERR_NOTHING) {
  }
  // The guest runs under software emulation on a shared machine: runs are
  // interleaved and the best of five counts for each, which filters out
  // the pauses other load causes.
  int status = 0;
  for (uint32_t len : {64u, 8192u}) {
    double bus = 0, bare = 0, raw = 0;
    for (int rep = 0; rep < 5; rep++) {
      bus = std::max(bus, bench_bus(ep, len, seconds / 5));
      bare = std::max(bare, bench_bare(proto, len, seconds / 5));
      raw = std::max(raw, bench_kernel_side(len, seconds / 5));
    }
    if (bus <= 0 || bare <= 0) {
      std::printf("KQUIB-BENCH error: size %u bus %.0f bare %.0f\n", len, bus, bare);
      status = 1;
      continue;
    }
    std::printf("KQUIB-BENCH size %u bus %.0f/s bare %.0f/s ratio %.2f (raw frames to the module: %.0f/s)\n",
                len, bus, bare, bare / bus, raw);
  }
  bus_endpoint_destroy(ep);
  return status;
}
