// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The bus against a local process that misbehaves, in a real kernel: run
// inside the qemu guest as root (kquib.ko and kquib_test.ko loaded), with
// the other party a child process of uid 1000 without capabilities. One
// that never reads does not stop delivery to a healthy peer; one that
// fills its share of the peer tables leaves room for a later daemon, and
// its exit frees everything however its sockets go; a restart never loses
// its new announcement; failed sends flood no kernel log; a squatter on
// the log collector's id gets no kernel record, and kquibctl log shows
// only the kernel's records, every control character escaped.
#include "guest_util.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "kquib/kquib_endpoint.h"

using namespace kqguest;

namespace {

constexpr uid_t kUser = 1000;

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start a process of another user";
    if (!module_loaded("kquib") || !module_loaded("kquib_test"))
      GTEST_SKIP() << "kquib.ko and kquib_test.ko must be loaded";
  }
};

// A child process that runs body as uid kUser without capabilities. The
// two talk through pipes, a byte or a 32-bit value at a time; every read
// waits at most 60 s.
class Unprivileged {
 public:
  explicit Unprivileged(std::function<int(Unprivileged &)> body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      in_ = down[0];
      out_ = up[1];
      if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(90);
      _exit(body(*this));
    }
    close(down[0]);
    close(up[1]);
    out_ = down[1];
    in_ = up[0];
  }
  ~Unprivileged() {
    kill9();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  Unprivileged(const Unprivileged &) = delete;
  Unprivileged &operator=(const Unprivileged &) = delete;

  bool send(uint32_t v) { return write(out_, &v, sizeof(v)) == ssize_t(sizeof(v)); }
  // The next value, or ~0 when none came in time.
  uint32_t next() {
    uint32_t v = ~0u;
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1 || read(in_, &v, sizeof(v)) != ssize_t(sizeof(v))) return ~0u;
    return v;
  }
  // The child's exit status (-1: killed or not started).
  int wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGKILL: the sockets go as the process dies, no goodbye.
  void kill9() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// A read-only module parameter of kquib (a counter), or ~0.
uint32_t kquib_param(const char *name) {
  std::ifstream in(std::string("/sys/module/kquib/parameters/") + name);
  uint32_t v = ~0u;
  in >> v;
  return v;
}

// The kernel log as it is now.
std::string kernel_log() {
  int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
  if (size <= 0) return "";
  std::string buf(size_t(size), '\0');
  int n = klogctl(3, buf.data(), size);  // SYSLOG_ACTION_READ_ALL
  buf.resize(n > 0 ? size_t(n) : 0);
  return buf;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Messages of msg_id waiting at p (taken).
size_t take_count(RawPeer &p, uint32_t msg_id) {
  size_t n = 0;
  Received r;
  while (p.recv(r, 0))
    if (r.raw.size() >= 40 && r.msg_id() == msg_id) n++;
  return n;
}

// The receive buffer of p: force (root) sets it beyond the system's limit.
void set_rcvbuf(RawPeer &p, int bytes, bool force) {
  setsockopt(p.fd(), SOL_SOCKET, force ? SO_RCVBUFFORCE : SO_RCVBUF, &bytes, sizeof(bytes));
}

// Records the announcements a library endpoint takes in.
struct Announced {
  std::vector<uint32_t> from;
  bool has(uint32_t id) const { return std::find(from.begin(), from.end(), id) != from.end(); }
};
void watch_announce(kquib_endpoint *, const void *frame, uint32_t len, uint32_t sender, void *user) {
  if (len >= 24 && rd16(static_cast<const uint8_t *>(frame) + BUS_OFF_MSG_ID) == BUS_MSG_ANNOUNCE)
    static_cast<Announced *>(user)->from.push_back(sender);
}

// Takes in what is waiting at ep until nothing came for 200 ms.
void take_all(kquib_endpoint *ep) {
  pollfd p{kquib_fd(ep), POLLIN, 0};
  while (poll(&p, 1, 200) > 0 && kquib_dispatch(ep) > 0) {
  }
}

// A peer of uid 1000 announces the id after a healthy peer did (so it comes
// first in the tables) and never reads. Every message still reaches the
// healthy peer, from the kernel and from a library endpoint; the senders
// report the failure and count the skips.
TEST_F(Hostile, APeerThatNeverReadsDoesNotStopDeliveryToAHealthyOne) {
  constexpr uint32_t id = 60, n = 300;
  kquib_endpoint *sender = kquib_create(6200);
  ASSERT_NE(sender, nullptr) << strerror(errno);
  Announced seen;
  ASSERT_EQ(kquib_set_monitor(sender, watch_announce, &seen), BUS_OK);
  RawPeer healthy(6201, 0), ctl(6203, 0);
  ASSERT_TRUE(healthy.ok() && ctl.ok());
  set_rcvbuf(healthy, 8 << 20, true);
  ASSERT_TRUE(healthy.announce({id}));
  Unprivileged deaf([](Unprivileged &u) {
    RawPeer p(6202, 0);
    if (!p.ok()) return 2;
    set_rcvbuf(p, 1024, false);
    if (!p.announce({id})) return 3;
    u.send(1);
    u.next();  // until told to go
    return 0;
  });
  ASSERT_EQ(deaf.next(), 1u);
  for (int i = 0; i < 50 && !(seen.has(6201) && seen.has(6202)); i++) take_all(sender);
  ASSERT_TRUE(seen.has(6201) && seen.has(6202));

  // The kernel as the sender.
  const uint32_t skips = kquib_param("forward_skips");
  uint32_t failed = 0;
  kqt_reply rep{};
  for (uint32_t i = 0; i < n; i++) {
    ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, id, 4, 0, "", "ping"), rep)) << i;
    if (rep.result != 0) failed++;
  }
  EXPECT_EQ(take_count(healthy, id), size_t(n)) << "kernel sender";
  EXPECT_GT(failed, 0u) << "the deaf peer's queue never filled";
  EXPECT_EQ(kquib_param("forward_skips") - skips, failed);
  std::printf("KQUIB-FIGURE full-queue kernel-sender delivered %zu of %u (skipped %u)\n", size_t(n), n,
              failed);

  // A library endpoint as the sender.
  failed = 0;
  int eagain = 0;
  for (uint32_t i = 0; i < n; i++) {
    errno = 0;
    int32_t rc = kquib_send(sender, id, "pong", 4);
    if (rc != BUS_OK) failed++;
    if (rc == BUS_ERR_FAILED && errno == EAGAIN) eagain++;
    if (i % 50 == 49) {
      EXPECT_EQ(take_count(healthy, id), 50u) << "user sender, up to " << i;
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(eagain, int(failed)) << "errno of a skipped peer";
  EXPECT_EQ(kquib_skipped(sender), failed);
  std::printf("KQUIB-FIGURE full-queue user-sender delivered %u of %u (skipped %u)\n", n, n, failed);
  EXPECT_TRUE(deaf.send(0));
  EXPECT_EQ(deaf.wait(), 0);
  EXPECT_EQ(kquib_destroy(sender), BUS_OK);
}

// The ways a process's sockets go: it exits, it is killed, or it closes
// the sockets that never announced first and then the others.
enum class Release { exit, kill, close_quiet_first };

// A process of uid 1000 announces from more ports than any table holds,
// and holds hundreds of sockets that never announce. It gets its share of
// the kernel's table and of a running library daemon's, no more: a daemon
// started later is known to both and gets its messages. However the
// process's sockets go, its exit frees its whole share: another process
// of the same user gets it all again.
TEST_F(Hostile, AUserThatFillsItsShareLeavesRoomAndItsExitFreesIt) {
  constexpr uint32_t loud = KQUIB_MAX_PEERS + 8, quiet = 300;
  const struct {
    const char *name;
    Release how;
  } cases[] = {
      {"it exits", Release::exit},
      {"it is killed", Release::kill},
      {"it closes the silent sockets first", Release::close_quiet_first},
  };
  RawPeer ctl(6300, 0);
  ASSERT_TRUE(ctl.ok());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kquib_endpoint *running = kquib_create(6301);
    ASSERT_NE(running, nullptr) << strerror(errno);
    take_all(running);
    const uint32_t refused = kquib_param("peers_refused");
    const Release how = c.how;
    Unprivileged attacker([how](Unprivileged &u) {
      std::vector<std::unique_ptr<RawPeer>> silent, talking;
      for (uint32_t i = 0; i < quiet; i++) {
        silent.push_back(std::make_unique<RawPeer>(11000 + i, 0));
        if (!silent.back()->ok()) return 2;
      }
      for (uint32_t i = 0; i < loud; i++) {
        talking.push_back(std::make_unique<RawPeer>(10000 + i, 0));
        if (!talking.back()->ok() || !talking.back()->announce({61})) return 3;
      }
      u.send(1);
      u.next();
      if (how == Release::close_quiet_first) {
        for (auto &p : silent) p->vanish();
        for (auto &p : talking) p->vanish();
      }
      _exit(0);  // no goodbye from any of them
    });
    ASSERT_EQ(attacker.next(), 1u);
    EXPECT_EQ(kquib_param("peers_refused") - refused, loud - KQUIB_USER_PEERS)
        << "the kernel took more than the share";
    take_all(running);

    // A daemon started now: the kernel and the running daemon know it.
    RawPeer daemon(6302, 0);
    ASSERT_TRUE(daemon.ok() && daemon.announce({61, 62}));
    take_all(running);
    kqt_reply rep{};
    ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, 62, 1, 0, "", "k"), rep));
    EXPECT_EQ(rep.result, 0);
    EXPECT_EQ(take_count(daemon, 62), 1u) << "the kernel did not take the later daemon";
    EXPECT_EQ(kquib_send(running, 62, "u", 1), BUS_OK);
    EXPECT_EQ(take_count(daemon, 62), 1u) << "the running daemon did not take the later daemon";
    std::printf("KQUIB-FIGURE share later-daemon (%s) kernel 1 of 1, library 1 of 1\n", c.name);

    if (c.how == Release::kill) {
      attacker.kill9();
    } else {
      EXPECT_TRUE(attacker.send(0));
      EXPECT_EQ(attacker.wait(), 0);
    }
    // The same user again, on other ports: its whole share is free.
    const uint32_t before = kquib_param("peers_refused");
    Unprivileged again([](Unprivileged &u) {
      std::vector<std::unique_ptr<RawPeer>> mine;
      for (uint32_t i = 0; i < KQUIB_USER_PEERS; i++) {
        mine.push_back(std::make_unique<RawPeer>(12000 + i, 0));
        if (!mine.back()->ok() || !mine.back()->announce({63})) return 3;
      }
      u.send(1);
      u.next();
      for (auto &p : mine) p->goodbye();
      return 0;
    });
    ASSERT_EQ(again.next(), 1u);
    EXPECT_EQ(kquib_param("peers_refused"), before) << "the exit left entries of the user behind";
    EXPECT_TRUE(again.send(0));
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(daemon.goodbye());
    EXPECT_EQ(kquib_destroy(running), BUS_OK);
  }
}

// A daemon restarts: one thread closes its socket on the port while
// another binds the port anew and announces at once. The kernel keeps the
// new announcement every time, however the release of the old socket and
// the new announcement meet.
TEST_F(Hostile, ARestartNeverLosesItsNewAnnouncement) {
  constexpr int rounds = 200;
  constexpr uint32_t port = 6400, id = 64;
  RawPeer ctl(6401, 0);
  ASSERT_TRUE(ctl.ok());
  int lost = 0;
  for (int round = 0; round < rounds; round++) {
    auto old = std::make_unique<RawPeer>(port, 0);
    ASSERT_TRUE(old->ok() && old->announce({id})) << round;
    std::atomic<int> go{0};
    std::unique_ptr<RawPeer> fresh;
    std::thread closer([&] {
      while (!go.load()) sched_yield();
      old->vanish();
    });
    std::thread binder([&] {
      while (!go.load()) sched_yield();
      for (int tries = 0; tries < 1000000; tries++) {
        auto p = std::make_unique<RawPeer>(port, 0);
        if (p->ok()) {
          p->announce({id});
          fresh = std::move(p);
          return;
        }
        sched_yield();
      }
    });
    go.store(1);
    closer.join();
    binder.join();
    ASSERT_TRUE(fresh) << "the port never came free";
    kqt_reply rep{};
    ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_SEND, id, 1, 0, "", "r"), rep));
    if (take_count(*fresh, id) != 1) lost++;
    EXPECT_TRUE(fresh->goodbye());
  }
  EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
  std::printf("KQUIB-FIGURE restart lost %d of %d\n", lost, rounds);
}

// A process that makes the kernel's sends fail on purpose (hellos from a
// socket that never reads, each answered) and that makes room in a full
// share with its own goodbye over and over gets only a few lines into the
// kernel log: the rate limit holds (earlier tests may have used up the
// current interval's lines already), and the lines are the documented
// ones.
TEST_F(Hostile, FailedSendsAndRefusalsStayWithinTheLogRateLimit) {
  const std::string error_line = "error:sock_send_netlink return < 0 | error";
  const std::string full_line = "peer table full: announcement refused | error";
  const std::string before = kernel_log();
  const auto start = std::chrono::steady_clock::now();
  Unprivileged flood([](Unprivileged &) {
    RawPeer deaf(6500, 0);
    if (!deaf.ok()) return 2;
    set_rcvbuf(deaf, 1024, false);
    for (int i = 0; i < 20000; i++)
      if (!deaf.send(BUS_MSG_HELLO, nullptr, 0)) return 3;
    std::vector<std::unique_ptr<RawPeer>> mine;
    for (uint32_t i = 0; i < KQUIB_USER_PEERS; i++) {
      mine.push_back(std::make_unique<RawPeer>(13000 + i, 0));
      if (!mine.back()->ok() || !mine.back()->announce({65})) return 4;
    }
    RawPeer extra(13500, 0);
    for (int i = 0; i < 2000; i++) {
      if (!extra.announce({65}) || !mine[0]->goodbye() || !mine[0]->announce({65})) return 5;
    }
    for (auto &p : mine) p->goodbye();
    return 0;
  });
  EXPECT_EQ(flood.wait(), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string after = kernel_log();
  ASSERT_GE(after.size(), 0u);
  // Lines that came in meanwhile (the log only grows here: it holds far
  // more than what this adds).
  const int errors = count_of(after, error_line) - count_of(before, error_line);
  const int full = count_of(after, full_line) - count_of(before, full_line);
  const int intervals = int(seconds / 5) + 2;
  EXPECT_LE(errors, 10 * intervals) << seconds << " s";
  EXPECT_LE(full, intervals) << seconds << " s";
  // Every kquib line that came in is one of the documented texts, or the
  // kernel's own note of lines held back.
  const std::string added = after.substr(after.size() >= before.size() ? before.size() : 0);
  for (size_t at = 0; at < added.size();) {
    size_t end = added.find('\n', at);
    if (end == std::string::npos) end = added.size();
    const std::string line = added.substr(at, end - at);
    if (line.find("| error") != std::string::npos) {
      EXPECT_TRUE(line.find(error_line) != std::string::npos || line.find(full_line) != std::string::npos ||
                  line.find("nlmsg_new() failed") != std::string::npos)
          << line;
    }
    at = end + 1;
  }
  std::printf("KQUIB-FIGURE log-flood %d error lines and %d full lines in %.1f s\n", errors, full, seconds);
}

// A process of uid 1000 binds 5000, the log collector's id, and announces
// the log message: the kernel sends it no record.
TEST_F(Hostile, ASquatterOnTheLogIdGetsNoKernelRecord) {
  RawPeer ctl(6600, 0);
  ASSERT_TRUE(ctl.ok());
  Unprivileged squatter([](Unprivileged &u) {
    RawPeer c(BUS_LOG_ENDPOINT, 0);
    if (!c.ok() || !c.announce({BUS_MSG_LOG})) return 2;
    u.send(1);
    u.next();  // the kernel has pushed its record by now
    u.send(uint32_t(take_count(c, BUS_MSG_LOG)));
    c.goodbye();
    return 0;
  });
  ASSERT_EQ(squatter.next(), 1u);
  kqt_reply rep{};
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_PUSH_LOG, 3, 7, 0, "secret", "for the collector only"), rep));
  EXPECT_EQ(rep.result, 0);
  EXPECT_TRUE(squatter.send(0));
  const uint32_t got = squatter.next();
  EXPECT_EQ(got, 0u) << "records the squatter received";
  std::printf("KQUIB-FIGURE squatter got %u of 1 kernel records\n", got);
  EXPECT_EQ(squatter.wait(), 0);
}

// kquibctl log as the collector: a record that a process of uid 1000 sends
// to 5000 is not the kernel's and is neither shown nor counted; the
// kernel's records show every control character escaped, C1 controls
// included, raw or UTF-8 encoded. Output that cannot be written ends the
// tool with status 1 and a message.
TEST_F(Hostile, KquibctlLogShowsOnlyTheKernelsRecordsWithControlsEscaped) {
  if (access(tool_path().c_str(), X_OK) != 0) GTEST_SKIP() << "no kquibctl here";
  RawPeer ctl(6700, 0), watcher(6701, 1);
  ASSERT_TRUE(ctl.ok() && watcher.ok());
  ToolRun tool({"-n", "2", "-t", "60", "log"});
  ASSERT_TRUE(collector_started(tool, watcher));

  Unprivileged forger([](Unprivileged &u) {
    RawPeer f(6702, 0);
    if (!f.ok()) return 2;
    bus_log_record rec{};
    rec.level = 1;
    std::strcpy(rec.tag, "kernel");
    std::strcpy(rec.text, "forged by a user");
    auto frame = make_frame(0, BUS_MSG_LOG, &rec, sizeof(rec), BUS_LOG_ENDPOINT);
    // As itself, and with an envelope that claims to be the kernel.
    if (!f.send_raw(envelope(frame, 6702), 0, BUS_LOG_ENDPOINT)) return 3;
    if (!f.send_raw(envelope(frame, 0), 0, BUS_LOG_ENDPOINT)) return 4;
    u.send(1);
    return 0;
  });
  ASSERT_EQ(forger.next(), 1u);
  EXPECT_EQ(forger.wait(), 0);
  kqt_reply rep{};
  const std::string text = "csi \x1b[2J c1 \x9b" "2J utf8-c1 \xc2\x9b" "2J nl \n bs \\ ok \xc3\xa9";
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_PUSH_LOG, 4, 1, 0, "esc\x1b", text), rep));
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_PUSH_LOG, 5, 2, 0, "last", "second"), rep));
  std::string first = read_line(tool.out), second = read_line(tool.out);
  EXPECT_EQ(tool.wait(), 0);
  ASSERT_GE(first.size(), 20u) << first;
  EXPECT_EQ(first.substr(20),
            "level 4 code 1 [esc\\x1b] csi \\x1b[2J c1 \\x9b2J utf8-c1 \\xc2\\x9b2J nl \\x0a bs \\\\ ok "
            "\xc3\xa9");
  ASSERT_GE(second.size(), 20u) << second;
  EXPECT_EQ(second.substr(20), "level 5 code 2 [last] second");
  for (unsigned char c : first + second) EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != 0x9b) << int(c);

  // Output that cannot be written.
  ToolRun full({"-n", "1", "-t", "60", "log"}, "/dev/full");
  ASSERT_TRUE(collector_started(full, watcher));
  ASSERT_TRUE(ctl.command(make_cmd(KQT_OP_PUSH_LOG, 3, 7, 0, "t", "to a full disk"), rep));
  EXPECT_EQ(read_line(full.err), "kquibctl: cannot write the output: No space left on device");
  EXPECT_EQ(full.wait(), 1);
}

}  // namespace
