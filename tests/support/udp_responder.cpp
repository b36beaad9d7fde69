// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/udp_responder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

bool is_loopback_address(const std::string &address)
{
    struct in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

// Returns the bound descriptor, or -1 with why set and nothing left open. Port 0 lets the kernel
// pick a free port. The address is not checked again, as start() has already parsed it.
int bind_udp(const std::string &address, uint16_t port, std::string &why)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
        why = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

udp_responder::udp_responder(std::string address, uint16_t port)
    : address_(std::move(address)), port_(port)
{
}

udp_responder::~udp_responder() { stop(); }

uint32_t udp_responder::addr() const
{
    struct in_addr a;
    a.s_addr = 0;
    inet_pton(AF_INET, address_.c_str(), &a);
    return a.s_addr;
}

std::string udp_responder::start(reply_fn fn)
{
    if (!is_loopback_address(address_))
        return "refusing to serve on non-loopback address " + address_;
    std::string why;
    fd_ = bind_udp(address_, port_, why);
    if (fd_ < 0)
        return why;
    // The second socket gets a port of the kernel's choosing, so its replies come from a port the
    // client did not ask.
    other_fd_ = bind_udp(address_, 0, why);
    if (other_fd_ < 0) {
        ::close(fd_);
        fd_ = -1;
        return why;
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ::close(fd_);
        ::close(other_fd_);
        fd_ = other_fd_ = -1;
        return "pipe failed";
    }
    // Stored before the thread exists, so run() sees it from its first datagram.
    fn_ = std::move(fn);
    thread_ = std::thread([this] { run(); });
    return "";
}

// The byte in the pipe wakes a poll that may have no time limit. Joining before closing keeps
// run() from using closed descriptors. Delayed replies not yet due are dropped. A second call
// finds no thread and only -1 descriptors, so it does nothing.
void udp_responder::stop()
{
    if (thread_.joinable()) {
        char c = 'x';
        (void)!::write(stop_pipe_[1], &c, 1);
        thread_.join();
    }
    for (int *fd : {&fd_, &other_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void udp_responder::set_reply(reply_fn fn)
{
    std::lock_guard<std::mutex> g(mu_);
    fn_ = std::move(fn);
}

std::vector<udp_datagram> udp_responder::queries() const
{
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

size_t udp_responder::query_count() const
{
    std::lock_guard<std::mutex> g(mu_);
    return received_.size();
}

bool udp_responder::wait_for_queries(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return received_.size() >= n; });
}

// Also true at once when nothing has been scheduled, so call wait_for_queries first to be sure the
// query was handled.
bool udp_responder::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return sent_ == scheduled_; });
}

void udp_responder::send(const std::vector<uint8_t> &bytes, const struct sockaddr_in &to,
                         bool from_other_port)
{
    // The shift binds tighter than the comparison, so this compares the first octet with 127.
    if (ntohl(to.sin_addr.s_addr) >> 24 != 127)
        return; // never anything off the machine
    int fd = from_other_port ? other_fd_ : fd_;
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const struct sockaddr *>(&to),
             sizeof to);
}

void udp_responder::run()
{
    using clock = std::chrono::steady_clock;
    struct pending_reply {
        clock::time_point due;
        udp_reply reply;
        struct sockaddr_in to;
    };
    // Kept sorted by due time, so the front entry alone sets the poll time-out. Only this thread
    // touches it, hence no lock.
    std::vector<pending_reply> later;
    for (;;) {
        int wait_ms = -1;
        if (!later.empty()) {
            auto due = later.front().due;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now());
            // Clamped at 0 because an overdue reply would give a negative time-out, which poll
            // takes as wait for ever.
            wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        struct pollfd pfd[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int rc = ::poll(pfd, 2, wait_ms);
        // An interrupted poll leaves revents at the zeros set above, so the loop goes round again.
        if (rc < 0 && errno != EINTR)
            return;
        if (pfd[1].revents)
            return;
        auto now = clock::now();
        while (!later.empty() && later.front().due <= now) {
            send(later.front().reply.bytes, later.front().to, later.front().reply.from_other_port);
            later.erase(later.begin());
            std::lock_guard<std::mutex> g(mu_);
            ++sent_;
            cv_.notify_all();
        }
        if (!(pfd[0].revents & POLLIN))
            continue;
        udp_datagram d;
        // Larger than any UDP payload over IPv4, so no datagram is cut short; the resize below
        // trims it to the real length.
        d.bytes.resize(65536);
        socklen_t len = sizeof d.peer;
        ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<struct sockaddr *>(&d.peer), &len);
        if (n < 0)
            continue;
        d.bytes.resize(static_cast<size_t>(n));
        // Called on a copy, outside the lock, so the function may itself call set_reply() or
        // queries() without deadlock. The current query is not yet in queries() at that point.
        reply_fn fn;
        {
            std::lock_guard<std::mutex> g(mu_);
            fn = fn_;
        }
        std::vector<udp_reply> replies;
        if (fn)
            replies = fn(d);
        {
            // Counted before the query is visible, so that wait_idle after
            // wait_for_queries sees the replies it scheduled.
            std::lock_guard<std::mutex> g(mu_);
            scheduled_ += replies.size();
            received_.push_back(d);
            cv_.notify_all();
        }
        for (auto &r : replies) {
            if (r.delay.count() == 0) {
                send(r.bytes, d.peer, r.from_other_port);
                std::lock_guard<std::mutex> g(mu_);
                ++sent_;
                cv_.notify_all();
            } else {
                pending_reply p{now + r.delay, r, d.peer};
                // upper_bound puts a reply after others due at the same time: delays of 50, 20 and
                // 50 ms from one query go out as 20, first 50, second 50.
                auto at = std::upper_bound(
                    later.begin(), later.end(), p,
                    [](const pending_reply &a, const pending_reply &b) { return a.due < b.due; });
                later.insert(at, p);
            }
        }
    }
}

} // namespace testsupport
