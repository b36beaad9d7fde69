// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The module's locking under load: several threads call the exports while
// simulated user-space peers send to the kernel from their own threads and
// kernel handlers send back. Run under ThreadSanitizer; a wrong lock order
// shows up as a deadlock (the test never ends) or a reported race.
#include "kq_host.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace kqhost;

namespace {

constexpr int kPeers = 3;
constexpr int kSenders = 3;
constexpr int kRounds = 300;
constexpr uint32_t kPeerBase = 1000;

// Handler state is touched only from handlers, which run under the
// module's lock; the main thread reads it after every thread has joined.
long g_from_peers[kPeers];
long g_local;
long g_replies_sent;

int32_t count_peer_frames(struct bus_endpoint *, const void *, uint32_t, uint32_t sender) {
  if (sender >= kPeerBase && sender < kPeerBase + kPeers) g_from_peers[sender - kPeerBase]++;
  return 0;
}
int32_t count_local(struct bus_endpoint *, const void *, uint32_t, uint32_t sender) {
  if (sender == 0) g_local++;
  return 0;
}
// A handler that sends: answers the peer, and forwards to announcers.
int32_t answer(struct bus_endpoint *, const void *p, uint32_t len, uint32_t sender) {
  if (msg_sendto(62, p, len, sender) == 0) g_replies_sent++;
  (void)msg_send(63, p, len);
  (void)msg_push_log(1, "answer", sender, "len %u", len);
  return 0;
}
int32_t nothing(struct bus_endpoint *, const void *, uint32_t, uint32_t) { return 0; }

TEST(ModuleThreads, ExportsAndPeersInParallelKeepEveryCount) {
  int32_t live = bus_platform_live_blocks();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; i++) {
    peers.push_back(std::make_unique<Peer>(kPeerBase + i, 7));
    kstub_peer_set_limit(peers.back()->raw(), 1u << 30);
  }
  Peer collector(BUS_LOG_ENDPOINT, 0);
  kstub_peer_set_limit(collector.raw(), 1u << 30);
  ASSERT_EQ(kstub_module_init(), 0);
  ASSERT_EQ(msg_attach_handler(60, count_peer_frames), 0);
  ASSERT_EQ(msg_attach_handler(20481, count_local), 0);
  ASSERT_EQ(msg_attach_handler(61, answer), 0);

  std::atomic<bool> done{false};
  std::atomic<long> local_sends{0}, peer_sends[kPeers];
  for (auto &n : peer_sends) n = 0;
  std::vector<std::thread> threads;

  // Peers: data for kernel handlers, requests that make handlers send,
  // announcements and hellos that change and read the peer table.
  for (int i = 0; i < kPeers; i++) {
    threads.emplace_back([&, i] {
      Peer &p = *peers[i];
      for (int r = 0; r < kRounds; r++) {
        uint32_t v = uint32_t(r);
        if (p.send(60, &v, 4) > 0) peer_sends[i]++;
        p.send(61, &v, 4);
        if (r % 10 == 0) p.announce({63, 34, uint32_t(100 + r % 7)});
        if (r % 25 == 0) p.hello();
      }
    });
    // Each peer's reader keeps its queue moving.
    threads.emplace_back([&, i] {
      Received m;
      while (!done) peers[i]->recv(m, 10);
    });
  }
  threads.emplace_back([&] {
    Received m;
    while (!done) collector.recv(m, 10);
  });
  // Kernel modules: local sends through the loopback, forwards, log
  // pushes, and attach/detach that re-announce.
  for (int t = 0; t < kSenders; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        uint32_t v = uint32_t(r);
        if (msg_sendto(20481, &v, 4, 0) == 0) local_sends++;
        (void)msg_send(63, &v, 4);
        (void)msg_push_log(2, "load", uint32_t(t), "round %d", r);
        uint32_t id = 200 + uint32_t(t);
        EXPECT_EQ(msg_attach_handler(id, nothing), 0);
        EXPECT_EQ(msg_detach_handler(id, nothing), 0);
      }
    });
  }
  for (size_t i = 0; i < threads.size(); i++) {
    // writers first; the readers stop once everything was sent
    bool reader = (i < size_t(2 * kPeers) && i % 2 == 1) || i == size_t(2 * kPeers);
    if (!reader) threads[i].join();
  }
  done = true;
  for (size_t i = 0; i < threads.size(); i++)
    if (threads[i].joinable()) threads[i].join();

  for (int i = 0; i < kPeers; i++) EXPECT_EQ(g_from_peers[i], peer_sends[i].load()) << i;
  EXPECT_EQ(g_local, local_sends.load());
  EXPECT_EQ(local_sends.load(), long(kSenders) * kRounds);
  EXPECT_GT(g_replies_sent, 0);
  kstub_module_exit();
  peers.clear();
  EXPECT_EQ(bus_platform_live_blocks(), live);
  EXPECT_EQ(kstub_live_skbs(), 0);
  take_log();
}

// Peers that announce and vanish (some with a goodbye, most without)
// while kernel threads send: the release notifications arrive on the
// closing threads, concurrently with sends and dispatch. No send fails for
// a vanished peer, and the peer that stays receives every message sent.
TEST(ModuleThreads, PeersThatComeAndGoNeverCostTheOthersAMessage) {
  int32_t live = bus_platform_live_blocks();
  unsigned atomic_sleeps = kstub_sleeps_in_atomic();
  Peer stable(900, 0);
  kstub_peer_set_limit(stable.raw(), 1u << 30);
  ASSERT_EQ(kstub_module_init(), 0);
  ASSERT_GT(stable.announce({70}), 0);

  constexpr int kChurners = 2, kSendRounds = 400, kChurnRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<long> sent{0}, failed{0}, received{0};
  std::vector<std::thread> writers, readers;
  readers.emplace_back([&] {
    Received m;
    while (!done || stable.pending())
      if (stable.recv(m, 10) && m.msg_id() == 70) received++;
  });
  for (int t = 0; t < kChurners; t++) {
    writers.emplace_back([&, t] {
      for (int r = 0; r < kChurnRounds; r++) {
        Peer p(uint32_t(5000 + 1000 * (t + 1) + r), 0);
        kstub_peer_set_limit(p.raw(), 1u << 30);
        p.announce({70, 71});
        if (r % 4 == 0) p.goodbye();
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    writers.emplace_back([&] {
      for (int r = 0; r < kSendRounds; r++) {
        uint32_t v = uint32_t(r);
        if (msg_send(70, &v, 4) == 0)
          sent++;
        else
          failed++;
      }
    });
  }
  for (auto &w : writers) w.join();
  done = true;
  for (auto &r : readers) r.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sent.load(), 2L * kSendRounds);
  EXPECT_EQ(received.load(), sent.load());
  EXPECT_EQ(kstub_sleeps_in_atomic(), atomic_sleeps);
  kstub_module_exit();
  EXPECT_EQ(bus_platform_live_blocks(), live);
  EXPECT_EQ(kstub_live_skbs(), 0);
  take_log();
}

}  // namespace
