// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// libkquib against the kquib module in a real kernel (run inside the qemu
// guest as root and as uid 1000, with kquib.ko and kquib_test.ko loaded):
// endpoints of the library talk to the kernel and to each other through
// netlink, report why creation or a send failed, show their traffic to a
// monitor, and kquibctl refuses bad command lines with the bus present.
#include "guest_util.h"

#include <cerrno>
#include <memory>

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

// kquib_sendto gathers the frame from its pieces: on the wire it is byte
// for byte the frame the core builds, in the envelope from the endpoint's
// own port, for every length of framing and for a missing payload.
TEST_F(BusLibrary, SendtoPutsTheFrameOnTheWireAsTheCoreBuildsIt) {
  kquib_endpoint *ep = kquib_create(4310);
  ASSERT_NE(ep, nullptr) << strerror(errno);
  RawPeer p(4311, 0);
  ASSERT_TRUE(p.ok());
  for (const auto &payload : framing_payloads()) {
    const uint32_t n = uint32_t(payload.size());
    SCOPED_TRACE(testing::Message() << n << " payload bytes");
    ASSERT_EQ(kquib_sendto(ep, 45, payload.data(), n, 4311), BUS_OK);
    Received r;
    ASSERT_TRUE(p.recv_id(45, r));
    expect_message(r, make_frame(4310, 45, payload.data(), n, 4311), 4310);
    EXPECT_EQ(r.from, 4310u);
  }
  ASSERT_EQ(kquib_sendto(ep, 45, nullptr, 100, 4311), BUS_OK);
  Received r;
  ASSERT_TRUE(p.recv_id(45, r));
  expect_message(r, make_frame(4310, 45, nullptr, 0, 4311), 4310);
  EXPECT_EQ(kquib_sendto(ep, 45, "x", BUS_MAX_PAYLOAD + 1, 4311), BUS_ERR_LENGTH);
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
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

// A library endpoint on id whose monitor records its traffic in seen, with
// the kernel's answer to its hello taken in; NULL when it cannot be made.
kquib_endpoint *watched(uint32_t id, Seen &seen) {
  kquib_endpoint *ep = kquib_create(id);
  EXPECT_NE(ep, nullptr) << strerror(errno);
  if (ep) {
    EXPECT_EQ(kquib_set_monitor(ep, watch, &seen), BUS_OK);
    settle(ep);
  }
  return ep;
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
  EXPECT_EQ(kquib_dispatch(ep), 3) << "each message is taken in, dropped or not";
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.sender, 4312u);
  EXPECT_EQ(got.payload, "good");
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
}

// What a raw socket bound to `port` received of message msg_id, in order
// (waiting up to 2 s for the first, then taking what is there).
std::vector<std::string> payloads_of(RawPeer &p, uint32_t msg_id) {
  std::vector<std::string> out;
  Received r;
  for (int wait = 2000; p.recv(r, wait); wait = 0)
    if (r.raw.size() >= 40 && r.msg_id() == msg_id && r.verifies())
      out.emplace_back(reinterpret_cast<const char *>(r.payload()), r.payload_len());
  return out;
}

// A message whose envelope claims more bytes than it holds is rejected by
// the endpoint whatever the bytes are (never verified with bytes left over
// in the receive buffer), as is a claim beyond the buffer; each is taken
// in, and the good frame behind them reaches the handler.
TEST_F(BusLibrary, DispatchRejectsAMessageThatClaimsMoreThanItHolds) {
  kquib_endpoint *ep = kquib_create(4320);
  ASSERT_NE(ep, nullptr) << strerror(errno);
  Got got;
  Seen seen;
  ASSERT_EQ(kquib_attach(ep, 47, on_msg, &got), BUS_OK);
  settle(ep);
  RawPeer p(4321, 0);
  ASSERT_TRUE(p.ok());
  // The good frame first: its bytes stay in the receive buffer, and the
  // first lie is that frame without its last 4 bytes, claiming them. Made
  // up from what is left in the buffer it would verify.
  auto good = make_frame(4321, 47, "abcd", 4, 4320);
  ASSERT_TRUE(p.send_raw(envelope(good, 4321), 0, 4320));
  pollfd pf{kquib_fd(ep), POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  EXPECT_EQ(kquib_dispatch(ep), 1);
  EXPECT_EQ(got.calls, 1);

  ASSERT_EQ(kquib_set_monitor(ep, watch, &seen), BUS_OK);
  const std::vector<uint8_t> cut(good.begin(), good.end() - 4);
  const struct {
    const char *name;
    const std::vector<uint8_t> &frame;
    uint32_t claim;
  } lies[] = {
      {"cut short, claiming the frame's length", cut, uint32_t(good.size())},
      {"4 bytes more than it holds", good, uint32_t(good.size() + 4)},
      {"a whole frame's worth", good, BUS_MAX_FRAME},
      {"beyond the receive buffer", good, BUS_MAX_FRAME + 1},
  };
  for (const auto &l : lies)
    ASSERT_TRUE(p.send_raw(envelope(l.frame, 4321, l.claim), 0, 4320)) << l.name;
  ASSERT_TRUE(p.send_raw(envelope(make_frame(4321, 47, "next", 4, 4320), 4321), 0, 4320));
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  EXPECT_EQ(kquib_dispatch(ep), 5) << "each message is taken in, rejected or not";
  EXPECT_EQ(got.calls, 2);
  EXPECT_EQ(got.payload, "next");
  // The monitor sees the bytes that came, never more.
  ASSERT_EQ(seen.lens.size(), 5u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(seen.lens[i], uint32_t(lies[i].frame.size())) << lies[i].name;
  EXPECT_EQ(kquib_overruns(ep), 0u);
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
}

// A peer that went away without a goodbye: kquib_send finds its socket
// gone, forgets it and still reaches the peer behind it. Forgotten, not
// skipped: a socket that binds the port again later, without announcing,
// gets nothing.
TEST_F(BusLibrary, SendForgetsAPeerWhoseSocketIsGone) {
  Seen seen;
  kquib_endpoint *ep = watched(4322, seen);
  ASSERT_NE(ep, nullptr);
  RawPeer older(4323, 0);
  auto newer = std::make_unique<RawPeer>(4324, 0);
  ASSERT_TRUE(older.ok() && newer->ok());
  ASSERT_TRUE(older.announce({49}));
  ASSERT_TRUE(newer->announce({49}));
  auto announced = [&](uint32_t from) {
    for (size_t i = 0; i < seen.ids.size(); i++)
      if (seen.ids[i] == BUS_MSG_ANNOUNCE && seen.senders[i] == from) return true;
    return false;
  };
  ASSERT_TRUE(dispatch_until(ep, [&] { return announced(4323) && announced(4324); }));
  ASSERT_EQ(kquib_send(ep, 49, "both", 4), BUS_OK);
  EXPECT_EQ(payloads_of(older, 49), std::vector<std::string>{"both"});
  EXPECT_EQ(payloads_of(*newer, 49), std::vector<std::string>{"both"});

  newer->vanish();
  errno = 0;
  EXPECT_EQ(kquib_send(ep, 49, "one", 3), BUS_OK) << strerror(errno);
  EXPECT_EQ(payloads_of(older, 49), std::vector<std::string>{"one"});
  RawPeer again(4324, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(kquib_send(ep, 49, "two", 3), BUS_OK);
  EXPECT_EQ(payloads_of(older, 49), std::vector<std::string>{"two"});
  EXPECT_TRUE(payloads_of(again, 49).empty()) << "the entry of the vanished socket stayed";
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
}

// Announcements from ever new ports whose sockets then close (no goodbye
// ever comes, and user space hears of no release) fill the peer table up
// to its limit and no further: a new peer is refused while it is full, a
// known one may announce again; a send that finds the stale entries gone
// makes room, and the refused peer is taken when it announces again.
TEST_F(BusLibrary, APeerFloodFromNewPortsStaysWithinTheTablesLimit) {
  Seen seen;
  kquib_endpoint *ep = watched(4325, seen);  // the kernel is a peer too
  ASSERT_NE(ep, nullptr);
  RawPeer known(4326, 0), late(4327, 0);
  ASSERT_TRUE(known.ok() && late.ok());
  ASSERT_TRUE(known.announce({51}));
  ASSERT_TRUE(dispatch_until(ep, [&] {
    return !seen.senders.empty() && seen.senders.back() == 4326;
  }));
  auto take_all = [ep] {
    pollfd pf{kquib_fd(ep), POLLIN, 0};
    while (poll(&pf, 1, 100) > 0 && kquib_dispatch(ep) > 0) {
    }
  };
  const uint32_t flood = KQUIB_ENDPOINT_MAX_PEERS + 50;
  for (uint32_t i = 0; i < flood; i++) {
    RawPeer p(7000 + i, 0);
    ASSERT_TRUE(p.ok()) << i;
    ASSERT_TRUE(p.announce({50})) << i;
    p.vanish();
    if (i % 16 == 15) take_all();
  }
  take_all();
  EXPECT_EQ(kquib_overruns(ep), 0u) << "frames were lost: the counts below mean nothing";

  ASSERT_TRUE(late.announce({51}));       // new: refused, the table is full
  ASSERT_TRUE(known.announce({51, 52}));  // known: taken
  take_all();
  ASSERT_EQ(kquib_send(ep, 52, "k", 1), BUS_OK);
  EXPECT_EQ(payloads_of(known, 52), std::vector<std::string>{"k"});
  ASSERT_EQ(kquib_send(ep, 51, "full", 4), BUS_OK);
  EXPECT_EQ(payloads_of(known, 51), std::vector<std::string>{"full"});
  EXPECT_TRUE(payloads_of(late, 51).empty()) << "a new peer was taken into a full table";

  // A send of 50 meets only stale entries: every one is forgotten. (None
  // beyond the limit was kept: the table held the kernel, known and the
  // first ports of the flood.)
  ASSERT_EQ(kquib_send(ep, 50, "gone", 4), BUS_OK);
  ASSERT_TRUE(late.announce({51}));
  take_all();
  ASSERT_EQ(kquib_send(ep, 51, "room", 4), BUS_OK);
  EXPECT_EQ(payloads_of(known, 51), std::vector<std::string>{"room"});
  EXPECT_EQ(payloads_of(late, 51), std::vector<std::string>{"room"});
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
}

// An endpoint that is not read for a while: broadcasts beyond what its
// receive queue holds are dropped by the kernel, kquib_overruns() tells,
// kquib_dispatch() takes in what was kept and the endpoint goes on.
TEST_F(BusLibrary, AnOverflowOfTheReceiveQueueIsCounted) {
  Seen seen;
  kquib_endpoint *ep = watched(4328, seen);
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(kquib_overruns(ep), 0u);
  RawPeer p(4329, 0);
  ASSERT_TRUE(p.ok());
  // Announcements of 2048 ids, about 8 KiB each, broadcast: far more than
  // the endpoint's receive buffer holds.
  std::vector<uint32_t> ids(2048);
  for (uint32_t i = 0; i < ids.size(); i++) ids[i] = 1000 + i;
  const size_t sent = 64;
  auto flood_and_take = [&] {
    for (size_t i = 0; i < sent; i++) ASSERT_TRUE(p.announce(ids)) << i;
    seen = Seen();
    int32_t taken = 0, n;
    pollfd pf{kquib_fd(ep), POLLIN, 0};
    while (poll(&pf, 1, 200) > 0 && (n = kquib_dispatch(ep)) > 0) taken += n;
    EXPECT_GT(taken, 0);
    EXPECT_LT(size_t(taken), sent) << "nothing was dropped: the buffer is larger than thought";
    EXPECT_EQ(seen.lens.size(), size_t(taken));
  };
  flood_and_take();
  EXPECT_EQ(kquib_overruns(ep), 1u) << "one overflow, however many frames it dropped";
  // Read empty, the queue takes frames again; the next flood is the next
  // overflow.
  flood_and_take();
  EXPECT_EQ(kquib_overruns(ep), 2u);
  EXPECT_TRUE(p.goodbye());
  EXPECT_EQ(kquib_destroy(ep), BUS_OK);
}

std::vector<std::string> tool() { return {tool_path()}; }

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
