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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bus_endpoint.h"
#include "kernel/test/kquib_test_proto.h"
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
  int status = 0;
  for (uint32_t len : {64u, 8192u}) {
    bench_bus(ep, len, seconds / 10);  // warm-up
    bench_bare(proto, len, seconds / 10);
    double bus = bench_bus(ep, len, seconds);
    double bare = bench_bare(proto, len, seconds);
    if (bus <= 0 || bare <= 0) {
      std::printf("KQUIB-BENCH error: size %u bus %.0f bare %.0f\n", len, bus, bare);
      status = 1;
      continue;
    }
    std::printf("KQUIB-BENCH size %u bus %.0f/s bare %.0f/s ratio %.2f\n", len, bus, bare, bare / bus);
  }
  bus_endpoint_destroy(ep);
  return status;
}
