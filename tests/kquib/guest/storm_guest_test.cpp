// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Load and unload storms with user sockets held open, run as root before
// kquib is loaded (like the Load suite):
//   - kquib and its test module loaded and unloaded round after round,
//     while peers that stay bound across every unload announce, receive
//     forwards and log records, ask the kernel over and over, and a
//     short-lived peer vanishes without a goodbye;
//   - the echo module giving its protocol up while senders flood it, and
//     unloaded once they are gone, round after round.
// What a kernel fault does here (a report of the kernel's checkers in the
// debug guest, an oops in any guest) is caught by the guest's log check;
// the tests check that every round's loads, unloads and deliveries work.
// KQUIB_STORM_ROUNDS sets the number of rounds (default 10).
#include "guest_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using namespace kqguest;

namespace {

int storm_rounds() {
  const char *r = getenv("KQUIB_STORM_ROUNDS");
  int n = r ? std::atoi(r) : 10;
  return n > 0 ? n : 10;
}

class Storm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading modules needs root";
    if (module_loaded("kquib")) GTEST_SKIP() << "kquib is loaded already";
    if (module_loaded("kquib_echo")) GTEST_SKIP() << "kquib_echo is loaded already";
  }
};

bool write_param(const char *path, const char *value) {
  FILE *f = std::fopen(path, "w");
  if (!f) return false;
  bool ok = std::fputs(value, f) >= 0;
  return std::fclose(f) == 0 && ok;
}

constexpr const char *echo_release = "/sys/module/kquib_echo/parameters/release";

// Counts events of several threads; the test waits for a count without
// polling.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> g(m_);
    n_++;
    cv_.notify_all();
  }
  int get() {
    std::lock_guard<std::mutex> g(m_);
    return n_;
  }
  bool wait_for(int at_least, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return n_ >= at_least; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A peer that asks the kernel for its announcement (a hello to port 0)
// over and over on a thread of its own, waiting briefly for each answer,
// until stopped; sends that find no kernel socket (kquib unloaded) count
// as refused. Its socket was opened while the echo module held the
// protocol, so it never pins kquib.
//
// It holds still while kquib loads: the netlink core makes a module's
// kernel socket reachable at port 0 a moment before it marks it as a
// kernel socket, and a message that a user socket sends it within that
// moment is queued to it as to a user socket, which the kernel stops on
// (a BUG in af_netlink.c's netlink_data_ready, 3.10 and 6.1 alike). Only
// sockets that outlive every kernel socket of their protocol, as the
// echo module's hand-over makes them here, can send then; the unload has
// no such moment and is met with sends in flight.
class HelloLoop {
 public:
  explicit HelloLoop(uint32_t port) : peer_(port, 0) {}
  bool ok() const { return peer_.ok(); }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        {
          std::unique_lock<std::mutex> g(m_);
          if (pause_) {
            still_ = true;
            cv_.notify_all();
            cv_.wait(g, [&] { return !pause_ || stop_.load(); });
            still_ = false;
            continue;
          }
        }
        if (!peer_.send(BUS_MSG_HELLO, nullptr, 0)) {
          refused_.add();
          std::this_thread::yield();
          continue;
        }
        Received r;
        if (peer_.recv(r, 100) && r.raw.size() >= 40 && r.msg_id() == BUS_MSG_ANNOUNCE)
          answered_.add();
        peer_.drain();
      }
    });
  }
  // Returns once no send is under way and none will start until resume.
  void pause() {
    std::unique_lock<std::mutex> g(m_);
    pause_ = true;
    cv_.wait(g, [&] { return still_; });
  }
  void resume() {
    std::lock_guard<std::mutex> g(m_);
    pause_ = false;
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_.store(true);
      pause_ = false;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  ~HelloLoop() { stop(); }
  Counter &answered() { return answered_; }
  Counter &refused() { return refused_; }

 private:
  RawPeer peer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool pause_ = false, still_ = false;
  Counter answered_, refused_;
};

// An id only user-space peers announce: a send of it from the test
// module's command handler (inside dispatch) goes to them alone.
constexpr uint32_t storm_id = 2999;

TEST_F(Storm, KquibLoadsAndUnloadsWhilePeersStayOpen) {
  const int rounds = storm_rounds();
  const std::string dir = module_dir();
  ASSERT_EQ(load_module(dir + "/kquib_echo.ko", "proto=30"), 0);
  struct Cleanup {
    std::unique_ptr<RawPeer> listener, collector, silent;
    std::vector<std::unique_ptr<RawPeer>> announcers;
    std::unique_ptr<HelloLoop> asker;
    ~Cleanup() {
      if (asker) asker->stop();
      if (module_loaded("kquib_test")) unload_module("kquib_test");
      if (module_loaded("kquib")) unload_module("kquib");
      asker.reset();
      listener.reset();
      collector.reset();
      silent.reset();
      announcers.clear();
      unload_module("kquib_echo");
    }
  } c;
  // Peers bound while the echo module holds protocol 30: they pin it, not
  // kquib, and stay open across every unload of kquib.
  c.listener = std::make_unique<RawPeer>(4300, 7);
  c.collector = std::make_unique<RawPeer>(BUS_LOG_ENDPOINT, 0);
  // Announces and never reads.
  c.silent = std::make_unique<RawPeer>(4310, 0);
  for (uint32_t i = 0; i < 3; i++) c.announcers.push_back(std::make_unique<RawPeer>(4301 + i, 0));
  c.asker = std::make_unique<HelloLoop>(4320);
  ASSERT_TRUE(c.listener->ok() && c.collector->ok() && c.silent->ok() && c.asker->ok());
  for (auto &a : c.announcers) ASSERT_TRUE(a->ok());
  ASSERT_TRUE(write_param(echo_release, "1"));
  c.asker->start();

  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    int answered = c.asker->answered().get();
    c.asker->pause();
    ASSERT_EQ(load_module(dir + "/kquib.ko"), 0);
    c.asker->resume();
    ASSERT_EQ(load_module(dir + "/kquib_test.ko"), 0);
    Received r;
    ASSERT_TRUE(c.listener->recv_id(BUS_MSG_HELLO, r));
    EXPECT_EQ(r.from, 0u);
    // The asker gets answers again while kquib is there.
    EXPECT_TRUE(c.asker->answered().wait_for(answered + 1));

    for (uint32_t i = 0; i < c.announcers.size(); i++)
      ASSERT_TRUE(c.announcers[i]->announce({storm_id, 3000 + i}));
    ASSERT_TRUE(c.silent->announce({storm_id}));
    ASSERT_TRUE(c.collector->announce({BUS_MSG_LOG}));
    // A peer opened now pins kquib: it announces and goes without a
    // goodbye, and the kernel forgets it on the release of its socket.
    {
      RawPeer transient(4330, 0);
      ASSERT_TRUE(transient.ok());
      ASSERT_TRUE(transient.announce({storm_id}));
      kqt_reply rep{};
      ASSERT_TRUE(transient.command(make_cmd(KQT_OP_STATS), rep));
      transient.vanish();
    }
    // A kernel send reaches every announcer, and a log record the
    // collector.
    RawPeer &cmd = *c.announcers[0];
    kqt_reply rep{};
    std::vector<Received> before_reply;
    ASSERT_TRUE(cmd.command(make_cmd(KQT_OP_SEND, storm_id, 5, 0, "", "storm"), rep, &before_reply));
    EXPECT_EQ(rep.result, 0);
    for (auto &a : c.announcers) {
      // The commanding peer's copy may come before the reply.
      auto early = std::find_if(before_reply.begin(), before_reply.end(),
                                [](const Received &r) { return r.raw.size() >= 40 && r.msg_id() == storm_id; });
      Received f;
      if (a.get() == &cmd && early != before_reply.end())
        f = *early;
      else
        ASSERT_TRUE(a->recv_id(storm_id, f)) << a->port();
      EXPECT_EQ(f.payload_len(), 5u);
    }
    ASSERT_TRUE(cmd.command(make_cmd(KQT_OP_PUSH_LOG, 3, 7, 0, "storm", "round"), rep));
    EXPECT_EQ(rep.result, 0);
    Received log;
    ASSERT_TRUE(c.collector->recv_id(BUS_MSG_LOG, log));

    // Unloading works with all of them open, the asker still asking.
    ASSERT_EQ(unload_module("kquib_test"), 0);
    ASSERT_EQ(unload_module("kquib"), 0);
    EXPECT_FALSE(module_loaded("kquib"));
    ASSERT_TRUE(c.listener->recv_id(BUS_MSG_GOODBYE, r));
    EXPECT_EQ(r.from, 0u);
    int refused = c.asker->refused().get();
    EXPECT_TRUE(c.asker->refused().wait_for(refused + 1));
    for (auto &a : c.announcers) a->drain();
    c.collector->drain();
  }
}

// A netlink socket of the echo module's protocol (31) that sends to the
// kernel (port 0) and reads the echoes, on a thread of its own, until
// stopped.
class EchoFlood {
 public:
  explicit EchoFlood(uint32_t port) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 31);
    if (fd_ < 0) return;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~EchoFlood() {
    stop();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void start() {
    thread_ = std::thread([this] {
      std::vector<uint8_t> m(NLMSG_HDRLEN + 256, 0x5a);
      nlmsghdr h{};
      h.nlmsg_len = uint32_t(m.size());
      h.nlmsg_type = 0x20;
      std::memcpy(m.data(), &h, sizeof(h));
      sockaddr_nl to{};
      to.nl_family = AF_NETLINK;
      std::vector<uint8_t> in(m.size() + 64);
      while (!stop_.load()) {
        if (sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0) {
          refused_.add();
          std::this_thread::yield();
          continue;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && recv(fd_, in.data(), in.size(), MSG_DONTWAIT) == ssize_t(m.size()))
          echoed_.add();
      }
    });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  Counter &echoed() { return echoed_; }
  Counter &refused() { return refused_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Counter echoed_, refused_;
};

TEST_F(Storm, EchoGivesUpItsProtocolWhileSendersFlood) {
  const int rounds = storm_rounds();
  const std::string ko = module_dir() + "/kquib_echo.ko";
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(load_module(ko), 0);
    {
      EchoFlood a(4400), b(4401);
      if (!a.ok() || !b.ok()) {
        unload_module("kquib_echo");
        FAIL() << "no socket of protocol 31";
      }
      a.start();
      b.start();
      EXPECT_TRUE(a.echoed().wait_for(20));
      EXPECT_TRUE(b.echoed().wait_for(20));
      // Given up while both send: later sends find no kernel socket.
      ASSERT_TRUE(write_param(echo_release, "1"));
      EXPECT_TRUE(a.refused().wait_for(1));
      EXPECT_TRUE(b.refused().wait_for(1));
      // The open sockets still pin the module.
      EXPECT_NE(unload_module("kquib_echo"), 0);
    }
    ASSERT_EQ(unload_module("kquib_echo"), 0);
  }
}

}  // namespace
