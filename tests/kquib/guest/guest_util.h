/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Helpers for the programs that run inside the qemu guest: raw netlink
// peers of protocol 30 (the envelope as user space sees it), frames built
// with the bus core, commands to the test module, module loading, and
// kquibctl run as a child.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../bus_wire.h"
#include "core/bus_endpoint.h"
#include "kernel/kquib.h"
#include "kernel/test_modules/kquib_test_proto.h"

namespace kqguest {

using namespace kqwire;

// A user-space netlink socket of protocol 30 bound to `port`, joined to
// the groups in `groups` (bit g-1 = group g). Says goodbye on destruction
// if it announced anything, so the kernel's peer table stays clean.
class RawPeer {
 public:
  RawPeer(uint32_t port, uint32_t groups) : port_(port) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KQUIB_NETLINK_PROTO);
    if (fd_ < 0) return;
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    a.nl_groups = groups;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawPeer() {
    if (fd_ >= 0 && announced_) send(BUS_MSG_GOODBYE, nullptr, 0);
    if (fd_ >= 0) close(fd_);
  }
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t port() const { return port_; }
  int fd() const { return fd_; }

  // Raw bytes to the kernel (port 0) or to another port, and to group
  // `group` (bit mask).
  bool send_raw(const std::vector<uint8_t> &m, uint32_t group = 0, uint32_t port = 0) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    to.nl_groups = group;
    return sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
           ssize_t(m.size());
  }
  bool send(uint32_t msg_id, const void *payload, uint32_t len, uint32_t group = 0) {
    return send_raw(envelope(make_frame(port_, msg_id, payload, len), port_), group);
  }
  // A broadcast announcement: netlink also hands it to the kernel (port 0).
  bool announce(const std::vector<uint32_t> &ids) {
    auto p = ids_payload(ids);
    announced_ = true;
    return send(BUS_MSG_ANNOUNCE, p.data(), uint32_t(p.size()), 1u << (BUS_MSG_ANNOUNCE - 1));
  }
  bool goodbye() {
    announced_ = false;
    return send(BUS_MSG_GOODBYE, nullptr, 0);
  }
  // Closes the socket as a crashing process would: no goodbye.
  void vanish() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool recv(Received &out, int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    std::vector<uint8_t> buf(16 + BUS_MAX_FRAME + 64);
    sockaddr_nl from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 16) return false;
    buf.resize(size_t(n));
    out.raw = std::move(buf);
    out.from = from.nl_pid;
    return true;
  }
  // The next message with this id, keeping the others in `skipped`.
  bool recv_id(uint32_t msg_id, Received &out, std::vector<Received> *skipped = nullptr,
               int timeout_ms = 5000) {
    for (;;) {
      Received r;
      if (!recv(r, timeout_ms)) return false;
      if (r.raw.size() >= 40 && r.msg_id() == msg_id) {
        out = std::move(r);
        return true;
      }
      if (skipped) skipped->push_back(std::move(r));
    }
  }
  void drain() {
    Received r;
    while (recv(r, 0)) {
    }
  }

  // A command to the test module, and its reply; other messages that
  // arrive first are kept in `skipped`.
  bool command(const kqt_cmd &cmd, kqt_reply &reply, std::vector<Received> *skipped = nullptr) {
    if (!send(KQT_ID_CMD, &cmd, sizeof(cmd))) return false;
    Received r;
    if (!recv_id(KQT_ID_REPLY, r, skipped)) return false;
    if (r.payload_len() != sizeof(reply) || !r.verifies()) return false;
    std::memcpy(&reply, r.payload(), sizeof(reply));
    return true;
  }

 private:
  int fd_ = -1;
  uint32_t port_;
  bool announced_ = false;
};

// That r is the whole netlink message of `frame` as it arrives: the
// envelope from `pid` (type 30, no flags, sequence 0), the frame byte for
// byte, and zero bytes up to a multiple of 4.
inline void expect_message(const Received &r, const std::vector<uint8_t> &frame, uint32_t pid) {
  ASSERT_EQ(r.raw.size(), (16 + frame.size() + 3) & ~size_t(3));
  EXPECT_EQ(r.nlmsg_len(), frame.size());
  EXPECT_EQ(r.type(), KQUIB_NETLINK_TYPE);
  EXPECT_EQ(r.flags(), 0);
  EXPECT_EQ(r.seq(), 0u);
  EXPECT_EQ(r.pid(), pid);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), r.raw.begin() + 16)) << "the frame differs";
  EXPECT_TRUE(std::all_of(r.raw.begin() + 16 + long(frame.size()), r.raw.end(),
                          [](uint8_t c) { return c == 0; }))
      << "the padding is not zero";
}

// Payloads of the lengths that meet every case of framing: none, an
// unaligned trailer, the padding of the envelope, and the largest.
inline std::vector<std::vector<uint8_t>> framing_payloads() {
  std::vector<std::vector<uint8_t>> v;
  for (size_t n : {0u, 1u, 5u, 7u, 8u, 204u, 8191u, BUS_MAX_PAYLOAD}) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 29 + n);
    v.push_back(std::move(p));
  }
  return v;
}

inline kqt_cmd make_cmd(uint32_t op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                        const std::string &tag = "", const std::string &text = "") {
  kqt_cmd cmd{};
  cmd.op = op;
  cmd.a = a;
  cmd.b = b;
  cmd.c = c;
  std::strncpy(cmd.tag, tag.c_str(), sizeof(cmd.tag) - 1);
  std::strncpy(cmd.text, text.c_str(), sizeof(cmd.text) - 1);
  return cmd;
}

inline bool module_loaded(const char *name) {
  std::ifstream in("/proc/modules");
  std::string line;
  std::string want = std::string(name) + " ";
  while (std::getline(in, line))
    if (line.compare(0, want.size(), want) == 0) return true;
  return false;
}

// finit_module / delete_module: 0 or -errno.
inline int load_module(const std::string &path, const char *params = "") {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = int(syscall(SYS_finit_module, fd, params, 0));
  int e = errno;
  close(fd);
  return r == 0 ? 0 : -e;
}
inline int unload_module(const char *name) {
  return syscall(SYS_delete_module, name, O_NONBLOCK) == 0 ? 0 : -errno;
}

inline std::string module_dir() {
  const char *d = getenv("KQUIB_MODULES");
  return d ? d : "/modules";
}

// The kquibctl under test.
inline std::string tool_path() {
  const char *t = getenv("KQUIB_TOOL");
  return t ? t : "/bin/kquibctl";
}

// kquibctl started with args, its stdout through a pipe (or into the file
// out_path) and its stderr through another; waited for when it goes.
class ToolRun {
 public:
  explicit ToolRun(std::vector<std::string> args, const char *out_path = nullptr) {
    int o[2], e[2];
    if (pipe(o) != 0) return;
    if (pipe(e) != 0) {
      close(o[0]);
      close(o[1]);
      return;
    }
    const std::string path = tool_path();
    pid = fork();
    if (pid == 0) {
      int to = out_path ? open(out_path, O_WRONLY) : o[1];
      if (to < 0) _exit(126);
      dup2(to, 1);
      dup2(e[1], 2);
      close(o[0]);
      close(e[0]);
      std::vector<char *> argv{const_cast<char *>("kquibctl")};
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~ToolRun() { wait(); }
  ToolRun(const ToolRun &) = delete;
  ToolRun &operator=(const ToolRun &) = delete;
  // The exit status (-1: killed, or not started).
  int wait() {
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    out = err = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid = -1;
  int out = -1, err = -1;
};

// One line from fd without its end, waiting at most 20 s for each byte.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  pollfd pf{fd, POLLIN, 0};
  while (poll(&pf, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Whether kquibctl log, started as run, is ready for records: it said so,
// and watcher (a peer of group 1) heard it, endpoint 5000, announce the
// log id 34. The tool says it once its announcement went out, which the
// kernel takes in synchronously; the broadcast comes to watcher as well.
inline bool collector_started(ToolRun &run, RawPeer &watcher) {
  if (run.pid <= 0) return false;
  EXPECT_EQ(read_line(run.err), "kquibctl: collecting log records as endpoint 5000");
  for (int i = 0; i < 5; i++) {
    Received a;
    if (!watcher.recv_id(BUS_MSG_ANNOUNCE, a)) return false;
    auto ids = a.ids();
    if (a.from == BUS_LOG_ENDPOINT && std::find(ids.begin(), ids.end(), 34u) != ids.end()) return true;
  }
  return false;
}

}  // namespace kqguest
