// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Round trips inside the guest: a user-space bus endpoint sends a frame to
// a kernel handler of the test module, which answers with msg_sendto;
// the peer is the same round trip over a bare netlink socket to
// kquib_echo.ko (no framing, no CRC). The bus side runs twice: through
// libkquib (kquib_sendto, kquib_dispatch: what programs use) and through
// the bare bus core (bus_sendto, bus_receive). Needs root and the three
// modules loaded.
//
//   kquib_guest_bench [SECONDS [PROTO]]
//       round trips per second; one "KQUIB-BENCH" line per payload size
//   kquib_guest_bench --instructions [SECONDS [PROTO]]
//       for a guest under qemu -icount shift=0, where the guest's clock
//       advances by one nanosecond per instruction executed: nanoseconds
//       per round trip are the instructions the whole guest (programs,
//       kernel, interrupts) executes for one, which no load on the host
//       changes; one run of SECONDS (default 0.3) of the guest's time per
//       case, but at least 50 steps of the guest's clock (a kernel whose
//       clock advances only with its ticks, as 3.10 on qemu's malta does
//       at 10 ms, gets 0.5 s); one "KQUIB-INSNS" line per payload size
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
#include "kquib/kquib_endpoint.h"
#include "kquib/support/user_poll.h"
#include "user/kquib_user.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The step in which CLOCK_MONOTONIC advances, in seconds.
double clock_step() {
  double t0 = now_s(), t1;
  while ((t1 = now_s()) == t0) {
  }
  double t2;
  while ((t2 = now_s()) == t1) {
  }
  return t2 - t1;
}

// How long one kind of round trip runs: `seconds` of clock time, or
// exactly `count` round trips.
struct Span {
  double seconds;
  long count;
  bool go(long n, double &t, double end) const {
    if (count > 0) return n < count;
    if ((n & 63) == 0) t = now_s();
    return t < end;
  }
};

int g_replies;
int32_t on_reply(struct bus_endpoint *, const void *, uint32_t, uint32_t) {
  g_replies++;
  return 0;
}

void on_library_reply(kquib_endpoint *, uint32_t, const void *, uint32_t, uint32_t, void *user) {
  ++*static_cast<int *>(user);
}

// Round trips per second through the bare core.
double bench_core(bus_endpoint *ep, uint32_t len, const Span &span) {
  std::vector<uint8_t> payload(len, 0x5A);
  long n = 0;
  double start = now_s(), end = start + span.seconds, t = start;
  while (span.go(n, t, end)) {
    int before = g_replies;
    if (bus_sendto(ep, bus_get_main_handle(ep), KQT_ID_BENCH, payload.data(), len, 0) != 0) return -1;
    while (g_replies == before)
      if (kquib_user_poll(ep, 2000) == BUS_ERR_NOTHING) return -1;
    n++;
  }
  return double(n) / (now_s() - start);
}

// Round trips per second through libkquib.
double bench_library(kquib_endpoint *ep, int *replies, uint32_t len, const Span &span) {
  std::vector<uint8_t> payload(len, 0x5A);
  long n = 0;
  double start = now_s(), end = start + span.seconds, t = start;
  while (span.go(n, t, end)) {
    int before = *replies;
    if (kquib_sendto(ep, KQT_ID_BENCH, payload.data(), len, KQUIB_KERNEL_ENDPOINT) != 0) return -1;
    while (*replies == before) {
      pollfd p{kquib_fd(ep), POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0 || kquib_dispatch(ep) < 0) return -1;
    }
    n++;
  }
  return double(n) / (now_s() - start);
}

// The kernel half alone: a prebuilt frame from a raw socket, the answer
// read without checking it, so only the module's framing and CRC count.
double bench_kernel_side(uint32_t len, const Span &span) {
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
  double start = now_s(), end = start + span.seconds, t = start;
  while (span.go(n, t, end)) {
    if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
      return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || recv(fd, in.data(), in.size(), 0) < ssize_t(msg.size())) return -1;
    n++;
  }
  close(fd);
  return double(n) / (now_s() - start);
}

// Bare netlink round trips per second to the echo module.
double bench_bare(int proto, uint32_t len, const Span &span) {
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
  double start = now_s(), end = start + span.seconds, t = start;
  while (span.go(n, t, end)) {
    if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
      return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || recv(fd, in.data(), in.size(), 0) != ssize_t(msg.size())) return -1;
    n++;
  }
  close(fd);
  return double(n) / (now_s() - start);
}

}  // namespace

int main(int argc, char **argv) {
  bool instructions = argc > 1 && std::strcmp(argv[1], "--instructions") == 0;
  if (instructions) {
    argv++;
    argc--;
  }
  double seconds = argc > 1 ? atof(argv[1]) : instructions ? 0.3 : 2.0;
  if (instructions) seconds = std::max(seconds, 50 * clock_step());
  int proto = argc > 2 ? atoi(argv[2]) : 31;
  kquib_user_init();
  bus_endpoint *ep = bus_endpoint_create(4600);
  kquib_endpoint *lib = kquib_create(4603);
  int lib_replies = 0;
  if (!ep || bus_attach(ep, KQT_ID_BENCH_REPLY, on_reply) != 0 || !lib ||
      kquib_attach(lib, KQT_ID_BENCH_REPLY, on_library_reply, &lib_replies) != 0) {
    std::printf("KQUIB-BENCH error: no bus endpoint\n");
    return 1;
  }
  while (kquib_user_poll(ep, 100) != BUS_ERR_NOTHING || kquib_dispatch(lib) > 0) {
  }
  int status = 0;
  for (uint32_t len : {64u, 8192u}) {
    double library = 0, core = 0, bare = 0, raw = 0;
    if (instructions) {
      // Deterministic: one run each, after one untimed round trip apiece
      // has touched every path once.
      Span warm{0, 1}, span{seconds, 0};
      bench_library(lib, &lib_replies, len, warm);
      bench_bare(proto, len, warm);
      library = bench_library(lib, &lib_replies, len, span);
      bare = bench_bare(proto, len, span);
    } else {
      // The guest runs under software emulation on a shared machine: runs
      // are interleaved and the best of five counts for each, which
      // filters out the pauses other load causes.
      Span span{seconds / 5, 0};
      for (int rep = 0; rep < 5; rep++) {
        library = std::max(library, bench_library(lib, &lib_replies, len, span));
        core = std::max(core, bench_core(ep, len, span));
        bare = std::max(bare, bench_bare(proto, len, span));
        raw = std::max(raw, bench_kernel_side(len, span));
      }
    }
    if (library <= 0 || (!instructions && core <= 0) || bare <= 0) {
      std::printf("KQUIB-BENCH error: size %u library %.0f core %.0f bare %.0f\n", len, library, core, bare);
      status = 1;
      continue;
    }
    if (instructions)
      std::printf("KQUIB-INSNS size %u bus %.0f bare %.0f ratio %.2f\n", len, 1e9 / library, 1e9 / bare,
                  bare / library);
    else
      std::printf("KQUIB-BENCH size %u bus %.0f/s bare %.0f/s ratio %.2f (core %.0f/s ratio %.2f;"
                  " raw frames to the module: %.0f/s)\n",
                  len, library, bare, bare / library, core, bare / core, raw);
  }
  kquib_destroy(lib);
  bus_endpoint_destroy(ep);
  return status;
}
