// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The kquib module in a real kernel: run inside the qemu guest, as root
// and again as an unprivileged user, against kquib.ko and the test module
// kquib_test.ko. The Load suite loads and unloads kquib.ko itself (root,
// module not loaded yet); the Bus suite needs both modules loaded.
#include "guest_util.h"
#include "../module_cases.h"

#include <grp.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <cstdio>

#include "kquib/support/user_poll.h"
#include "user/kquib_user.h"

using namespace kqguest;

namespace {

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading modules needs root";
    if (module_loaded("kquib")) GTEST_SKIP() << "kquib is loaded already";
  }
};

// User sockets of protocol 30 can only be opened while a kernel socket of
// that protocol exists, and each pins the module that owns it. To watch
// kquib load from the start, the echo module holds protocol 30 while the
// peers open (they pin the echo module) and then gives it up; the peers
// stay bound, kquib loads and unloads freely, and they hear everything.
bool release_echo_protocol() {
  FILE *f = std::fopen("/sys/module/kquib_echo/parameters/release", "w");
  if (!f) return false;
  bool ok = std::fputs("1", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

TEST_F(Load, LoadAnnouncesThenHellosAndUnloadSaysGoodbyeRepeatedly) {
  std::string ko = module_dir() + "/kquib.ko";
  ASSERT_EQ(load_module(module_dir() + "/kquib_echo.ko", "proto=30"), 0);
  struct Cleanup {
    std::unique_ptr<RawPeer> all, hello_only;
    ~Cleanup() {
      if (module_loaded("kquib")) unload_module("kquib");
      all.reset();
      hello_only.reset();
      unload_module("kquib_echo");
    }
  } c;
  c.all = std::make_unique<RawPeer>(4000, 7);
  c.hello_only = std::make_unique<RawPeer>(4001, 1u << (BUS_MSG_HELLO - 1));
  ASSERT_TRUE(c.all->ok() && c.hello_only->ok());
  ASSERT_TRUE(release_echo_protocol());
  RawPeer &all = *c.all, &hello_only = *c.hello_only;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(load_module(ko), 0);
    EXPECT_TRUE(module_loaded("kquib"));
    Received a, h, h2, g, extra;
    ASSERT_TRUE(all.recv(a));
    kqcases::expect_announcement(a, {2, 1, 3});
    ASSERT_TRUE(all.recv(h));
    kqcases::expect_control(h, BUS_MSG_HELLO);
    // The hello travels on group 3 alone: a socket that joined only that
    // group hears it and nothing else.
    ASSERT_TRUE(hello_only.recv(h2));
    EXPECT_EQ(h2.msg_id(), BUS_MSG_HELLO);
    EXPECT_FALSE(all.recv(extra, 0));
    EXPECT_FALSE(hello_only.recv(extra, 0));

    // Nothing pins kquib: unloading works with the peers still open.
    ASSERT_EQ(unload_module("kquib"), 0);
    EXPECT_FALSE(module_loaded("kquib"));
    ASSERT_TRUE(all.recv(g));
    kqcases::expect_control(g, BUS_MSG_GOODBYE);
    EXPECT_FALSE(hello_only.recv(extra, 0));
  }
}

TEST_F(Load, WithoutTheModuleNobodyServesProtocolThirty) {
  EXPECT_LT(socket(AF_NETLINK, SOCK_RAW, KQUIB_NETLINK_PROTO), 0);
}

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!module_loaded("kquib") || !module_loaded("kquib_test"))
      GTEST_SKIP() << "kquib.ko and kquib_test.ko must be loaded";
  }
  static std::string tool() { return tool_path(); }
};

// Whether this process may read the kernel log, and so have the kernel's
// log records as endpoint 5000 (root here; the uid 1000 run may not).
bool may_read_kernel_log() { return geteuid() == 0; }

// The fixture of the scenarios shared with the host tests
// (../module_cases.h): raw sockets of this process, and the test module
// driven by commands from a socket of its own on port base, the
// scenario's peers on base + 1 and on. The module's counting handler is
// its handler of KQT_ID_RECORD. Every command is answered after its work
// is done, so what it sent is waiting when the answer is in.
class KernelBus {
 public:
  explicit KernelBus(uint32_t base) : base_(base), ctl_(base, 0) { EXPECT_TRUE(ctl_.ok()); }
  std::unique_ptr<RawPeer> peer(uint32_t port, uint32_t groups) {
    auto p = std::make_unique<RawPeer>(port, groups);
    return p->ok() ? std::move(p) : nullptr;
  }
  uint32_t port(int i) const { return base_ + 1 + uint32_t(i); }
  uint32_t record_id() const { return KQT_ID_RECORD; }
  kqcases::Recorded recorded() {
    kqt_reply rep{};
    EXPECT_TRUE(ctl_.command(make_cmd(KQT_OP_STATS), rep));
    kqcases::Recorded r;
    r.count = rep.v1;
    r.sender = rep.v2;
    r.len = rep.v3;
    return r;
  }
  // The test module counts lengths only.
  void expect_delivered(const std::string &) const {}
  int32_t kernel_send(uint32_t id, const std::string &text) {
    return command(make_cmd(KQT_OP_SEND, id, uint32_t(text.size()), 0, "", text));
  }
  int32_t push_log(uint32_t level, uint32_t code, const std::string &tag, const std::string &text) {
    return command(make_cmd(KQT_OP_PUSH_LOG, level, code, 0, tag, text));
  }
  // The test module handles 100, 102, 200 and the local-only 20481, newest
  // first; the built-in 1, 2, 3 and 20481 are left out.
  std::vector<uint32_t> ordinary_ids() const { return {KQT_ID_BENCH, KQT_ID_RECORD, KQT_ID_CMD}; }
  bool collector_gets_records() const { return may_read_kernel_log(); }
  void expect_record_time(uint32_t t) const { EXPECT_GT(t, 1000000000u); }
  RawPeer &ctl() { return ctl_; }

 private:
  int32_t command(const kqt_cmd &cmd) {
    kqt_reply rep{};
    if (!ctl_.command(cmd, rep)) {
      ADD_FAILURE() << "no answer to command " << cmd.op;
      return -1000;
    }
    return rep.result;
  }
  uint32_t base_;
  RawPeer ctl_;
};

// The test module's own checks in the kernel passed, and its handlers see
// who sent them a command.
TEST_F(Bus, KernelSelfChecksPassed) {
  RawPeer p(4100, 0);
  ASSERT_TRUE(p.ok());
  kqt_reply rep{};
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_SELFTEST), rep));
  EXPECT_GT(rep.v1, 30u);
  EXPECT_EQ(rep.v2, 0u) << "failed: " << rep.text;
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_SENDER), rep));
  EXPECT_EQ(rep.v1, 4100u);
}

// The scenarios shared with the host tests, in the real kernel (run with
// the Bus suite: run-guest.sh picks them as Kernel/*).
class BusScenario : public Bus, public ::testing::WithParamInterface<kqcases::Scenario<KernelBus>> {};

TEST_P(BusScenario, Runs) {
  KernelBus bus(4150);
  GetParam().run(bus);
}

INSTANTIATE_TEST_SUITE_P(Kernel, BusScenario, ::testing::ValuesIn(kqcases::scenarios<KernelBus>()),
                         kqcases::scenario_name<KernelBus>);

TEST_F(Bus, AUserAnnouncementReachesTheOtherUserPeers) {
  RawPeer p(4102, 0), watcher(4103, 1);
  ASSERT_TRUE(p.ok() && watcher.ok());
  ASSERT_TRUE(p.announce({40, 41}));
  Received seen;
  ASSERT_TRUE(watcher.recv_id(BUS_MSG_ANNOUNCE, seen));
  EXPECT_EQ(seen.from, 4102u);
  EXPECT_EQ(seen.ids(), (std::vector<uint32_t>{40, 41}));
}

int32_t g_user_hits;
uint32_t g_user_sender;
int32_t user_handler(struct bus_endpoint *, const void *, uint32_t, uint32_t sender) {
  g_user_hits++;
  g_user_sender = sender;
  return 0;
}

TEST_F(Bus, UserSpaceEndpointOverTheNetlinkTransport) {
  kquib_user_init();
  bus_endpoint *ep = bus_endpoint_create(4104);
  ASSERT_NE(ep, nullptr);
  g_user_hits = 0;
  // Attaching announces; the kernel learns 43 from that broadcast.
  ASSERT_EQ(bus_attach(ep, 43, user_handler), 0);
  RawPeer p(4105, 0);
  kqt_reply rep{};
  // Before the command, let the kernel answer the endpoint's hello.
  while (kquib_user_poll(ep, 0) != BUS_ERR_NOTHING) {
  }
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_SEND, 43, 3, 0, "", "abc"), rep));
  EXPECT_EQ(rep.result, 0);
  for (int i = 0; i < 10 && g_user_hits == 0; i++) kquib_user_poll(ep, 1000);
  EXPECT_EQ(g_user_hits, 1);
  EXPECT_EQ(g_user_sender, 0u);
  // The endpoint sends to a kernel handler; the test module counts it.
  ASSERT_EQ(bus_sendto(ep, bus_get_main_handle(ep), KQT_ID_RECORD, "xyz", 3, 0), 0);
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_STATS), rep));
  EXPECT_EQ(rep.v1, 1u);
  EXPECT_EQ(rep.v2, 4104u);
  EXPECT_EQ(rep.v3, 3u);
  bus_endpoint_destroy(ep);  // goodbye: the kernel drops the peer
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_SEND, 43, 3, 0, "", "abc"), rep));
  EXPECT_EQ(rep.result, 0);
}

int32_t g_user44_hits;
int32_t user44_handler(struct bus_endpoint *, const void *, uint32_t, uint32_t) {
  g_user44_hits++;
  return 0;
}

// The user-space transport's receive rule, with a raw peer as the sender: a
// message whose header claims more bytes than it holds is rejected with -7
// even when the bytes it holds are a valid frame; a good one still passes.
TEST_F(Bus, UserEndpointRejectsAMessageThatClaimsMoreThanItHolds) {
  kquib_user_init();
  bus_endpoint *ep = bus_endpoint_create(4125);
  ASSERT_NE(ep, nullptr);
  ASSERT_EQ(bus_attach(ep, 44, user44_handler), 0);
  while (kquib_user_poll(ep, 0) != BUS_ERR_NOTHING) {
  }
  g_user44_hits = 0;
  RawPeer p(4126, 0);
  ASSERT_TRUE(p.ok());
  auto good = make_frame(4126, 44, "abcd", 4, 4125);
  struct Case { const char *name; std::vector<uint8_t> message; int32_t result; } cases[] = {
      {"a good frame claiming 4 more bytes", envelope(good, 4126, uint32_t(good.size() + 4)), BUS_ERR_LENGTH},
      {"a good frame claiming 8216 bytes", envelope(good, 4126, BUS_MAX_FRAME), BUS_ERR_LENGTH},
      {"a claim above the buffer", envelope(good, 4126, BUS_MAX_FRAME + 1), BUS_ERR_LENGTH},
      {"the good frame", envelope(good, 4126), BUS_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p.send_raw(c.message, 0, 4125));
    EXPECT_EQ(kquib_user_poll(ep, 5000), c.result);
  }
  EXPECT_EQ(g_user44_hits, 1);
  bus_endpoint_destroy(ep);
}

// A user-space endpoint forwarding to peers, one of which went away without
// a goodbye: the send finds no socket at its port, the endpoint forgets it
// and the other peer still receives.
TEST_F(Bus, UserEndpointForgetsAPeerWhoseSocketIsGone) {
  kquib_user_init();
  bus_endpoint *ep = bus_endpoint_create(4127);
  ASSERT_NE(ep, nullptr);
  RawPeer older(4128, 0);
  auto newer = std::make_unique<RawPeer>(4129, 0);
  ASSERT_TRUE(older.ok() && newer->ok());
  ASSERT_TRUE(older.announce({46}));
  ASSERT_TRUE(newer->announce({46}));
  // The peers that announced 46 (the kernel, from its answer to the
  // endpoint's hello, is a peer as well).
  auto peer_ids = [ep] {
    std::vector<uint32_t> ids;
    for (const bus_list_t *l = ep->peers.next; l != &ep->peers; l = l->next) {
      const bus_peer_entry *e = bus_list_entry(l, const bus_peer_entry, link);
      if (std::find(e->msg_ids, e->msg_ids + e->msg_id_count, 46u) != e->msg_ids + e->msg_id_count)
        ids.push_back(e->peer_id);
    }
    return ids;
  };
  for (int i = 0; i < 50 && peer_ids().size() < 2; i++) kquib_user_poll(ep, 100);
  ASSERT_EQ(peer_ids(), (std::vector<uint32_t>{4129, 4128}));
  newer->vanish();
  EXPECT_EQ(bus_send(ep, 46, "hi", 2), 0);
  Received r;
  ASSERT_TRUE(older.recv_id(46, r));
  EXPECT_EQ(r.from, 4127u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.payload()), r.payload_len()), "hi");
  EXPECT_EQ(peer_ids(), (std::vector<uint32_t>{4128}));
  EXPECT_EQ(bus_send(ep, 46, "again", 5), 0);
  ASSERT_TRUE(older.recv_id(46, r));
  bus_endpoint_destroy(ep);
}

// A peer process: a user-space endpoint that handles msg_id, tells the
// parent once its announcement went out ('r') and for every message it
// receives with that id ('h'). It ends only when killed.
int g_peer_pipe = -1;
int32_t peer_process_handler(struct bus_endpoint *, const void *, uint32_t, uint32_t) {
  char c = 'h';
  return write(g_peer_pipe, &c, 1) == 1 ? 0 : -1;
}

struct PeerProcess {
  pid_t pid = -1;
  int fd = -1;

  PeerProcess(uint32_t id, uint32_t msg_id) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      g_peer_pipe = p[1];
      kquib_user_init();
      bus_endpoint *ep = bus_endpoint_create(id);
      if (!ep || bus_attach(ep, msg_id, peer_process_handler) != 0) _exit(3);
      char c = 'r';
      if (write(p[1], &c, 1) != 1) _exit(4);
      for (;;) kquib_user_poll(ep, -1);
    }
    close(p[1]);
    fd = p[0];
  }
  ~PeerProcess() { kill9(); }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  // The next byte it wrote, or 0 when none came within 20 s.
  char next() {
    char c = 0;
    pollfd pf{fd, POLLIN, 0};
    if (fd < 0 || poll(&pf, 1, 20000) <= 0 || read(fd, &c, 1) != 1) return 0;
    return c;
  }
  // Whether a byte is waiting right now.
  bool more() {
    pollfd pf{fd, POLLIN, 0};
    return fd >= 0 && poll(&pf, 1, 0) > 0;
  }
  // SIGKILL: no goodbye, the socket is released as the process dies.
  void kill9() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Two peer processes announce 40; the newer one is killed. The kernel's
// msg_send(40) still reaches the older one, and a peer restarted on the
// killed one's id receives again.
TEST_F(Bus, AKilledPeerProcessIsForgottenAndTheOtherStillReceives) {
  RawPeer ctl(4132, 0);
  ASSERT_TRUE(ctl.ok());
  kqt_reply rep{};
  auto a = std::make_unique<PeerProcess>(4130, 40);
  ASSERT_EQ(a->next(), 'r');
  auto b = std::make_unique<PeerProcess>(4131, 40);
  ASSERT_EQ(b->next(), 'r');
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 40, 5, 0, "", "first"), rep));
  EXPECT_EQ(rep.result, 0);
  EXPECT_EQ(a->next(), 'h');
  EXPECT_EQ(b->next(), 'h');

  b->kill9();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 40, 5, 0, "", "after"), rep));
    EXPECT_EQ(rep.result, 0);
    EXPECT_EQ(a->next(), 'h');
  }

  b = std::make_unique<PeerProcess>(4131, 40);
  ASSERT_EQ(b->next(), 'r');
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 40, 5, 0, "", "again"), rep));
  EXPECT_EQ(rep.result, 0);
  EXPECT_EQ(a->next(), 'h');
  EXPECT_EQ(b->next(), 'h');
  EXPECT_FALSE(a->more());
  EXPECT_FALSE(b->more());
}

// How often text occurs in the kernel log.
int kernel_log_count(const std::string &text) {
  int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
  if (size <= 0) return -1;
  std::string buf(size_t(size), '\0');
  int n = klogctl(3, buf.data(), size);  // SYSLOG_ACTION_READ_ALL
  if (n < 0) return -1;
  buf.resize(size_t(n));
  int count = 0;
  for (size_t at = buf.find(text); at != std::string::npos; at = buf.find(text, at + 1)) count++;
  return count;
}

// The kernel forgets a killed peer as soon as its socket is released, not
// only when a forward fails: a process that announced 34 keeps log records
// flowing to the collector (known to the kernel by an announcement of its
// own); once it is killed, msg_push_log sends nothing.
TEST_F(Bus, AKilledPeerProcessTakesItsIdsWithIt) {
  RawPeer ctl(4134, 0), collector(BUS_LOG_ENDPOINT, 0);
  ASSERT_TRUE(ctl.ok() && collector.ok());
  ASSERT_TRUE(collector.announce({35}));
  kqt_reply rep{};
  Received r;
  auto p = std::make_unique<PeerProcess>(4133, BUS_MSG_LOG);
  ASSERT_EQ(p->next(), 'r');
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_PUSH_LOG, 3, 7, 0, "tag", "while it runs"), rep));
  if (!may_read_kernel_log()) {
    EXPECT_FALSE(collector.recv(r, 0)) << "a collector that may not read the kernel log got a record";
    return;
  }
  ASSERT_TRUE(collector.recv(r, 0));
  EXPECT_EQ(r.msg_id(), BUS_MSG_LOG);
  p->kill9();
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_PUSH_LOG, 3, 7, 0, "tag", "after it died"), rep));
  EXPECT_EQ(rep.result, 0);
  EXPECT_FALSE(collector.recv(r, 0));
}

// The kernel's peer table is bounded: of KQUIB_MAX_PEERS + 1 new peers the
// last is refused (earlier ones too, if the table held entries already);
// after one of the others says goodbye it is taken. For a user other than
// root the bound is its share, KQUIB_USER_PEERS.
TEST_F(Bus, TheKernelPeerTableIsBounded) {
  RawPeer ctl(4135, 0);
  ASSERT_TRUE(ctl.ok());
  const std::string full_line = "peer table full: announcement refused | error";
  int logged = geteuid() == 0 ? kernel_log_count(full_line) : 0;
  const uint32_t bound = geteuid() == 0 ? KQUIB_MAX_PEERS : KQUIB_USER_PEERS;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (uint32_t i = 0; i <= bound; i++) {
    peers.push_back(std::make_unique<RawPeer>(6000 + i, 0));
    ASSERT_TRUE(peers.back()->ok()) << i;
    ASSERT_TRUE(peers.back()->announce({48})) << i;
  }
  auto reached = [&peers] {
    std::vector<bool> got;
    for (auto &p : peers) {
      Received r;
      got.push_back(p->recv(r, 0) && r.msg_id() == 48);
      p->drain();
    }
    return got;
  };
  kqt_reply rep{};
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 48, 1, 0, "", "x"), rep));
  EXPECT_EQ(rep.result, 0);
  // One line for the run of refusals (the kernel log is root's to read).
  if (geteuid() == 0) {
    EXPECT_EQ(kernel_log_count(full_line), logged + 1);
  }
  auto got = reached();
  size_t n = size_t(std::count(got.begin(), got.end(), true));
  EXPECT_LE(n, size_t(bound));
  EXPECT_GT(n, size_t(bound) / 2);
  ASSERT_TRUE(got[0]);
  EXPECT_FALSE(got[bound]);

  ASSERT_TRUE(peers[0]->goodbye());
  ASSERT_TRUE(peers[bound]->announce({48}));
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 48, 1, 0, "", "y"), rep));
  got = reached();
  EXPECT_FALSE(got[0]);
  EXPECT_TRUE(got[bound]);
}

// Only the release notifier can make this room: a process holding 64
// peer entries of the kernel is killed while the table is full, and no
// goodbye comes and no forward of its id (53) ever fails. New peers that
// the full table refused are taken as soon as they announce again.
TEST_F(Bus, TheReleaseNotifierMakesRoomInAFullKernelPeerTable) {
  RawPeer ctl(4136, 0);
  ASSERT_TRUE(ctl.ok());
  constexpr uint32_t held = 64;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    std::vector<std::unique_ptr<RawPeer>> mine;
    for (uint32_t i = 0; i < held; i++) {
      mine.push_back(std::make_unique<RawPeer>(8000 + i, 0));
      if (!mine.back()->ok() || !mine.back()->announce({53})) _exit(3);
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  pollfd pf{ready[0], POLLIN, 0};
  ASSERT_TRUE(poll(&pf, 1, 20000) == 1 && read(ready[0], &c, 1) == 1 && c == 'r');
  close(ready[0]);

  // The rest of the table (and more, in case it held entries already).
  std::vector<std::unique_ptr<RawPeer>> fillers, newcomers;
  for (uint32_t i = 0; i < KQUIB_MAX_PEERS; i++) {
    fillers.push_back(std::make_unique<RawPeer>(8100 + i, 0));
    ASSERT_TRUE(fillers.back()->ok() && fillers.back()->announce({53})) << i;
  }
  for (uint32_t i = 0; i < held; i++) {
    newcomers.push_back(std::make_unique<RawPeer>(8400 + i, 0));
    ASSERT_TRUE(newcomers.back()->ok() && newcomers.back()->announce({54})) << i;
  }
  auto reached = [&newcomers] {
    size_t n = 0;
    for (auto &p : newcomers) {
      Received r;
      if (p->recv(r, 0) && r.msg_id() == 54) n++;
      p->drain();
    }
    return n;
  };
  kqt_reply rep{};
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 54, 1, 0, "", "x"), rep));
  EXPECT_EQ(rep.result, 0);
  ASSERT_EQ(reached(), 0u) << "the table was not full";

  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  for (auto &p : newcomers) ASSERT_TRUE(p->announce({54}));
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 54, 1, 0, "", "y"), rep));
  EXPECT_EQ(rep.result, 0);
  EXPECT_EQ(reached(), size_t(held));
}

// The kernel's answer to a frame is built in the message it goes out in:
// byte for byte the frame the core builds, in the kernel's envelope, for
// every length of framing.
TEST_F(Bus, KernelAnswersArriveAsTheCoreFramesThem) {
  RawPeer p(4140, 0);
  ASSERT_TRUE(p.ok());
  for (const auto &payload : framing_payloads()) {
    const uint32_t n = uint32_t(payload.size());
    SCOPED_TRACE(testing::Message() << n << " payload bytes");
    ASSERT_TRUE(p.send(KQT_ID_BENCH, payload.data(), n));
    Received r;
    ASSERT_TRUE(p.recv_id(KQT_ID_BENCH_REPLY, r));
    expect_message(r, make_frame(0, KQT_ID_BENCH_REPLY, payload.data(), n, 4140), 0);
    EXPECT_EQ(r.from, 0u);
  }
}

TEST_F(Bus, ToolPrintsLogRecordsAsTheCollector) {
  if (access(tool().c_str(), X_OK) != 0) GTEST_SKIP() << tool() << " is not there";
  RawPeer p(4109, 0), watcher(4110, 1);
  ASSERT_TRUE(p.ok() && watcher.ok());
  // Without the right to read the kernel log the tool gets no record: it
  // runs for a few seconds and prints nothing.
  ToolRun run({"-n", "1", "-t", may_read_kernel_log() ? "30" : "3", "log"});
  ASSERT_TRUE(collector_started(run, watcher));
  kqt_reply rep{};
  ASSERT_TRUE(p.command(make_cmd(KQT_OP_PUSH_LOG, 3, 7, 0, "tool", "hello\nfrom the kernel"), rep));
  std::string line = read_line(run.out);
  EXPECT_EQ(run.wait(), 0);
  if (!may_read_kernel_log()) {
    EXPECT_EQ(line, "") << "a collector that may not read the kernel log got a record";
    return;
  }
  // One line per record: the line break inside the text is escaped.
  EXPECT_NE(line.find("level 3 code 7 [tool] hello\\x0afrom the kernel"), std::string::npos) << line;
}

// The collector as a device engineer runs it while kernel code logs: one
// readable line per record, in push order, with the record's fields cut
// where the record cuts them and no control byte reaching the terminal.
TEST_F(Bus, ToolCollectsSeveralLogRecordsAsReadableLines) {
  if (access(tool().c_str(), X_OK) != 0) GTEST_SKIP() << tool() << " is not there";
  if (!may_read_kernel_log())
    GTEST_SKIP() << "the kernel's records go only to a collector that may read the kernel log";
  RawPeer p(4111, 0), watcher(4112, 1);
  ASSERT_TRUE(p.ok() && watcher.ok());
  ToolRun run({"-n", "4", "-t", "30", "log"});
  ASSERT_TRUE(collector_started(run, watcher));
  const std::string long_tag = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  const struct {
    uint32_t level, code;
    std::string tag, text, expect;
  } records[] = {
      {3, 7, "tool", "hello from the kernel", "level 3 code 7 [tool] hello from the kernel"},
      {6, 4294967295u, "recorder", "frame 42 dropped, 3 left",
       "level 6 code 4294967295 [recorder] frame 42 dropped, 3 left"},
      {1, 0, long_tag, std::string(300, 'x'),
       "level 1 code 0 [" + long_tag.substr(0, 31) + "] " + std::string(158, 'x')},
      {4, 1, "esc", "line one\nline two \x1b[2J end",
       "level 4 code 1 [esc] line one\\x0aline two \\x1b[2J end"},
  };
  for (const auto &r : records) {
    kqt_reply rep{};
    ASSERT_TRUE(p.command(make_cmd(KQT_OP_PUSH_LOG, r.level, r.code, 0, r.tag, r.text), rep));
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < 4; i++) lines.push_back(read_line(run.out));
  EXPECT_EQ(run.wait(), 0);
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const std::string &line = lines[i];
    // "YYYY-MM-DD HH:MM:SS " then the record, and nothing after it.
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line.substr(20), records[i].expect);
    for (unsigned char c : line) EXPECT_GE(c, 0x20) << "control byte in: " << line;
  }
}

TEST_F(Bus, ToolAnnouncesListensAndSends) {
  if (access(tool().c_str(), X_OK) != 0) GTEST_SKIP() << tool() << " is not there";
  RawPeer p(4111, 0);
  ASSERT_TRUE(p.ok());
  kqt_reply rep{};
  // announce: the kernel's answer to the tool's hello, then our messages.
  // The answer is printed but only messages of 45 count: the tool stops
  // after the second of them, and the third is not printed.
  ToolRun listen({"-n", "2", "-t", "30", "announce", "4112", "45"});
  ASSERT_GT(listen.pid, 0);
  EXPECT_EQ(read_line(listen.err), "kquibctl: listening as endpoint 4112");
  for (const char *text : {"hello", "again", "late"}) {
    ASSERT_TRUE(p.command(make_cmd(KQT_OP_SEND, 45, uint32_t(strlen(text)), 0, "", text), rep));
    EXPECT_EQ(rep.result, 0);
  }
  EXPECT_EQ(read_line(listen.out), "from 0 to 4112: msg 1 (announce) ids 200 102 100");
  EXPECT_EQ(read_line(listen.out), "from 0 to 4112: msg 45 len 5: 68 65 6c 6c 6f");
  EXPECT_EQ(read_line(listen.out), "from 0 to 4112: msg 45 len 5: 61 67 61 69 6e");
  EXPECT_EQ(read_line(listen.out), "") << "printed after the count was reached";
  EXPECT_EQ(listen.wait(), 0);

  // sendto: one frame to a kernel handler, counted with the tool's id;
  // send: the tool learns from the kernel's answer to its hello that the
  // kernel handles 102, and forwards the message there.
  const struct {
    std::vector<std::string> args;
    uint32_t sender, len;
  } sends[] = {
      {{"sendto", "4113", "0", "102", "-x", "0a0b0c"}, 4113, 3},
      {{"-t", "1", "send", "4114", "102", "abcd"}, 4114, 4},
  };
  for (const auto &c : sends) {
    SCOPED_TRACE(c.sender);
    ASSERT_TRUE(p.command(make_cmd(KQT_OP_STATS), rep));
    ToolRun run(c.args);
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(run.wait(), 0);
    ASSERT_TRUE(p.command(make_cmd(KQT_OP_STATS), rep));
    EXPECT_EQ(rep.v1, 1u);
    EXPECT_EQ(rep.v2, c.sender);
    EXPECT_EQ(rep.v3, c.len);
  }
  // A bad id is a usage error.
  ToolRun bad({"sendto", "4113", "0", "x1"});
  EXPECT_EQ(bad.wait(), 2);
}

}  // namespace

// --as-uid=N: drop to that user (and group) before the tests run, so the
// same suite checks what an unprivileged process can do.
int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--as-uid=", 9) == 0) {
      unsigned id = unsigned(std::strtoul(argv[i] + 9, nullptr, 10));
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
        std::perror("dropping privileges");
        return 1;
      }
      std::printf("running as uid %u\n", unsigned(getuid()));
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
