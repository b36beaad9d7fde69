// libkquib against the kquib module in a real kernel (run inside the qemu
// guest as root and as uid 1000, with kquib.ko and kquib_test.ko loaded):
// endpoints of the library talk to the kernel and to each other through
// netlink, report why creation or a send failed, show their traffic to a
// monitor, and kquibctl refuses bad command lines with the bus present.
#include "guest_util.h"

#include <cerrno>

#include "kquib/kquib_endpoint.h"
#include "../user/kquibctl_cases.h"

using namespace kqguest;

namespace {

class BusLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!module_loaded("kquib") || !module_loaded("kquib_test"))
      GTEST_SKIP() << "kquib.ko and kquib_test.ko must be loaded";
  }
};

// Dispatches ep until done() holds, waiting on its descriptor (at most
// 10 s); whether it came true.
template <typename Done>
bool dispatch_until(kquib_endpoint *ep, Done done) {
  for (int i = 0; i < 100 && !done(); i++) {
    pollfd p{kquib_fd(ep), POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      EXPECT_GE(kquib_dispatch(ep), 0);
    }
  }
  return done();
}

// Takes in what the kernel answered to the endpoint's hello.
void settle(kquib_endpoint *ep) {
  pollfd p{kquib_fd(ep), POLLIN, 0};
  while (poll(&p, 1, 200) > 0 && kquib_dispatch(ep) > 0) {
  }
}

struct Got {
  int calls = 0;
  uint32_t msg_id = 0, sender = 0;
  std::string payload;
  kquib_endpoint *ep = nullptr;
};

void on_msg(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len,
            uint32_t sender, void *user) {
  Got *g = static_cast<Got *>(user);
  g->calls++;
  g->msg_id = msg_id;
  g->sender = sender;
  g->payload.assign(static_cast<const char *>(payload), len);
  g->ep = ep;
}

TEST_F(BusLibrary, EndpointTalksWithTheKernelBothWays) {
  kquib_endpoint *ep = kquib_create(4300);
  ASSERT_NE(ep, nullptr) << strerror(errno);
  Got got;
  ASSERT_EQ(kquib_attach(ep, 43, on_msg, &got), BUS_OK);  // announced: the kernel forwards 43
  settle(ep);
  RawPeer p(4301, 0);
  ASSERT_TRUE(p.ok());
  kqt_reply rep{};
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_SEND, 43, 3, 0, "", "abc"), rep));
  EXPECT_EQ(rep.result, 0);
  ASSERT_TRUE(dispatch_until(ep, [&] { return got.calls > 0; }));
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.msg_id, 43u);
  EXPECT_EQ(got.sender, 0u);
  EXPECT_EQ(got.payload, "abc");
  EXPECT_EQ(got.ep, ep);

  // To a kernel handler, which counts it with the endpoint's id; and to
  // every endpoint that handles an id the kernel announced.
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_STATS), rep));
  ASSERT_EQ(kquib_sendto(ep, KQT_ID_RECORD, "xyz", 3, KQUIB_KERNEL_ENDPOINT), BUS_OK);
  ASSERT_EQ(kquib_send(ep, KQT_ID_RECORD, "four", 4), BUS_OK);
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_STATS), rep));
  EXPECT_EQ(rep.v1, 2u);
  EXPECT_EQ(rep.v2, 4300u);
  EXPECT_EQ(rep.v3, 4u);

  // After the goodbye the kernel no longer forwards 43 to it.
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_SEND, 43, 3, 0, "", "abc"), rep));
  EXPECT_EQ(rep.result, 0);
}

TEST_F(BusLibrary, TwoEndpointsOfOneProcessLearnAndReachEachOther) {
  kquib_endpoint *a = kquib_create(4302), *b = kquib_create(4303);
  ASSERT_TRUE(a && b) << strerror(errno);
  Got got;
  ASSERT_EQ(kquib_attach(b, 44, on_msg, &got), BUS_OK);
  // a hears b's announcement (a broadcast) when it dispatches.
  settle(a);
  ASSERT_EQ(kquib_send(a, 44, "hi b", 4), BUS_OK);
  ASSERT_TRUE(dispatch_until(b, [&] { return got.calls > 0; }));
  EXPECT_EQ(got.sender, 4302u);
  EXPECT_EQ(got.payload, "hi b");
  EXPECT_EQ(kquib_destroy(b), BUS_OK);
  settle(a);  // the goodbye
  got.calls = 0;
  errno = 0;
  EXPECT_EQ(kquib_send(a, 44, "gone", 4), BUS_OK) << "nobody handles 44 any more";
  EXPECT_EQ(kquib_sendto(a, 44, "gone", 4, 4303), BUS_ERR_FAILED);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(kquib_destroy(a), BUS_OK);
}

TEST_F(BusLibrary, CreationSaysWhyItFailed) {
  kquib_endpoint *a = kquib_create(4304);
  ASSERT_NE(a, nullptr) << strerror(errno);
  errno = 0;
  EXPECT_EQ(kquib_create(4304), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
  RawPeer holder(4305, 0);
  ASSERT_TRUE(holder.ok());
  errno = 0;
  EXPECT_EQ(kquib_create(4305), nullptr) << "a raw socket holds the port";
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(kquib_destroy(a), BUS_OK);
  a = kquib_create(4304);
  EXPECT_NE(a, nullptr) << "the id is free again: " << strerror(errno);
  EXPECT_EQ(kquib_destroy(a), BUS_OK);
}

// A creation refused because the id is in use in this very process says
// no goodbye for the endpoint that holds the id: the kernel and the other
// endpoints go on forwarding to it.
TEST_F(BusLibrary, ARefusedCreationLeavesTheHolderOfTheIdKnown) {
  kquib_endpoint *b = kquib_create(4314);
  ASSERT_NE(b, nullptr) << strerror(errno);
  kquib_endpoint *a = kquib_create(4313);
  ASSERT_NE(a, nullptr) << strerror(errno);
  Got got;
  ASSERT_EQ(kquib_attach(a, 48, on_msg, &got), BUS_OK);
  settle(a);
  settle(b);
  errno = 0;
  EXPECT_EQ(kquib_create(4313), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
  settle(b);

  RawPeer p(4315, 0);
  ASSERT_TRUE(p.ok());
  kqt_reply rep{};
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_SEND, 48, 4, 0, "", "kern"), rep));
  EXPECT_EQ(rep.result, 0);
  EXPECT_TRUE(dispatch_until(a, [&] { return got.calls > 0; })) << "the kernel forgot 4313";
  EXPECT_EQ(got.sender, 0u);
  got.calls = 0;
  EXPECT_EQ(kquib_send(b, 48, "lib", 3), BUS_OK);
  EXPECT_TRUE(dispatch_until(a, [&] { return got.calls > 0; })) << "4314 forgot 4313";
  EXPECT_EQ(got.sender, 4314u);
  EXPECT_EQ(kquib_destroy(a), BUS_OK);
  EXPECT_EQ(kquib_destroy(b), BUS_OK);
}

struct Seen {
  std::vector<uint32_t> ids, senders;
  std::vector<uint32_t> lens;
};

void watch(kquib_endpoint *, const void *frame, uint32_t len, uint32_t sender, void *user) {
  Seen *s = static_cast<Seen *>(user);
  s->ids.push_back(len >= BUS_HEADER_SIZE ? rd16(static_cast<const uint8_t *>(frame) + BUS_OFF_MSG_ID)
                                          : 0xffffffffu);
  s->senders.push_back(sender);
  s->lens.push_back(len);
}

TEST_F(BusLibrary, MonitorSeesControlMessagesAndRejectedFrames) {
  kquib_endpoint *ep = kquib_create(4306);
  ASSERT_NE(ep, nullptr) << strerror(errno);
  Seen seen;
  Got got;
  ASSERT_EQ(kquib_set_monitor(ep, watch, &seen), BUS_OK);
  ASSERT_EQ(kquib_attach(ep, 45, on_msg, &got), BUS_OK);
  // The kernel's answer to the hello of creation, a control message.
  auto kernel_announced = [&] {
    for (size_t i = 0; i < seen.ids.size(); i++)
      if (seen.ids[i] == BUS_MSG_ANNOUNCE && seen.senders[i] == 0) return true;
    return false;
  };
  ASSERT_TRUE(dispatch_until(ep, kernel_announced));

  // A frame with a wrong CRC from a raw socket bound to 4307: the monitor
  // sees it as it came, no handler does.
  auto frame = make_frame(4307, 45, "bad", 3, 4306);
  frame[BUS_OFF_PAYLOAD] ^= 1;
  std::vector<uint8_t> m = envelope(frame, 4307);
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KQUIB_NETLINK_PROTO);
  ASSERT_GE(fd, 0);
  sockaddr_nl self{}, to{};
  self.nl_family = to.nl_family = AF_NETLINK;
  self.nl_pid = 4307;
  to.nl_pid = 4306;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self)), 0);
  size_t before = seen.ids.size();
  ASSERT_EQ(sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
            ssize_t(m.size()));
  close(fd);
  ASSERT_TRUE(dispatch_until(ep, [&] { return seen.ids.size() > before; }));
  EXPECT_EQ(seen.ids.back(), 45u);
  EXPECT_EQ(seen.senders.back(), 4307u);
  EXPECT_EQ(seen.lens.back(), uint32_t(frame.size()));
  EXPECT_EQ(got.calls, 0);
  EXPECT_EQ(kquib_set_monitor(ep, nullptr, nullptr), BUS_OK);
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
}

// Messages the transport drops (one that speaks for another endpoint, one
// shorter than the envelope) do not end a dispatch: the good frame behind
// them is taken in by the same call.
TEST_F(BusLibrary, DroppedMessagesDoNotHideTheFrameBehindThem) {
  kquib_endpoint *ep = kquib_create(4311);
  ASSERT_NE(ep, nullptr) << strerror(errno);
  Got got;
  ASSERT_EQ(kquib_attach(ep, 46, on_msg, &got), BUS_OK);
  settle(ep);
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KQUIB_NETLINK_PROTO);
  ASSERT_GE(fd, 0);
  sockaddr_nl self{}, to{};
  self.nl_family = to.nl_family = AF_NETLINK;
  self.nl_pid = 4312;
  to.nl_pid = 4311;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self)), 0);
  auto frame = make_frame(4312, 46, "good", 4, 4311);
  const std::vector<uint8_t> messages[] = {
      envelope(frame, 9999),              // claims to be endpoint 9999
      std::vector<uint8_t>(10, 0),        // no envelope
      envelope(frame, 4312),
  };
  for (const auto &m : messages)
    ASSERT_EQ(sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              ssize_t(m.size()));
  close(fd);
  pollfd p{kquib_fd(ep), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(kquib_dispatch(ep), 1);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.sender, 4312u);
  EXPECT_EQ(got.payload, "good");
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
}

std::vector<std::string> tool() {
  const char *t = getenv("KQUIB_TOOL");
  return {t ? t : "/bin/kquibctl"};
}

// With the bus present a listen that got past a bad id would run until
// its time limit: each must stop at once with exit 2.
TEST_F(BusLibrary, ToolRefusesBadCommandLinesBeforeTouchingTheBus) {
  if (access(tool()[0].c_str(), X_OK) != 0) GTEST_SKIP() << tool()[0] << " is not there";
  for (const kqctl::Case &c : kqctl::refused_cases()) {
    SCOPED_TRACE(c.name);
    kqctl::ToolResult r = kqctl::run_tool(tool(), c.args, 20000);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listening as endpoint"), std::string::npos) << r.err;
  }
  kqctl::ToolResult help = kqctl::run_tool(tool(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind(kqctl::usage_start, 0), 0u);
}

TEST_F(BusLibrary, ToolSaysWhyItCannotBeAnEndpoint) {
  if (access(tool()[0].c_str(), X_OK) != 0) GTEST_SKIP() << tool()[0] << " is not there";
  RawPeer holder(4308, 0);
  ASSERT_TRUE(holder.ok());
  kqctl::ToolResult r = kqctl::run_tool(tool(), {"sendto", "4308", "0", "102", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kquibctl: cannot be endpoint 4308: " + std::string(strerror(EADDRINUSE)) + "\n");
  r = kqctl::run_tool(tool(), {"sendto", "4309", "4999", "102", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kquibctl: sendto 4999 failed: " + std::string(strerror(ECONNREFUSED)) + "\n");
}

}  // namespace
