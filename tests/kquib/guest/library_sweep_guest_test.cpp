// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// libkquib over its netlink transport under the failure sweep, against the
// kquib module in a real kernel (run inside the qemu guest as root, with
// kquib.ko and kquib_test.ko loaded). The program links the library's test
// archive, whose socket, setsockopt, bind, sendmsg, recvmsg and mutex calls
// go through the fault seam (seams/kquib_fault_seam.h), and the bus core's
// allocation seam. kquib_create, the first attach and the last detach of
// an id, kquib_send and kquib_sendto, kquib_dispatch and kquib_destroy are
// swept: a failed call gives its documented result (NULL and the failing
// call's errno, a bus code), leaves no descriptor, block or mutex behind,
// and the endpoint does what it reported it can do. Netlink delivery to a
// socket happens inside the sender's sendmsg and the kernel answers inside
// it too, so everything sent is waiting when the call returns: the checks
// dispatch without waiting.
#include "guest_util.h"

#include <cerrno>
#include <functional>
#include <memory>

#include "../bus_faults.h"
#include "../user/library_faults.h"
#include "kquib/kquib_endpoint.h"
#include "support/fault_sweep.h"

using namespace kqguest;
using namespace kqfaults;

namespace {

// Blocks of the bus core and the library, and the library's mutexes and
// condition variables (descriptors are counted by the sweep itself).
int64_t held() {
  return bus_platform_live_blocks() + (int64_t{kquib_fault_live_objects()} << 32);
}

fault_source allocations() {
  fault_source s = bus_alloc_faults();
  s.live = held;
  return s;
}

fault_source seam(unsigned kinds, const char *name) {
  return library_seam_faults(kinds, name, held);
}

struct Got {
  int calls = 0;
  uint32_t sender = 0;
  std::string payload;
};

void on_msg(kquib_endpoint *, uint32_t, const void *payload, uint32_t len, uint32_t sender,
            void *user) {
  Got *g = static_cast<Got *>(user);
  g->calls++;
  g->sender = sender;
  g->payload.assign(static_cast<const char *>(payload), len);
}

// The control messages an endpoint took in, by sender.
struct Controls {
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // (msg id, sender)
  bool has(uint32_t msg, uint32_t sender) const {
    for (auto &s : seen)
      if (s.first == msg && s.second == sender) return true;
    return false;
  }
};

void watch(kquib_endpoint *, const void *frame, uint32_t len, uint32_t sender, void *user) {
  if (len >= BUS_HEADER_SIZE)
    static_cast<Controls *>(user)->seen.emplace_back(
        rd16(static_cast<const uint8_t *>(frame) + BUS_OFF_MSG_ID), sender);
}

// Takes in everything waiting; the number of frames.
int drain(kquib_endpoint *ep) {
  int n = 0;
  for (int32_t r; (r = kquib_dispatch(ep)) > 0;) n += r;
  return n;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Whether call `i` (0 first) of the swept kind failed in this run.
bool failed_call(const fault_run &run, uint32_t i) {
  if (!run.armed()) return false;
  return run.persistent() ? i >= run.skip() : i == run.skip();
}

class BusLibrarySweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!module_loaded("kquib") || !module_loaded("kquib_test"))
      GTEST_SKIP() << "kquib.ko and kquib_test.ko must be loaded";
    cmd_ = std::make_unique<RawPeer>(4490, 0);
    ASSERT_TRUE(cmd_->ok()) << strerror(errno);
  }
  void TearDown() override {
    kquib_fault_stop();
    bus_platform_fail_alloc(0, 0);
  }

  // A command to the test module; its result.
  int32_t kernel(uint32_t op, uint32_t a = 0, const std::string &text = "") {
    kqt_reply rep{};
    EXPECT_TRUE(cmd_->command(make_cmd(op, a, uint32_t(text.size()), 0, "", text), rep));
    last_ = rep;
    return rep.result;
  }

  std::unique_ptr<RawPeer> cmd_;
  kqt_reply last_{};
};

// A new endpoint: NULL with the failing call's errno, or one that learns
// the kernel's ids from the answer to its hello, announces what it
// attaches and exchanges messages with the kernel both ways. A hello
// whose sendmsg failed is ignored by creation (the endpoint goes on): the
// endpoint then learns the kernel's ids from its next announcement.
TEST_F(BusLibrarySweep, Creation) {
  bool sends = false;
  std::function<int()> want_errno;
  sweep_scenario s;
  s.name = "kquib_create";
  s.operation = [&](fault_run &run) {
    errno = 0;
    kquib_endpoint *ep = kquib_create(4400);
    const int err = errno;
    run.stop();
    if (!ep) {
      EXPECT_EQ(err, want_errno()) << strerror(err);
      return false;
    }
    Controls controls;
    EXPECT_EQ(kquib_set_monitor(ep, watch, &controls), BUS_OK);
    drain(ep);
    const bool answered = controls.has(BUS_MSG_ANNOUNCE, KQUIB_KERNEL_ENDPOINT);
    EXPECT_TRUE(answered || (sends && run.failed() > 0)) << "the kernel did not answer the hello";

    Got got;
    EXPECT_EQ(kquib_attach(ep, 47, on_msg, &got), BUS_OK);
    EXPECT_EQ(kernel(KQT_OP_SEND, 47, "abc"), 0);
    drain(ep);
    EXPECT_EQ(got.calls, 1) << "the kernel did not learn the attached id";
    EXPECT_EQ(got.sender, KQUIB_KERNEL_ENDPOINT);
    if (!answered) {
      EXPECT_EQ(kernel(KQT_OP_ATTACH, 48), 0);  // the kernel announces
      drain(ep);
    }
    kernel(KQT_OP_STATS);
    EXPECT_EQ(kquib_send(ep, KQT_ID_RECORD, "four", 4), BUS_OK);
    kernel(KQT_OP_STATS);
    EXPECT_EQ(last_.v1, 1u) << "the endpoint did not learn the kernel's ids";
    EXPECT_EQ(last_.v2, 4400u);
    if (!answered) {
      EXPECT_EQ(kernel(KQT_OP_DETACH, 48), 0);
    }
    EXPECT_EQ(kquib_destroy(ep), BUS_OK);
    return answered;
  };

  // The creation's own announcement may go missing (it lists control ids
  // only), so a run may succeed with an allocation or a send failed.
  want_errno = [] { return ENOMEM; };
  sweep_both_modes(allocations(), s);
  want_errno = [] { return kquib_fault_last_error(); };
  sends = true;
  sweep_both_modes(seam(KQUIB_FAULT_SEND, "sendmsg"), s);
  sends = false;
  s.strict = true;
  sweep_both_modes(seam(KQUIB_FAULT_SOCKET, "socket"), s);
  sweep_both_modes(seam(KQUIB_FAULT_SOCKOPT, "setsockopt"), s);
  sweep_both_modes(seam(KQUIB_FAULT_BIND, "bind"), s);
  sweep_both_modes(seam(KQUIB_FAULT_MUTEX, "mutex set-up"), s);
}

// The first attach of an id: BUS_ERR_NOMEM and the kernel does not forward
// it, or attached and forwarded to. An announcement whose sendmsg failed
// leaves the kernel unaware of the id (an endpoint's own announcements are
// not checked). Then the last detach: always 0; the kernel stops
// forwarding the id, or (its announcement lost) forwards frames that no
// handler gets.
TEST_F(BusLibrarySweep, FirstAttachAndLastDetach) {
  kquib_endpoint *ep = nullptr;
  Got got;
  bool sends = false;
  sweep_scenario attach;
  attach.name = "kquib_attach of a first handler";
  attach.strict = true;
  attach.prepare = [&] {
    ep = kquib_create(4401);
    ASSERT_NE(ep, nullptr) << strerror(errno);
    drain(ep);
  };
  attach.operation = [&](fault_run &run) {
    got = Got();
    const int32_t rc = kquib_attach(ep, 47, on_msg, &got);
    run.stop();
    if (rc != BUS_OK) {
      EXPECT_EQ(rc, BUS_ERR_NOMEM);
    }
    EXPECT_EQ(kernel(KQT_OP_SEND, 47, "x"), 0);
    drain(ep);
    if (rc == BUS_OK) {
      EXPECT_TRUE(got.calls == 1 || (sends && run.failed() > 0)) << got.calls;
      EXPECT_EQ(kquib_detach(ep, 47, on_msg, &got), BUS_OK);
      drain(ep);
    } else {
      EXPECT_EQ(got.calls, 0);
    }
    return rc == BUS_OK && got.calls == 1;
  };
  attach.cleanup = [&] {
    EXPECT_EQ(kquib_destroy(ep), BUS_OK);
    ep = nullptr;
  };
  sweep_both_modes(allocations(), attach);
  sends = true;
  sweep_both_modes(seam(KQUIB_FAULT_SEND, "sendmsg"), attach);

  sweep_scenario detach;
  detach.name = "kquib_detach of the last handler";
  detach.strict = true;
  detach.prepare = [&] {
    attach.prepare();
    got = Got();
    ASSERT_EQ(kquib_attach(ep, 47, on_msg, &got), BUS_OK);
  };
  detach.operation = [&](fault_run &run) {
    EXPECT_EQ(kquib_detach(ep, 47, on_msg, &got), BUS_OK);
    run.stop();
    got = Got();
    EXPECT_EQ(kernel(KQT_OP_SEND, 47, "x"), 0);
    const bool forwarded = drain(ep) > 0;
    EXPECT_EQ(got.calls, 0) << "a detached handler was called";
    EXPECT_TRUE(!forwarded || run.failed() > 0) << "the kernel kept forwarding";
    EXPECT_EQ(kquib_attach(ep, 47, on_msg, &got), BUS_OK);
    return !forwarded;
  };
  detach.cleanup = attach.cleanup;
  sweep_both_modes(allocations(), detach);
  sweep_both_modes(seam(KQUIB_FAULT_SEND, "sendmsg"), detach);
}

// kquib_send to the endpoint's own handler and to a second endpoint, then
// kquib_sendto the kernel: a sendmsg that fails gives BUS_ERR_FAILED with
// its errno; the frames before it arrive, a kquib_send sends nothing after
// it.
TEST_F(BusLibrarySweep, SendAndSendto) {
  kquib_endpoint *a = nullptr, *b = nullptr;
  Got got_a, got_b;
  sweep_scenario s;
  s.name = "kquib_send and kquib_sendto";
  s.strict = true;
  s.prepare = [&] {
    a = kquib_create(4402);
    b = kquib_create(4403);
    ASSERT_TRUE(a && b) << strerror(errno);
    ASSERT_EQ(kquib_attach(a, 47, on_msg, &got_a), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 47, on_msg, &got_b), BUS_OK);
    drain(a);
    drain(b);
    kernel(KQT_OP_STATS);
  };
  s.operation = [&](fault_run &run) {
    got_a = Got();
    got_b = Got();
    errno = 0;
    const int32_t rc = kquib_send(a, 47, "m", 1);
    const int err = errno;
    errno = 0;
    const int32_t rc_to = kquib_sendto(a, KQT_ID_RECORD, "t", 1, KQUIB_KERNEL_ENDPOINT);
    const int err_to = errno;
    run.stop();
    // sendmsg calls: 0 to a itself, 1 to b, 2 to the kernel.
    const bool local = !failed_call(run, 0), to_b = local && !failed_call(run, 1);
    EXPECT_EQ(rc, to_b ? BUS_OK : BUS_ERR_FAILED);
    if (rc != BUS_OK) {
      EXPECT_EQ(err, EAGAIN);
    }
    EXPECT_EQ(rc_to, failed_call(run, 2) ? BUS_ERR_FAILED : BUS_OK);
    if (rc_to != BUS_OK) {
      EXPECT_EQ(err_to, EAGAIN);
    }
    drain(a);
    drain(b);
    EXPECT_EQ(got_a.calls, local ? 1 : 0);
    EXPECT_EQ(got_b.calls, to_b ? 1 : 0);
    EXPECT_EQ(got_b.sender, to_b ? 4402u : 0u);
    kernel(KQT_OP_STATS);
    EXPECT_EQ(last_.v1, rc_to == BUS_OK ? 1u : 0u);
    return rc == BUS_OK && rc_to == BUS_OK;
  };
  s.cleanup = [&] {
    EXPECT_EQ(kquib_destroy(a), BUS_OK);
    EXPECT_EQ(kquib_destroy(b), BUS_OK);
  };
  sweep_both_modes(seam(KQUIB_FAULT_SEND, "sendmsg"), s);
}

// One dispatch of three waiting messages from raw peers: an announcement
// of an endpoint it did not know, a hello that wants an answer, and a
// message for its handler. What it could not take in waits for the next
// dispatch; an announcement it could not store or a hello it could not
// answer is dropped (the endpoint goes on); the handler is called once
// for every message taken in.
TEST_F(BusLibrarySweep, Dispatch) {
  kquib_endpoint *ep = nullptr;
  std::unique_ptr<RawPeer> peer, asker;
  Got got;
  int owed = 0;  // messages for the handler sent and not yet handled
  sweep_scenario s;
  s.name = "kquib_dispatch";
  s.strict = true;
  s.prepare = [&] {
    ep = kquib_create(4404);
    ASSERT_NE(ep, nullptr) << strerror(errno);
    ASSERT_EQ(kquib_attach(ep, 47, on_msg, &got), BUS_OK);
    drain(ep);
    peer = std::make_unique<RawPeer>(4405, 0);
    asker = std::make_unique<RawPeer>(4406, 0);
    ASSERT_TRUE(peer->ok() && asker->ok());
    owed = 0;
  };
  s.operation = [&](fault_run &run) {
    const auto ids = ids_payload({48});
    EXPECT_TRUE(peer->send_raw(envelope(make_frame(4405, BUS_MSG_ANNOUNCE, ids.data(),
                                                   uint32_t(ids.size()), 4404), 4405), 0, 4404));
    EXPECT_TRUE(asker->send_raw(envelope(make_frame(4406, BUS_MSG_HELLO, nullptr, 0, 4404), 4406),
                                0, 4404));
    EXPECT_TRUE(peer->send_raw(envelope(make_frame(4405, 47, "m", 1, 4404), 4405), 0, 4404));
    owed++;
    got = Got();
    const int32_t n = kquib_dispatch(ep);
    run.stop();
    EXPECT_GE(n, 0);
    // What the run before left, its goodbye, and these three; with every
    // recvmsg failing (an overflow report each time, which no kernel
    // gives), each run of 64 reports counts as one message taken in, up to
    // the batch: the result says more may wait, and more does.
    EXPECT_LE(n, run.persistent() && run.failed() > 0 ? KQUIB_DISPATCH_BATCH : 7);
    owed -= got.calls;
    if (got.calls > 0) {
      EXPECT_EQ(got.sender, 4405u);
    }
    // The message is sent last: while anything waits, it does.
    const bool left = readable(kquib_fd(ep));
    EXPECT_EQ(owed, left ? 1 : 0);

    Received r;
    bool answered = false;
    while (asker->recv(r, 0))
      if (r.msg_id() == BUS_MSG_ANNOUNCE && r.from == 4404) {
        EXPECT_EQ(r.ids(), std::vector<uint32_t>{47});
        answered = true;
      }
    EXPECT_EQ(kquib_send(ep, 48, "k", 1), BUS_OK);
    bool learnt = false;
    while (peer->recv(r, 0)) learnt = learnt || (r.msg_id() == 48 && r.from == 4404);
    // Forgotten again, so that the next run meets it as a new peer.
    EXPECT_TRUE(peer->send_raw(envelope(make_frame(4405, BUS_MSG_GOODBYE, nullptr, 0, 4404), 4405),
                               0, 4404));
    if (!left) drain(ep);
    return !left && owed == 0 && answered && learnt;
  };
  s.cleanup = [&] {
    drain(ep);
    EXPECT_EQ(kquib_destroy(ep), BUS_OK);
    peer.reset();
    asker.reset();
  };
  sweep_both_modes(allocations(), s);
  sweep_both_modes(seam(KQUIB_FAULT_SEND, "sendmsg"), s);
  // The receive after the last message finds nothing anyway: failing it
  // changes nothing.
  s.strict = false;
  sweep_both_modes(seam(KQUIB_FAULT_RECV, "recvmsg"), s);
}

// kquib_destroy always succeeds and closes its sockets. A goodbye whose
// sendmsg failed leaves a peer with a stale entry: its next send finds the
// socket gone, forgets it and still reaches the endpoint behind it.
TEST_F(BusLibrarySweep, Destroy) {
  kquib_endpoint *p1 = nullptr, *p2 = nullptr;
  Got got1, got2;
  Controls controls;
  sweep_scenario s;
  s.name = "kquib_destroy";
  s.strict = true;
  s.arms_itself = true;
  s.prepare = [&] {
    p1 = kquib_create(4407);
    p2 = kquib_create(4408);
    ASSERT_TRUE(p1 && p2) << strerror(errno);
    ASSERT_EQ(kquib_attach(p2, 47, on_msg, &got2), BUS_OK);
    ASSERT_EQ(kquib_set_monitor(p1, watch, &controls), BUS_OK);
    drain(p1);
    drain(p2);
  };
  s.operation = [&](fault_run &run) {
    kquib_endpoint *ep = kquib_create(4409);
    EXPECT_NE(ep, nullptr) << strerror(errno);
    if (!ep) return false;
    EXPECT_EQ(kquib_attach(ep, 47, on_msg, &got1), BUS_OK);
    drain(p1);  // p1 learns 4409 after 4408: it is tried first
    drain(ep);
    controls.seen.clear();
    const int fds = testsupport::open_descriptors();
    run.arm_here();
    EXPECT_EQ(kquib_destroy(ep), BUS_OK);
    run.stop();
    EXPECT_EQ(testsupport::open_descriptors(), fds - 3);
    drain(p1);
    const bool heard = controls.has(BUS_MSG_GOODBYE, 4409);
    EXPECT_TRUE(heard || run.failed() > 0);
    got1 = Got();
    got2 = Got();
    EXPECT_EQ(kquib_send(p1, 47, "z", 1), BUS_OK);
    EXPECT_EQ(kquib_send(p1, 47, "z", 1), BUS_OK);
    drain(p2);
    EXPECT_EQ(got2.calls, 2);
    EXPECT_EQ(got1.calls, 0);
    return heard;
  };
  s.cleanup = [&] {
    EXPECT_EQ(kquib_destroy(p1), BUS_OK);
    EXPECT_EQ(kquib_destroy(p2), BUS_OK);
  };
  sweep_both_modes(seam(KQUIB_FAULT_SEND, "sendmsg"), s);
}

}  // namespace
