// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The bus daemon example (examples/bus_daemon) against the kquib module in
// a real kernel, as built out of the tree from the installed package (with
// CMake and with pkg-config): each build runs as an unprivileged daemon,
// the kernel peer module kquib_example_peer.ko sends it requests through
// kquib's exports and checks the answers, and the daemon's output shows
// what it received. Runs as root (it loads the module) with kquib.ko
// loaded; the daemons come from KQUIB_BUS_DAEMONS (paths, blank-separated).
#include "guest_util.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

namespace {

using kqguest::load_module;
using kqguest::module_dir;
using kqguest::module_loaded;
using kqguest::unload_module;

constexpr const char *peer_module = "kquib_example_peer";
constexpr uid_t daemon_uid = 1000;

std::vector<std::string> daemons() {
  std::vector<std::string> out;
  const char *list = getenv("KQUIB_BUS_DAEMONS");
  std::stringstream words(list ? list : "");
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

std::string param_path(const char *name) {
  return std::string("/sys/module/") + peer_module + "/parameters/" + name;
}

// Writes the daemon's id to the peer's run parameter: the whole exchange
// runs inside this write. Then the result it left.
std::string run_exchange(uint32_t id) {
  int fd = open(param_path("run").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open run: " + std::string(strerror(errno));
  std::string v = std::to_string(id);
  ssize_t n = write(fd, v.data(), v.size());
  close(fd);
  if (n != ssize_t(v.size())) return "write to run failed";
  std::ifstream in(param_path("result"));
  std::string line;
  std::getline(in, line);
  return line;
}

// A daemon process whose stdout and stderr come back through one pipe.
struct Daemon {
  pid_t pid = -1;
  int out = -1;
  std::string seen;

  bool start(const std::string &path, uint32_t id) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      close(p[0]);
      if (setgroups(0, nullptr) != 0 || setgid(daemon_uid) != 0 || setuid(daemon_uid) != 0)
        _exit(126);
      std::string arg = std::to_string(id);
      execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(p[1]);
    out = p[0];
    return pid > 0;
  }
  // Reads until `line` is a whole line of the output (20 s at most).
  bool wait_line(const std::string &line) {
    for (int i = 0; i < 200; i++) {
      if (seen.find(line + "\n") != std::string::npos) return true;
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    return seen.find(line + "\n") != std::string::npos;
  }
  // Stops it with SIGTERM; its exit status (-1 when it had to be killed).
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    char buf[512];
    bool ended = false;  // the output ended: the daemon is exiting
    for (int i = 0; i < 200 && !ended; i++) {
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0)
        ended = true;
      else
        seen.append(buf, size_t(n));
    }
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ended) status = -1;
    close(out);
    pid = -1;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class ExampleDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading the peer module needs root";
    if (!module_loaded("kquib")) GTEST_SKIP() << "kquib.ko must be loaded";
    if (daemons().empty()) GTEST_SKIP() << "no bus daemon builds were given (KQUIB_BUS_DAEMONS)";
    if (!module_loaded(peer_module)) {
      ASSERT_EQ(load_module(module_dir() + "/" + peer_module + ".ko"), 0);
    }
  }
  void TearDown() override {
    if (module_loaded(peer_module)) {
      EXPECT_EQ(unload_module(peer_module), 0);
    }
  }
};

TEST_F(ExampleDaemon, AnswersTheKernelsRequestsAndPrintsWhatItReceives) {
  uint32_t id = 4310;
  for (const std::string &path : daemons()) {
    SCOPED_TRACE(path);
    Daemon d;
    ASSERT_TRUE(d.start(path, id));
    ASSERT_TRUE(d.wait_line("bus: endpoint " + std::to_string(id) + " ready")) << d.seen;
    EXPECT_EQ(run_exchange(id), "pass 7") << d.seen;
    // The last step was a notice to every endpoint that handles notices.
    ASSERT_TRUE(d.wait_line("bus: notice from 0: bye from the kernel")) << d.seen;
    EXPECT_EQ(d.stop(), 0) << d.seen;
    for (const std::string &line : std::vector<std::string>{
             "bus: request from 0: ping", "bus: answer to 0: pong",
             "bus: request from 0: echo hello bus", "bus: answer to 0: hello bus",
             "bus: request from 0: uptime", "bus: request from 0: notify from the kernel",
             "bus: answer to 0: notified",
             // its own notice: an endpoint's send reaches its own handlers too
             "bus: notice from " + std::to_string(id) + ": from the kernel",
             "bus: request from 0: what",
             "bus: answer to 0: unknown request", "bus: SIGTERM received, leaving the bus",
             "bus: 5 requests, 5 answered, 0 failed, 2 notices"})
      EXPECT_NE(d.seen.find(line + std::string("\n")), std::string::npos) << line << "\n" << d.seen;
    // Gone from the bus: the kernel reaches nobody at that id any more.
    EXPECT_EQ(run_exchange(id).rfind("fail: ping: msg_sendto gave -1", 0), 0u);
    id++;
  }
}

}  // namespace
