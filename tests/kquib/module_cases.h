/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Scenarios of the kquib module that run alike over the host stand-in
// (host/module_test.cpp) and in a real kernel under qemu (guest/guest_test.cpp):
// the checks of the kernel's own messages, a table of malformed messages,
// and a table of scenarios written once against a small fixture per
// transport, which each transport runs as tests of its own (scenarios()).
//
// A fixture F gives:
//   peer(port, groups)     a user-space socket of protocol 30 bound to port,
//                          joined to groups (bit g-1: group g), as a
//                          std::unique_ptr to a peer p with p->send(id,
//                          payload, len), p->send_raw(bytes), p->announce(ids),
//                          p->goodbye() (each true or a positive count when
//                          sent) and p->recv(Received &, timeout_ms);
//   port(i)                the port of a scenario's i-th peer;
//   record_id()            a message id whose kernel handler counts frames;
//   recorded()             what that handler got since the last call (count,
//                          last sender, last length), starting afresh;
//   expect_delivered(payload)  more of what it got last, where the transport
//                          shows more than the length (the bytes, and that
//                          the kernel logged nothing);
//   kernel_send(id, text)  msg_send from kernel code: its result, with every
//                          frame it forwards waiting at its peer;
//   push_log(level, code, tag, text)  msg_push_log the same way;
//   ordinary_ids()         the ids the kernel endpoint handles, as its answer
//                          to a hello lists them;
//   collector_gets_records()  whether the kernel's log records may reach a
//                          collector of this process's credentials;
//   expect_record_time(t)  checks a log record's time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bus_wire.h"

namespace kqcases {

using kqwire::envelope;
using kqwire::make_frame;
using kqwire::Received;

// Whether a peer's send went out: a peer gives true, or the bytes sent.
inline bool sent(bool ok) { return ok; }
inline bool sent(int bytes) { return bytes > 0; }

// What the counting handler of record_id() got.
struct Recorded {
  uint32_t count = 0, sender = 0, len = 0;
};

// How many messages of msg_id were waiting at p (everything waiting is
// taken).
template <class P>
int count_of(P &p, uint32_t msg_id) {
  int n = 0;
  Received r;
  while (p.recv(r, 0))
    if (r.raw.size() >= 16 + BUS_FRAME_OVERHEAD && r.msg_id() == msg_id) n++;
  return n;
}

// The kernel's broadcast announcement of ids, envelope and frame.
inline void expect_announcement(const Received &r, const std::vector<uint32_t> &ids) {
  EXPECT_EQ(r.raw.size(), 16 + ((24 + 4 * ids.size() + 3) & ~size_t(3)));
  EXPECT_EQ(r.nlmsg_len(), 24 + 4 * ids.size());
  EXPECT_EQ(r.type(), KQUIB_NETLINK_TYPE);
  EXPECT_EQ(r.flags(), 0);
  EXPECT_EQ(r.seq(), 0u);
  EXPECT_EQ(r.pid(), 0u);
  EXPECT_EQ(r.from, 0u);
  EXPECT_TRUE(r.verifies());
  EXPECT_EQ(r.msg_id(), BUS_MSG_ANNOUNCE);
  EXPECT_EQ(r.src(), 0u);
  EXPECT_EQ(r.dst(), 0u);
  EXPECT_EQ(r.ids(), ids);
}

// The kernel's broadcast hello or goodbye: a frame without payload.
inline void expect_control(const Received &r, uint32_t msg_id) {
  EXPECT_EQ(r.raw.size(), 40u);
  EXPECT_EQ(r.msg_id(), msg_id);
  EXPECT_EQ(r.payload_len(), 0u);
  EXPECT_EQ(r.src(), 0u);
  EXPECT_EQ(r.dst(), 0u);
  EXPECT_EQ(r.from, 0u);
  EXPECT_TRUE(r.verifies());
}

// Malformed messages from port, each with the good frame's bytes: none may
// reach a handler.
struct BadMessage {
  const char *name;
  std::vector<uint8_t> message;
};

inline std::vector<BadMessage> bad_messages(const std::vector<uint8_t> &good, uint32_t port) {
  auto bad_magic = good;
  bad_magic[0] ^= 1;
  auto bad_version = good;
  bad_version[BUS_OFF_VERSION] = 2;
  auto bad_crc = good;
  bad_crc[BUS_OFF_PAYLOAD] ^= 0x80;
  std::vector<uint8_t> big(9000, 0);
  std::memcpy(big.data(), good.data(), good.size());
  const uint32_t whole = uint32_t(good.size());
  return {
      {"wrong magic", envelope(bad_magic, port)},
      {"wrong version", envelope(bad_version, port)},
      {"wrong CRC", envelope(bad_crc, port)},
      {"frame one byte short", envelope(std::vector<uint8_t>(good.begin(), good.end() - 1), port)},
      {"cut short, claiming the frame's length",
       envelope(std::vector<uint8_t>(good.begin(), good.end() - 4), port, whole)},
      {"only the header, claiming the frame's length",
       envelope(std::vector<uint8_t>(good.begin(), good.begin() + 20), port, whole)},
      // The bytes it holds are a whole valid frame, but not the one it
      // claims to carry.
      {"a good frame claiming 4 more bytes", envelope(good, port, whole + 4)},
      {"a good frame claiming 8216 bytes", envelope(good, port, BUS_MAX_FRAME)},
      {"nlmsg_len 9000", envelope(big, port)},
      {"15-byte message", std::vector<uint8_t>(15, 0)},
      {"header names another sender", envelope(good, BUS_LOG_ENDPOINT)},
  };
}

// Each malformed message comes right after the good frame itself, whose
// bytes the kernel's receive buffer then still holds: one that claims more
// than it brings is never made whole from them. The good frame alone is
// dispatched every time.
template <class F>
void bad_messages_are_dropped(F &f) {
  const uint32_t port = f.port(0);
  auto p = f.peer(port, 0);
  ASSERT_TRUE(p);
  const auto good = make_frame(port, f.record_id(), "abcdefgh", 8);
  f.recorded();
  for (const BadMessage &c : bad_messages(good, port)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sent(p->send_raw(envelope(good, port))));
    ASSERT_TRUE(sent(p->send_raw(c.message)));
    EXPECT_EQ(f.recorded().count, 1u);
  }
}

// The frame's src_id claims 999; the kernel's handlers see the port.
template <class F>
void frames_reach_kernel_handlers_with_the_verified_sender(F &f) {
  const uint32_t port = f.port(0);
  auto p = f.peer(port, 0);
  ASSERT_TRUE(p);
  f.recorded();
  ASSERT_TRUE(sent(p->send_raw(envelope(make_frame(999, f.record_id(), "12345", 5), port))));
  const Recorded got = f.recorded();
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(got.sender, port);
  EXPECT_EQ(got.len, 5u);
  f.expect_delivered("12345");
}

// A hello is answered to its sender alone, with the ordinary ids the
// kernel handles: neither the control ids nor the local-only ones.
template <class F>
void hello_is_answered_with_only_the_ordinary_ids(F &f) {
  const uint32_t port = f.port(0);
  auto p = f.peer(port, 0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(sent(p->send(BUS_MSG_HELLO, nullptr, 0)));
  Received r;
  ASSERT_TRUE(p->recv(r, 2000));
  EXPECT_EQ(r.msg_id(), BUS_MSG_ANNOUNCE);
  EXPECT_EQ(r.src(), 0u);
  EXPECT_EQ(r.dst(), port);
  EXPECT_TRUE(r.verifies());
  EXPECT_EQ(r.ids(), f.ordinary_ids());
  EXPECT_FALSE(p->recv(r, 0)) << "more than the answer";
}

// Announcements fill the kernel's peer table, and msg_send forwards to
// every peer that announced the id, each frame addressed to its peer;
// after a goodbye that peer gets nothing more.
template <class F>
void announcements_fill_the_peer_table_and_sends_forward_to_it(F &f) {
  const uint32_t pa = f.port(0), pb = f.port(1);
  auto a = f.peer(pa, 0), b = f.peer(pb, 0);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(sent(a->announce({40})));
  ASSERT_TRUE(sent(b->announce({41, 40})));
  ASSERT_EQ(f.kernel_send(40, "hi"), 0);
  for (auto *p : {a.get(), b.get()}) {
    const uint32_t port = p == a.get() ? pa : pb;
    SCOPED_TRACE(port);
    Received r;
    ASSERT_TRUE(p->recv(r, 2000));
    EXPECT_TRUE(r.verifies());
    EXPECT_EQ(r.msg_id(), 40u);
    EXPECT_EQ(r.from, 0u);
    EXPECT_EQ(r.src(), 0u);
    EXPECT_EQ(r.dst(), port);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.payload()), r.payload_len()), "hi");
    EXPECT_FALSE(p->recv(r, 0)) << "more than one frame";
  }
  ASSERT_EQ(f.kernel_send(41, ""), 0);
  EXPECT_EQ(count_of(*a, 41), 0);
  EXPECT_EQ(count_of(*b, 41), 1);
  ASSERT_TRUE(sent(b->goodbye()));
  ASSERT_EQ(f.kernel_send(40, "x"), 0);
  EXPECT_EQ(count_of(*a, 40), 1);
  EXPECT_EQ(count_of(*b, 40), 0) << "forwarded after the goodbye";
}

// A log record as the kernel sends it to the collector: the whole record
// in one frame, the tag cut to 31 bytes and the text to 158, zero-filled.
inline void expect_log_record(const Received &r, uint32_t level, uint32_t code) {
  EXPECT_EQ(r.raw.size(), 244u);
  EXPECT_EQ(r.nlmsg_len(), 228u);
  EXPECT_TRUE(r.verifies());
  EXPECT_EQ(r.msg_id(), BUS_MSG_LOG);
  EXPECT_EQ(r.src(), 0u);
  EXPECT_EQ(r.dst(), BUS_LOG_ENDPOINT);
  ASSERT_EQ(r.payload_len(), 204u);
  bus_log_record rec;
  std::memcpy(&rec, r.payload(), sizeof(rec));
  EXPECT_EQ(rec.level, level);
  EXPECT_EQ(rec.code, code);
  EXPECT_EQ(std::string(rec.tag), std::string(31, 'T'));
  EXPECT_EQ(rec.tag[31], 0);
  EXPECT_EQ(std::string(rec.text), std::string(158, 'x'));
  for (size_t i = 158; i < sizeof(rec.text); i++) EXPECT_EQ(rec.text[i], 0) << i;
}

// Log records go to the collector (endpoint 5000) while some peer, the
// collector itself or another, announced the log id 34, and never to the
// other peer; not before, and not after the last goodbye.
template <class F>
void log_records_go_to_the_collector_only_while_34_is_announced(F &f) {
  auto collector = f.peer(BUS_LOG_ENDPOINT, 0), other = f.peer(f.port(0), 0);
  ASSERT_TRUE(collector && other);
  const bool gets = f.collector_gets_records();
  const std::string tag(40, 'T'), text(300, 'x');
  Received r;
  // Known, with other ids.
  ASSERT_TRUE(sent(collector->announce({41})));
  ASSERT_EQ(f.push_log(3, 9, "tag", "before"), 0);
  EXPECT_FALSE(collector->recv(r, 0)) << "nobody announced 34";

  ASSERT_TRUE(sent(collector->announce({34})));
  ASSERT_EQ(f.push_log(3, 9, tag, text), 0);
  if (gets) {
    ASSERT_TRUE(collector->recv(r, 0));
    expect_log_record(r, 3, 9);
    bus_log_record rec;
    std::memcpy(&rec, r.payload(), sizeof(rec));
    f.expect_record_time(rec.time);
  }
  EXPECT_FALSE(collector->recv(r, 0)) << (gets ? "more than one record"
                                               : "a collector that may not read the kernel log got a record");

  // Announced by the other peer only: the records still go to 5000.
  ASSERT_TRUE(sent(collector->announce({41})));
  ASSERT_TRUE(sent(other->announce({34})));
  ASSERT_EQ(f.push_log(4, 7, tag, text), 0);
  EXPECT_EQ(count_of(*collector, BUS_MSG_LOG), gets ? 1 : 0);
  EXPECT_EQ(count_of(*other, BUS_MSG_LOG), 0);

  ASSERT_TRUE(sent(other->goodbye()));
  ASSERT_EQ(f.push_log(3, 9, "tag", "after"), 0);
  EXPECT_FALSE(collector->recv(r, 0)) << "nobody has announced 34 any more";
  ASSERT_TRUE(sent(collector->goodbye()));
}

// Every scenario above, by the name of the test that runs it: a transport
// runs them as a value-parameterised suite over its fixture,
//   INSTANTIATE_TEST_SUITE_P(Transport, Suite, ValuesIn(scenarios<F>()), scenario_name<F>).
template <class F>
struct Scenario {
  const char *name;
  void (*run)(F &);
};

template <class F>
std::vector<Scenario<F>> scenarios() {
  return {
      {"BadMessagesAreDroppedWithNothingDispatched", bad_messages_are_dropped<F>},
      {"UserFramesReachKernelHandlersWithTheVerifiedSender",
       frames_reach_kernel_handlers_with_the_verified_sender<F>},
      {"HelloIsAnsweredWithOnlyTheOrdinaryIds", hello_is_answered_with_only_the_ordinary_ids<F>},
      {"AnnouncementsFillThePeerTableAndSendsForwardToIt",
       announcements_fill_the_peer_table_and_sends_forward_to_it<F>},
      {"LogRecordsGoToTheCollectorOnlyWhileThirtyFourIsAnnounced",
       log_records_go_to_the_collector_only_while_34_is_announced<F>},
  };
}

template <class F>
std::string scenario_name(const ::testing::TestParamInfo<Scenario<F>> &info) {
  return info.param.name;
}

template <class F>
void PrintTo(const Scenario<F> &s, std::ostream *os) {
  *os << s.name;
}

}  // namespace kqcases
