// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The kquib module's own sources over the host stand-in: loading and
// unloading, the netlink envelope, the input path, and the exports, with
// simulated user-space peers on the other end.
#include "kq_host.h"
#include "../module_cases.h"

#include <memory>
#include <string>
#include <vector>

using namespace kqhost;

namespace {

// What kernel-side test handlers saw.
struct Seen {
  uint32_t sender;
  std::vector<uint8_t> payload;
};
std::vector<Seen> g_seen;
std::vector<int32_t> g_results;

int32_t record(struct bus_endpoint *, const void *p, uint32_t len, uint32_t sender) {
  auto b = static_cast<const uint8_t *>(p);
  g_seen.push_back({sender, std::vector<uint8_t>(b, b + len)});
  return 0;
}
int32_t record2(struct bus_endpoint *, const void *, uint32_t, uint32_t) { return 0; }

// Sends from inside dispatch: to the kernel endpoint itself (refused) and
// back to the sending peer (allowed).
int32_t send_from_handler(struct bus_endpoint *, const void *, uint32_t, uint32_t sender) {
  static const char self[] = "self";
  static const char back[] = "back";
  g_results.push_back(msg_sendto(20481, self, 4, 0));
  g_results.push_back(msg_sendto(77, back, 4, sender));
  return 0;
}

class BusModule : public ModuleTest {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_results.clear();
    ModuleTest::SetUp();
  }
};

// The fixture of the scenarios shared with the guest (../module_cases.h):
// simulated peers, and a kernel handler of 40 that counts what it gets.
class StandinBus {
 public:
  StandinBus() {
    EXPECT_EQ(msg_attach_handler(40, record), 0);
    kstub_set_wall_seconds(1700000000u);
    take_log();
  }
  std::unique_ptr<Peer> peer(uint32_t port, uint32_t groups) {
    auto p = std::make_unique<Peer>(port, groups);
    return p->ok() ? std::move(p) : nullptr;
  }
  uint32_t port(int i) const { return 4240 + uint32_t(i); }
  uint32_t record_id() const { return 40; }
  kqcases::Recorded recorded() {
    kqcases::Recorded r;
    r.count = uint32_t(g_seen.size() - seen_);
    if (r.count) {
      r.sender = g_seen.back().sender;
      r.len = uint32_t(g_seen.back().payload.size());
    }
    seen_ = g_seen.size();
    return r;
  }
  void expect_delivered(const std::string &payload) {
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(std::string(g_seen.back().payload.begin(), g_seen.back().payload.end()), payload);
    EXPECT_EQ(take_log(), "");
  }
  int32_t kernel_send(uint32_t id, const std::string &text) {
    return msg_send(id, text.data(), uint32_t(text.size()));
  }
  int32_t push_log(uint32_t level, uint32_t code, const std::string &tag, const std::string &text) {
    return msg_push_log(level, tag.c_str(), code, "%s", text.c_str());
  }
  std::vector<uint32_t> ordinary_ids() const { return {40}; }
  bool collector_gets_records() const { return true; }  // a peer is root here
  void expect_record_time(uint32_t t) const { EXPECT_EQ(t, 1700000000u); }

 private:
  size_t seen_ = 0;
};

TEST(ModuleLoad, BroadcastsAnnouncementThenHelloAndGoodbyeOnUnload) {
  take_log();
  Peer all(100, 7), hello_only(101, 1u << 2), group4(102, 1u << 3);
  ASSERT_TRUE(all.ok() && hello_only.ok() && group4.ok());
  ASSERT_EQ(kstub_module_init(), 0);

  Received a, h, x;
  ASSERT_TRUE(all.recv(a, 0));
  kqcases::expect_announcement(a, {2, 1, 3});
  ASSERT_TRUE(all.recv(h, 0));
  kqcases::expect_control(h, BUS_MSG_HELLO);
  // The hello goes to netlink group 3, which bit 2 of nl_groups joins.
  ASSERT_TRUE(hello_only.recv(x, 0));
  EXPECT_EQ(x.msg_id(), BUS_MSG_HELLO);
  EXPECT_EQ(hello_only.pending(), 0u);
  EXPECT_EQ(group4.pending(), 0u);

  kstub_module_exit();
  Received g;
  ASSERT_TRUE(all.recv(g, 0));
  kqcases::expect_control(g, BUS_MSG_GOODBYE);
  EXPECT_FALSE(kstub_kernel_socket_exists());
  EXPECT_EQ(msg_get_fd(), BUS_ERR_INVALID);
  EXPECT_EQ(kstub_live_skbs(), 0);
  take_log();
}

TEST(ModuleLoad, NoListenerAtLoadIsLoggedAndIgnored) {
  take_log();
  ASSERT_EQ(kstub_module_init(), 0);
  EXPECT_EQ(take_log(), "error:sock_send_netlink return < 0 | error\n"
                        "error:sock_send_netlink return < 0 | error\n");
  EXPECT_EQ(msg_get_fd(), KQUIB_HANDLE);
  kstub_module_exit();
  take_log();
}

TEST(ModuleLoad, LoadUnloadLoadStartsCleanAndLeaksNothing) {
  int32_t live = bus_platform_live_blocks();
  Peer peer(200, 7);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kstub_module_init(), 0);
    peer.drain();
    ASSERT_EQ(msg_attach_handler(40, record), 0);
    ASSERT_EQ(peer.announce({40, 41}), 16 + 32);
    // The peer learnt in an earlier round is gone: only this round's
    // announcement is in the table, so one frame goes out.
    peer.drain();
    ASSERT_EQ(msg_send(41, "x", 1), 0);
    Received r;
    ASSERT_TRUE(peer.recv(r, 0));
    EXPECT_EQ(r.msg_id(), 41u);
    EXPECT_EQ(peer.pending(), 0u);
    kstub_module_exit();
    EXPECT_EQ(bus_platform_live_blocks(), live);
    EXPECT_EQ(kstub_live_skbs(), 0);
  }
  take_log();
}

TEST(ModuleLoad, FailsWhenTheSocketCannotBeCreated) {
  int32_t live = bus_platform_live_blocks();
  take_log();
  kstub_fail_socket_create();
  EXPECT_NE(kstub_module_init(), 0);
  EXPECT_EQ(take_log(), "netlink_kernel_create failed | error\n");
  EXPECT_EQ(msg_get_fd(), BUS_ERR_INVALID);
  EXPECT_EQ(msg_attach_handler(40, record), BUS_ERR_INVALID);
  EXPECT_EQ(msg_send(40, "x", 1), BUS_ERR_INVALID);
  EXPECT_EQ(msg_push_log(1, "t", 0, "x"), -1);
  EXPECT_EQ(msg_debug(3, "t", 0, "x"), -1);
  kstub_module_exit();
  EXPECT_EQ(bus_platform_live_blocks(), live);
}

TEST(Transport, OpenCreatesOneSocketAndCloseReleasesItOnce) {
  unsigned created = kstub_kernel_sockets_created();
  const bus_transport_ops &ops = kernel_transport_ops;
  EXPECT_EQ(ops.open(), 1);
  EXPECT_EQ(ops.open(), 1);
  EXPECT_EQ(ops.open(), 1);
  EXPECT_EQ(kstub_kernel_sockets_created(), created + 1);
  EXPECT_TRUE(kstub_kernel_socket_exists());
  for (int i = 0; i < 3; i++) ops.close(1);
  EXPECT_FALSE(kstub_kernel_socket_exists());
  bus_lock_t w = 5;
  EXPECT_EQ(ops.lock_init(&w), 0);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(ops.lock_init(nullptr), -1);
  EXPECT_EQ(ops.lock_destroy(nullptr), -1);
}

TEST(Transport, SendWrapsFramesInTheEnvelopeAndPadsWithZeros) {
  const bus_transport_ops &ops = kernel_transport_ops;
  ASSERT_EQ(ops.open(), 1);
  Peer peer(300, 0);
  struct Case { uint32_t frame_len; size_t message_len; } cases[] = {{36, 52}, {25, 44}, {24, 40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frame_len);
    std::vector<uint8_t> frame(c.frame_len, 0xAB);
    ASSERT_EQ(ops.send(1, frame.data(), c.frame_len, 300, 0, 99), 0);
    Received r;
    ASSERT_TRUE(peer.recv(r, 0));
    ASSERT_EQ(r.raw.size(), c.message_len);
    EXPECT_EQ(r.nlmsg_len(), c.frame_len);
    EXPECT_EQ(r.type(), KQUIB_NETLINK_TYPE);
    EXPECT_EQ(r.pid(), 0u);  // the own-id argument is not used
    EXPECT_EQ(std::vector<uint8_t>(r.raw.begin() + 16, r.raw.begin() + 16 + c.frame_len), frame);
    for (size_t i = 16 + c.frame_len; i < r.raw.size(); i++) EXPECT_EQ(r.raw[i], 0) << i;
  }
  ops.close(1);
}

// Every failure is logged; a unicast to a port without a socket, and one
// to a full queue, are told apart (BUS_SEND_GONE, BUS_SEND_FULL) so that
// forwarding can forget that peer, or skip it.
TEST(Transport, SendFailuresAreLoggedAndGiveMinusOne) {
  const bus_transport_ops &ops = kernel_transport_ops;
  ASSERT_EQ(ops.open(), 1);
  take_log();
  uint8_t frame[24] = {};
  Peer full(301, 0);
  kstub_peer_set_limit(full.raw(), 0);
  struct Case {
    const char *name;
    int32_t handle;
    const void *frame;
    uint32_t dst, group;
    unsigned fail_allocs;
    int32_t result;
    const char *log;
  } cases[] = {
      {"handle 0", 0, frame, 301, 0, 0, -1, "network_send():invalid parameter | error\n"},
      {"handle 2", 2, frame, 301, 0, 0, -1, "network_send():invalid parameter | error\n"},
      {"no frame", 1, nullptr, 301, 0, 0, -1, "network_send():invalid parameter | error\n"},
      {"no buffer", 1, frame, 301, 0, 1, -1, "nlmsg_new() failed | error\n"},
      {"no socket at the port", 1, frame, 999, 0, 0, BUS_SEND_GONE,
       "error:sock_send_netlink return < 0 | error\n"},
      {"full queue", 1, frame, 301, 0, 0, BUS_SEND_FULL, "error:sock_send_netlink return < 0 | error\n"},
      {"no listener in the group", 1, frame, 0, 4, 0, -1, "error:sock_send_netlink return < 0 | error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kstub_fail_skb_alloc(c.fail_allocs);
    EXPECT_EQ(ops.send(c.handle, c.frame, 24, c.dst, c.group, 0), c.result);
    EXPECT_EQ(take_log(), c.log);
  }
  kstub_fail_skb_alloc(0);
  ops.close(1);
  EXPECT_EQ(kstub_live_skbs(), 0);
}

// The scenarios shared with the guest, over the stand-in.
class BusScenario : public BusModule,
                    public ::testing::WithParamInterface<kqcases::Scenario<StandinBus>> {};

TEST_P(BusScenario, Runs) {
  StandinBus bus;
  GetParam().run(bus);
}

INSTANTIATE_TEST_SUITE_P(StandIn, BusScenario, ::testing::ValuesIn(kqcases::scenarios<StandinBus>()),
                         kqcases::scenario_name<StandinBus>);

// Peers 100 and 200 announce 40; 200 closes without a goodbye. The netlink
// core reports the release, and the module forgets 200 as its goodbye
// would before the next send: 100 receives this message and every later
// one, nothing is tried at 200, and 200's other ids (34 here) are gone
// with it.
TEST_F(BusModule, APeerThatClosesWithoutGoodbyeIsForgottenAndTheOthersStillReceive) {
  Peer p100(100, 7), collector(BUS_LOG_ENDPOINT, 0);
  auto p200 = std::make_unique<Peer>(200, 7);
  ASSERT_GT(collector.announce({41}), 0);  // the collector is known, with other ids
  ASSERT_GT(p100.announce({40}), 0);
  ASSERT_GT(p200->announce({40, 34}), 0);
  p100.drain();
  ASSERT_EQ(msg_push_log(3, "t", 0, "while 200 is there"), 0);
  EXPECT_EQ(collector.pending(), 1u);
  collector.drain();
  p200.reset();
  take_log();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(msg_send(40, "hi", 2), 0);
    Received r;
    ASSERT_TRUE(p100.recv(r, 0));
    EXPECT_EQ(r.msg_id(), 40u);
    EXPECT_EQ(r.dst(), 100u);
    EXPECT_EQ(p100.pending(), 0u);
  }
  EXPECT_EQ(take_log(), "") << "no send went to 200";
  ASSERT_EQ(msg_push_log(3, "t", 0, "after"), 0);
  EXPECT_EQ(collector.pending(), 0u) << "nobody has announced 34 any more";
  // A new socket on the same port starts from its own announcement.
  Peer again(200, 7);
  ASSERT_GT(again.announce({40}), 0);
  p100.drain();
  again.drain();
  ASSERT_EQ(msg_send(40, "x", 1), 0);
  EXPECT_EQ(p100.pending(), 1u);
  EXPECT_EQ(again.pending(), 1u);
}

// A release that the module has not heard of yet (the netlink core reports
// it after the port is free): the forward finds no socket at 200, forgets
// it and goes on; the report that comes later changes nothing.
TEST_F(BusModule, AReleaseNotYetReportedIsCaughtByTheForward) {
  Peer p100(100, 7);
  auto p200 = std::make_unique<Peer>(200, 7);
  ASSERT_GT(p100.announce({40}), 0);
  ASSERT_GT(p200->announce({40}), 0);
  p100.drain();
  p200->close_quietly();
  take_log();
  ASSERT_EQ(msg_send(40, "hi", 2), 0);
  EXPECT_EQ(p100.pending(), 1u);
  EXPECT_EQ(take_log(), "error:sock_send_netlink return < 0 | error\n");
  kstub_release_notify(200, KQUIB_NETLINK_PROTO, false);
  ASSERT_EQ(msg_send(40, "hi", 2), 0);
  EXPECT_EQ(p100.pending(), 2u);
  EXPECT_EQ(take_log(), "") << "200 was forgotten by the first forward";
}

// Only the release of a socket of this protocol in the initial namespace
// is the release of a peer: others with the same port change nothing.
TEST_F(BusModule, ReleasesOfOtherSocketsAreIgnored) {
  Peer p200(200, 7);
  ASSERT_GT(p200.announce({40}), 0);
  p200.drain();
  kstub_release_notify(200, 16, false);
  kstub_release_notify(200, KQUIB_NETLINK_PROTO, true);
  kstub_release_notify(0, KQUIB_NETLINK_PROTO, false);
  ASSERT_EQ(msg_send(40, "x", 1), 0);
  EXPECT_EQ(p200.pending(), 1u);
}

// The peer table holds KQUIB_MAX_PEERS peers. A new peer beyond that is
// refused (logged once while the table stays full); known peers may still
// announce; a goodbye or a closed socket makes room again.
TEST_F(BusModule, ThePeerTableIsBounded) {
  take_log();
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < KQUIB_MAX_PEERS; i++) {
    peers.push_back(std::make_unique<Peer>(10000 + i, 0));
    ASSERT_GT(peers.back()->announce({40}), 0);
  }
  EXPECT_EQ(take_log(), "");
  auto reached = [](Peer &p) {
    bool got = p.pending() > 0;
    p.drain();
    return got;
  };
  Peer late(20000, 0), later(20001, 0);
  ASSERT_GT(late.announce({40}), 0);
  EXPECT_EQ(take_log(), "peer table full: announcement refused | error\n");
  ASSERT_GT(later.announce({40}), 0);
  EXPECT_EQ(take_log(), "") << "logged once while the table stays full";
  ASSERT_GT(peers[7]->announce({41}), 0);
  ASSERT_EQ(msg_send(40, "x", 1), 0);
  for (uint32_t i = 0; i < KQUIB_MAX_PEERS; i++) EXPECT_EQ(reached(*peers[i]), i != 7) << i;
  EXPECT_FALSE(reached(late));
  EXPECT_FALSE(reached(later));
  ASSERT_EQ(msg_send(41, "x", 1), 0);
  EXPECT_TRUE(reached(*peers[7]));

  // Room again, once by a goodbye and once by a closed socket.
  ASSERT_GT(peers[0]->goodbye(), 0);
  ASSERT_GT(late.announce({40}), 0);
  peers[1].reset();
  ASSERT_GT(later.announce({40}), 0);
  EXPECT_EQ(take_log(), "");
  ASSERT_EQ(msg_send(40, "y", 1), 0);
  EXPECT_TRUE(reached(late));
  EXPECT_TRUE(reached(later));
  // Full again: the next refusal is logged again, once the interval of
  // the last line has passed.
  Peer last(20002, 0);
  kstub_advance_jiffies(KQUIB_LOG_SECONDS * KSTUB_HZ + 1);
  ASSERT_GT(last.announce({40}), 0);
  EXPECT_EQ(take_log(), "peer table full: announcement refused | error\n");
}

// A peer that makes room with its own goodbye and fills it again at once
// re-arms the line every time; it is still logged at most once per
// interval, and the documented text stays.
TEST_F(BusModule, PeerTableFullIsLoggedAtMostOncePerInterval) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < KQUIB_MAX_PEERS; i++) {
    peers.push_back(std::make_unique<Peer>(10000 + i, 0));
    ASSERT_GT(peers.back()->announce({40}), 0);
  }
  take_log();
  Peer late(20000, 0);
  for (int round = 0; round < 200; round++) {
    ASSERT_GT(late.announce({40}), 0);     // refused: the table is full
    ASSERT_GT(peers[0]->goodbye(), 0);     // room
    ASSERT_GT(peers[0]->announce({40}), 0);  // taken again
  }
  EXPECT_EQ(take_log(), "peer table full: announcement refused | error\n");
  EXPECT_EQ(*kstub_param("peers_refused"), 200u);
  kstub_advance_jiffies(KQUIB_LOG_SECONDS * KSTUB_HZ + 1);
  ASSERT_GT(late.announce({40}), 0);
  EXPECT_EQ(take_log(), "kq_note_refusals: 199 callbacks suppressed\n"
                        "peer table full: announcement refused | error\n");
}

// Room that no receive sees: an entry goes on another path (the release
// of a socket, taken when the next message comes in; a forward that finds
// the socket gone), and the next new peer fills the table again at once.
// The table has had room, so the refusal after that is logged again.
TEST_F(BusModule, ARefusalAfterRoomMadeAndTakenUnseenIsLoggedAgain) {
  const std::string full = "peer table full: announcement refused | error\n";
  const struct {
    const char *name;
    bool missed_release;  // its release is not reported yet
  } cases[] = {
      {"released socket, forgotten when the next announcement comes in", false},
      {"released socket not reported yet, forgotten by a forward", true},
  };
  uint32_t port = 10000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kstub_advance_jiffies(KQUIB_LOG_SECONDS * KSTUB_HZ + 1);  // past the last line
    take_log();
    std::vector<std::unique_ptr<Peer>> peers;
    for (uint32_t i = 0; i < KQUIB_MAX_PEERS; i++) {
      peers.push_back(std::make_unique<Peer>(port++, 0));
      ASSERT_GT(peers.back()->announce({40}), 0);
    }
    Peer late(port++, 0), later(port++, 0), last(port++, 0);
    ASSERT_GT(late.announce({40}), 0);
    EXPECT_EQ(take_log(), full);
    if (c.missed_release) {
      peers[3]->close_quietly();
      ASSERT_EQ(msg_send(40, "x", 1), 0);  // forgets the table's peer at its send
    } else {
      peers[3].reset();
    }
    take_log();
    ASSERT_GT(later.announce({40}), 0);  // taken: the table is full again
    EXPECT_EQ(take_log(), "");
    // At most one line per interval, however the room came about.
    ASSERT_GT(last.announce({40}), 0);
    EXPECT_EQ(take_log(), "");
    kstub_advance_jiffies(KQUIB_LOG_SECONDS * KSTUB_HZ + 1);
    ASSERT_GT(last.announce({40}), 0);
    EXPECT_EQ(take_log(), std::string("kq_note_refusals: 1 callbacks suppressed\n") + full)
        << "a new run of refusals";
    for (auto &p : peers)
      if (p) p->goodbye();
    later.goodbye();
    take_log();
  }
}

// A peer whose receive queue is full is skipped: the peers after it still
// get their frames, the send reports the failure, and the skip is counted
// where a user reads it. Any other failure still stops the forward.
TEST_F(BusModule, APeerWithAFullQueueIsSkippedAndTheOthersStillReceive) {
  Peer p100(100, 7), p200(200, 7), p300(300, 7);
  ASSERT_GT(p100.announce({40}), 0);
  ASSERT_GT(p200.announce({40}), 0);
  ASSERT_GT(p300.announce({40}), 0);
  p100.drain();
  p200.drain();
  p300.drain();
  kstub_peer_set_limit(p200.raw(), 0);
  const unsigned skips = *kstub_param("forward_skips");
  take_log();
  EXPECT_EQ(msg_send(40, "x", 1), -1);
  EXPECT_EQ(p300.pending(), 1u) << "300 is newer, so it came first";
  EXPECT_EQ(p100.pending(), 1u) << "100 came after the full queue of 200";
  EXPECT_EQ(*kstub_param("forward_skips"), skips + 1);
  EXPECT_EQ(take_log(), "error:sock_send_netlink return < 0 | error\n");
  kstub_peer_set_limit(p200.raw(), 256);
  EXPECT_EQ(msg_send(40, "x", 1), 0) << "200 was kept";
  EXPECT_EQ(p100.pending(), 2u);
  EXPECT_EQ(p200.pending(), 1u);
  EXPECT_EQ(*kstub_param("forward_skips"), skips + 1);

  // Out of message buffers is no full queue: the walk stops there.
  p100.drain();
  p200.drain();
  p300.drain();
  kstub_fail_skb_alloc_after(1, 1);
  EXPECT_EQ(msg_send(40, "x", 1), -1);
  EXPECT_EQ(p300.pending(), 1u);
  EXPECT_EQ(p200.pending(), 0u);
  EXPECT_EQ(p100.pending(), 0u);
  EXPECT_EQ(take_log(), "nlmsg_new() failed | error\n");
}

// Whether a peer got a message of msg_id since it was last drained.
bool got_id(Peer &p, uint32_t msg_id) {
  bool got = false;
  Received r;
  while (p.recv(r, 0))
    if (r.raw.size() >= 40 && r.msg_id() == msg_id) got = true;
  return got;
}

// The peers of one unprivileged user hold at most KQUIB_USER_PEERS entries
// and KQUIB_USER_IDS ids of the kernel's table, however many ports they
// announce from; another user, root, and a process with CAP_NET_ADMIN are
// not held to that share, and a daemon started after the user filled its
// share gets its entry and its messages.
TEST_F(BusModule, OneUserHoldsOnlyItsShareOfThePeerTable) {
  constexpr uint64_t net_admin = uint64_t(1) << KSTUB_CAP_NET_ADMIN;
  std::vector<std::unique_ptr<Peer>> mine;
  for (uint32_t i = 0; i <= KQUIB_USER_PEERS; i++) {
    mine.push_back(std::make_unique<Peer>(10000 + i, 0));
    mine.back()->set_cred(1000);
    ASSERT_GT(mine.back()->announce({40}), 0);
  }
  EXPECT_EQ(*kstub_param("peers_refused"), 1u);
  Peer other(20000, 0), admin(20001, 0), daemon(20002, 0);
  other.set_cred(1001);
  admin.set_cred(1000, net_admin);
  ASSERT_GT(other.announce({40}), 0);
  ASSERT_GT(admin.announce({40}), 0);
  ASSERT_GT(daemon.announce({40}), 0);
  EXPECT_EQ(*kstub_param("peers_refused"), 1u);
  take_log();
  ASSERT_EQ(msg_send(40, "x", 1), 0);
  for (uint32_t i = 0; i <= KQUIB_USER_PEERS; i++)
    EXPECT_EQ(got_id(*mine[i], 40), i < KQUIB_USER_PEERS) << i;
  EXPECT_TRUE(got_id(other, 40));
  EXPECT_TRUE(got_id(admin, 40));
  EXPECT_TRUE(got_id(daemon, 40));

  // Ids: two full announcements of 2048 ids each are the share of uid
  // 2000; one more id is not, and a refused announcement keeps the list.
  std::vector<uint32_t> many;
  for (uint32_t id = 1000; id < 1000 + 2048; id++) many.push_back(id);
  Peer big1(21000, 0), big2(21001, 0), big3(21002, 0);
  for (Peer *p : {&big1, &big2, &big3}) p->set_cred(2000);
  ASSERT_GT(big1.announce(many), 0);
  ASSERT_GT(big2.announce(many), 0);
  ASSERT_GT(big3.announce({40}), 0);
  EXPECT_EQ(*kstub_param("peers_refused"), 2u);
  ASSERT_GT(big1.announce(std::vector<uint32_t>(many.begin(), many.begin() + 2047)), 0);
  ASSERT_GT(big3.announce({40}), 0);
  EXPECT_EQ(*kstub_param("peers_refused"), 2u) << "one id of room";
  ASSERT_GT(big3.announce({40, 41}), 0);
  EXPECT_EQ(*kstub_param("peers_refused"), 3u);
  ASSERT_EQ(msg_send(40, "x", 1), 0);
  EXPECT_TRUE(got_id(big3, 40)) << "the refused announcement left the list as it was";
  take_log();
}

// The restart of a daemon: its old socket on port 200 is closed, a new one
// binds 200 and announces before the netlink core reports the old one's
// release. The report then takes nothing from the new socket's entry.
TEST_F(BusModule, ARestartThatAnnouncesBeforeTheOldReleaseIsReportedKeepsItsEntry) {
  Peer witness(100, 0);
  ASSERT_GT(witness.announce({41}), 0);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto old = std::make_unique<Peer>(200, 0);
    ASSERT_GT(old->announce({40}), 0);
    old->close_quietly();
    Peer fresh(200, 0);
    ASSERT_TRUE(fresh.ok());
    ASSERT_GT(fresh.announce({40}), 0);
    kstub_release_notify(200, KQUIB_NETLINK_PROTO, false);
    ASSERT_EQ(msg_send(40, "x", 1), 0);
    EXPECT_TRUE(got_id(fresh, 40));
    ASSERT_GT(fresh.goodbye(), 0);
  }
}

// However many sockets are released before the module next looks (far
// more than it could ever record one by one), every released peer's entry
// goes: the table has room for as many new peers again, without a forward
// of any of the old ones' ids, and with no memory taken for the releases.
TEST_F(BusModule, EveryReleaseIsSeenHoweverManyComeAtOnce) {
  std::vector<std::unique_ptr<Peer>> quiet, held;
  for (uint32_t i = 0; i < 600; i++) quiet.push_back(std::make_unique<Peer>(30000 + i, 0));
  for (uint32_t i = 0; i < KQUIB_MAX_PEERS; i++) {
    held.push_back(std::make_unique<Peer>(40000 + i, 0));
    ASSERT_GT(held.back()->announce({53}), 0);  // an id the kernel never sends
  }
  const int32_t live = bus_platform_live_blocks();
  quiet.clear();  // the silent sockets go first
  held.clear();
  EXPECT_EQ(bus_platform_live_blocks(), live) << "the releases took memory";
  const unsigned refused = *kstub_param("peers_refused");
  std::vector<std::unique_ptr<Peer>> later;
  for (uint32_t i = 0; i < KQUIB_MAX_PEERS; i++) {
    later.push_back(std::make_unique<Peer>(50000 + i, 0));
    ASSERT_GT(later.back()->announce({54}), 0);
  }
  EXPECT_EQ(*kstub_param("peers_refused"), refused);
  ASSERT_EQ(msg_send(54, "x", 1), 0);
  for (auto &p : later) EXPECT_TRUE(got_id(*p, 54));
}

// Log records go to endpoint 5000 only while the process there may read
// the kernel log, whoever bound the port first; root may, and so may a
// process with CAP_SYSLOG.
TEST_F(BusModule, LogRecordsGoOnlyToACollectorThatMayReadTheKernelLog) {
  constexpr uint64_t syslog_cap = uint64_t(1) << KSTUB_CAP_SYSLOG;
  const struct {
    const char *name;
    uint32_t uid;
    uint64_t caps;
    bool gets;
  } cases[] = {
      {"a squatter without capabilities", 1000, 0, false},
      {"a squatter with CAP_NET_ADMIN only", 1000, uint64_t(1) << KSTUB_CAP_NET_ADMIN, false},
      {"a collector with CAP_SYSLOG", 1000, syslog_cap, true},
      {"root", 0, ~uint64_t(0), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer collector(BUS_LOG_ENDPOINT, 0);
    collector.set_cred(c.uid, c.caps);
    ASSERT_GT(collector.announce({34}), 0);
    ASSERT_EQ(msg_push_log(3, "t", 0, "secret %d", 1), 0);
    EXPECT_EQ(collector.pending(), c.gets ? 1u : 0u);
    ASSERT_GT(collector.goodbye(), 0);
  }
}

// With a reserved range, the kernel endpoint takes no message from an
// unprivileged process on an id of it: no announcement, no dispatch, no
// answer; a privileged process uses the id as any other.
TEST_F(BusModule, ReservedIdsAreForPrivilegedProcessesOnly) {
  struct Reserve {
    Reserve() { *kstub_param("reserved_first") = 5000; *kstub_param("reserved_last") = 5099; }
    ~Reserve() { *kstub_param("reserved_first") = 0; *kstub_param("reserved_last") = 0; }
  } reserve;
  ASSERT_EQ(msg_attach_handler(60, record), 0);
  Peer squatter(5000, 0), daemon(5099, 0), outside(5100, 0);
  squatter.set_cred(1000, uint64_t(1) << KSTUB_CAP_SYSLOG);
  outside.set_cred(1000);
  for (Peer *p : {&squatter, &daemon, &outside}) {
    ASSERT_GT(p->announce({40}), 0);
    ASSERT_GT(p->send(60, "hi", 2), 0);
    ASSERT_GT(p->hello(), 0);
  }
  ASSERT_EQ(g_seen.size(), 2u) << "the squatter's frame was not dispatched";
  EXPECT_EQ(g_seen[0].sender, 5099u);
  EXPECT_EQ(g_seen[1].sender, 5100u);
  EXPECT_EQ(squatter.pending(), 0u) << "no answer to its hello";
  ASSERT_EQ(msg_send(40, "x", 1), 0);
  ASSERT_EQ(msg_push_log(3, "t", 0, "x"), 0);
  EXPECT_FALSE(got_id(squatter, 40));
  EXPECT_TRUE(got_id(daemon, 40));
  EXPECT_TRUE(got_id(outside, 40));
}

// A process that makes the kernel's sends fail on purpose (hellos from a
// socket that never reads) gets at most KQUIB_LOG_BURST lines into the
// kernel log per interval; the texts are the documented ones.
TEST_F(BusModule, FailedSendsAreLoggedWithinTheRateLimit) {
  ASSERT_EQ(msg_attach_handler(40, record), 0);
  Peer deaf(700, 0);
  kstub_peer_set_limit(deaf.raw(), 0);
  kstub_advance_jiffies(KQUIB_LOG_SECONDS * KSTUB_HZ + 1);
  take_log();
  for (int i = 0; i < 2000; i++) ASSERT_GT(deaf.hello(), 0);
  std::string line = "error:sock_send_netlink return < 0 | error\n", expect;
  for (int i = 0; i < KQUIB_LOG_BURST; i++) expect += line;
  EXPECT_EQ(take_log(), expect);
  kstub_advance_jiffies(KQUIB_LOG_SECONDS * KSTUB_HZ + 1);
  ASSERT_GT(deaf.hello(), 0);
  EXPECT_EQ(take_log(), "kq_log: " + std::to_string(2000 - KQUIB_LOG_BURST) +
                            " callbacks suppressed\n" + line);
}

// Each attach broadcasts the endpoint's whole list, control ids included.
TEST_F(BusModule, EachAttachAnnouncesTheWholeList) {
  Peer peer(600, 7);
  ASSERT_EQ(msg_attach_handler(40, record), 0);
  ASSERT_EQ(msg_attach_handler(20481, record), 0);
  Received r;
  ASSERT_TRUE(peer.recv(r, 0));
  EXPECT_EQ(r.ids(), (std::vector<uint32_t>{40, 2, 1, 3}));
  ASSERT_TRUE(peer.recv(r, 0));
  EXPECT_EQ(r.ids(), (std::vector<uint32_t>{20481, 40, 2, 1, 3}));
  EXPECT_EQ(peer.pending(), 0u);
}

TEST_F(BusModule, ExportsRefuseReservedIds) {
  struct Case { uint32_t id; int32_t result; } cases[] = {
      {0, -1}, {1, -1}, {32, -1}, {33, 0}, {12288, 0}, {12289, -1}, {20480, -1}, {20481, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(msg_attach_handler(c.id, record), c.result);
    EXPECT_EQ(msg_detach_handler(c.id, record), c.result);
    if (c.result != 0) {
      EXPECT_EQ(msg_send(c.id, "x", 1), -1);
      EXPECT_EQ(msg_sendto(c.id, "x", 1, 0), -1);
    }
  }
  EXPECT_EQ(msg_attach_handler(40, nullptr), BUS_ERR_INVALID);
  EXPECT_EQ(msg_attach_handler(40, record), 0);
  EXPECT_EQ(msg_attach_handler(40, record), BUS_ERR_EXISTS);
  EXPECT_EQ(msg_attach_handler(40, record2), 0);
  EXPECT_EQ(msg_detach_handler(40, record2), 0);
  EXPECT_EQ(msg_detach_handler(40, record2), 0);
}

TEST_F(BusModule, LocalDeliveryRunsKernelHandlersBeforeTheSendReturns) {
  Peer peer(700, 7);
  ASSERT_EQ(msg_attach_handler(20481, record), 0);
  ASSERT_EQ(msg_attach_handler(20481, record2), 0);
  ASSERT_EQ(msg_attach_handler(40, record), 0);
  ASSERT_EQ(peer.announce({20481, 40}), 16 + 32);
  peer.drain();

  ASSERT_EQ(msg_sendto(20481, "loc", 3, 0), 0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].sender, 0u);
  EXPECT_EQ(msg_sendto(20481, "loc", 3, 7), -1);
  // A local-only id never leaves, even though the peer announced it.
  ASSERT_EQ(msg_send(20481, "loc", 3), 0);
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(peer.pending(), 0u);
  // An ordinary id: once to the kernel's own handler, once to the peer.
  ASSERT_EQ(msg_send(40, "o", 1), 0);
  EXPECT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(peer.pending(), 1u);
  // Nobody handles 41: nothing happens.
  ASSERT_EQ(msg_send(41, "o", 1), 0);
  EXPECT_EQ(peer.pending(), 1u);
  EXPECT_EQ(msg_send(40, "o", 8193), BUS_ERR_LENGTH);
  EXPECT_EQ(msg_sendto(40, "o", 8193, 700), BUS_ERR_LENGTH);
  std::vector<uint8_t> max(8192, 7);
  ASSERT_EQ(msg_sendto(40, max.data(), 8192, 700), 0);
  peer.drain();
  // A send to a peer that is gone fails.
  EXPECT_EQ(msg_sendto(40, "o", 1, 12345), -1);
  take_log();
}

TEST_F(BusModule, AHandlerCannotSendToTheKernelItselfButCanAnswerPeers) {
  Peer peer(800, 0);
  ASSERT_EQ(msg_attach_handler(20481, record), 0);
  ASSERT_EQ(msg_attach_handler(50, send_from_handler), 0);
  take_log();
  ASSERT_GT(peer.send(50, "go", 2), 0);
  EXPECT_EQ(g_results, (std::vector<int32_t>{-1, 0}));
  EXPECT_TRUE(g_seen.empty());
  Received r;
  ASSERT_TRUE(peer.recv(r, 0));
  EXPECT_EQ(r.msg_id(), 77u);
  EXPECT_EQ(take_log(), "error:sock_send_netlink return < 0 | error\n");
  // Outside dispatch the same send works.
  EXPECT_EQ(msg_sendto(20481, "x", 1, 0), 0);
  EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(BusModule, ReceiveHandlerChecksItsHandle) {
  EXPECT_EQ(msg_get_fd(), KQUIB_HANDLE);
  EXPECT_EQ(msg_recv_handler(5), -1);
  EXPECT_EQ(msg_recv_handler(KQUIB_HANDLE), BUS_ERR_NOTHING);
}

TEST_F(BusModule, PushLogChecksItsArguments) {
  EXPECT_EQ(msg_push_log(3, nullptr, 9, "x"), -1);
  EXPECT_EQ(msg_push_log(3, "t", 9, nullptr), -1);
}

TEST_F(BusModule, DebugChecksItsArgumentsAndPrintsNothing) {
  take_log();
  EXPECT_EQ(msg_debug(3, "tag", 0, nullptr), -1);
  EXPECT_EQ(msg_debug(3, nullptr, 0, "x"), -1);
  EXPECT_EQ(msg_debug(3, "tag", 0, "value %d", 5), 0);
  EXPECT_EQ(msg_debug(0, "tag", 0, "value %d", 5), 0);
  EXPECT_EQ(take_log(), "");
}

TEST(TimeExports, WallClockAndFixedEightHourLocalTime) {
  EXPECT_EQ(k_time(nullptr), 0u);
  kstub_set_wall_seconds(1234567890u);
  uint32_t t = 0;
  EXPECT_EQ(k_time(&t), 1234567890u);
  EXPECT_EQ(t, 1234567890u);
  kstub_set_wall_seconds(0);

  struct Case { uint32_t secs; bus_local_tm want; } cases[] = {
      {0, {0, 0, 8, 1, 0, 70}},
      {57599, {59, 59, 23, 1, 0, 70}},
      {57600, {0, 0, 0, 2, 0, 70}},
      {951825600u, {0, 0, 20, 29, 1, 100}},  // 2000-02-29 12:00 UTC
      // Past a signed 32-bit time_t (the device's, which ends there).
      {2147483647u, {7, 14, 11, 19, 0, 138}},  // 2038-01-19 03:14:07 UTC
      {2147483648u, {8, 14, 11, 19, 0, 138}},
      // The local time of the end of the unsigned range lies past 2^32
      // seconds, which a 32-bit conversion would wrap back to 1970.
      {4294938495u, {15, 28, 6, 7, 1, 206}},  // local 2^32 - 1: 2106-02-07 06:28:15
      {4294938496u, {16, 28, 6, 7, 1, 206}},  // local 2^32
      {4294967295u, {15, 28, 14, 7, 1, 206}},  // 2106-02-07 06:28:15 UTC
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.secs);
    bus_local_tm tm;
    std::memset(&tm, 0xEE, sizeof(tm));
    ASSERT_EQ(k_localtime(&c.secs, &tm), &tm);
    EXPECT_EQ(std::memcmp(&tm, &c.want, sizeof(tm)), 0)
        << tm.year << "-" << tm.mon << "-" << tm.mday << " " << tm.hour << ":" << tm.min << ":" << tm.sec;
  }
  bus_local_tm tm;
  uint32_t zero = 0;
  EXPECT_EQ(k_localtime(nullptr, &tm), nullptr);
  EXPECT_EQ(k_localtime(&zero, nullptr), nullptr);
}

}  // namespace
