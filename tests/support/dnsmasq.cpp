// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/dnsmasq.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/udp_responder.h"

namespace testsupport {

namespace {

// Builds a query with the recursion-desired flag and one question. Each label is preceded by its
// length and the name ends with a zero byte, so "a.bc" becomes 1 a 2 b c 0, followed by type A and
// class IN.
std::vector<uint8_t> a_query(const std::string &name, uint16_t id)
{
    std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00,
                              0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

} // namespace

// Returns the raw reply, or an empty vector on a timeout or a failed send. A reply counts whatever
// its result code, so the name asked for need not exist.
std::vector<uint8_t> dns_probe(const std::string &address, const std::string &name,
                               uint16_t port, int timeout_ms)
{
    if (!is_loopback_address(address))
        return {};
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    uint16_t id = static_cast<uint16_t>(::getpid() ^ 0x5a5a);
    auto q = a_query(name, id);
    std::vector<uint8_t> reply;
    if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) >=
        0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            // On a timeout or an interrupted poll the loop goes back to the deadline check, which
            // alone decides when to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            uint8_t buf[1500];
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0,
                                   reinterpret_cast<struct sockaddr *>(&from), &len);
            // Datagrams from another sender or with another id are dropped, and the wait goes on
            // with the time that is left.
            if (n >= 2 && from.sin_addr.s_addr == to.sin_addr.s_addr &&
                from.sin_port == to.sin_port && buf[0] == (id >> 8) && buf[1] == (id & 0xff)) {
                reply.assign(buf, buf + n);
                break;
            }
        }
    }
    ::close(fd);
    return reply;
}

std::string dnsmasq::binary()
{
    for (const char *p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"})
        if (::access(p, X_OK) == 0)
            return p;
    return "";
}

dnsmasq::~dnsmasq() { stop(); }

std::string dnsmasq::log() const
{
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string dnsmasq::start(const dnsmasq_config &config)
{
    stop();
    std::string prog = binary();
    if (prog.empty())
        return "dnsmasq is not installed";
    if (config.listen.empty())
        return "no listen address given";
    for (const auto &a : config.listen)
        if (!is_loopback_address(a))
            return "refusing to listen on non-loopback address " + a;

    args_ = {prog,
             "--keep-in-foreground",
             "--conf-file=/dev/null",
             "--no-resolv",
             "--no-hosts",
             "--no-poll",
             "--bind-interfaces",
             "--pid-file=",
             "--log-facility=-",
             "--port=" + std::to_string(config.port),
             "--local=/" + config.domain + "/",
             "--domain=" + config.domain,
             "--local-ttl=" + std::to_string(config.local_ttl)};
    if (::geteuid() == 0)
        args_.push_back("--user=root"); // no switch to an account that may not exist
    for (const auto &a : config.listen)
        args_.push_back("--listen-address=" + a);
    for (const auto &r : config.a_records)
        args_.push_back("--host-record=" + r.first + "," + r.second);
    for (const auto &c : config.cnames)
        args_.push_back("--cname=" + c.first + "," + c.second);
    args_.insert(args_.end(), config.extra_args.begin(), config.extra_args.end());

    char path[] = "/tmp/sysutil-dnsmasq-XXXXXX";
    int log_fd = ::mkstemp(path);
    if (log_fd < 0)
        return "cannot create the log file";
    log_path_ = path;

    // The pointers refer to the strings in args_, which must not change until the exec. The array
    // is built before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char *> argv;
    for (auto &a : args_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        if (devnull >= 0)
            ::close(devnull);
        return "fork failed";
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (devnull >= 0)
            ::dup2(devnull, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    if (devnull >= 0)
        ::close(devnull);
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto &a : config.listen) {
        for (;;) {
            int status;
            // Checked before each probe so that a child that quit at startup is reported at once
            // with its log. pid_ is reset because the child is now reaped and its number may be
            // given to another process.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "dnsmasq exited: " + log();
            }
            if (!dns_probe(a, "probe." + config.domain, config.port, 50).empty())
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                // The text is put together before stop(), which deletes the log.
                std::string why = "dnsmasq did not answer on " + a + ": " + log();
                stop();
                return why;
            }
        }
    }
    return "";
}

void dnsmasq::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            // ECHILD means there is no such child left to wait for, so waiting longer would be
            // pointless.
            if (r == pid_ || (r < 0 && errno == ECHILD))
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            struct timespec ts = {0, 2000000};
            ::nanosleep(&ts, nullptr); // polling the child's exit, bounded above
        }
        pid_ = -1;
    }
    // Outside the pid check, as a child that exited during start() leaves its log behind with pid_
    // at -1.
    if (!log_path_.empty()) {
        ::unlink(log_path_.c_str());
        log_path_.clear();
    }
}

} // namespace testsupport
