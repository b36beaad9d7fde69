// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/netns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// A step that failed with the error number err: "what: <the error's
// text>" into *why (when asked), err into errno, and false.
bool failed(int err, const std::string &what, std::string *why)
{
    if (why)
        *why = what + ": " + std::strerror(err);
    errno = err;
    return false;
}

using steady = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever".
int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A route-netlink request built attribute by attribute.
class nl_request {
public:
    nl_request(uint16_t type, uint16_t flags)
    {
        // Room for any request made here up front: the vector then never
        // reallocates, which also keeps gcc -O3 from a false array-bounds
        // warning on the growth path.
        buf_.reserve(4096);
        // Only the header's space is claimed here; transact() fills in nlmsg_len once the size is
        // final.
        buf_.resize(NLMSG_HDRLEN);
        auto *h = hdr();
        h->nlmsg_type = type;
        h->nlmsg_flags = flags;
        h->nlmsg_seq = 1;
    }
    // Appends a fixed struct and pads it with zeros to the 4-byte boundary at which the next
    // attribute must start.
    void raw(const void *data, size_t n)
    {
        size_t at = buf_.size();
        buf_.resize(at + NLMSG_ALIGN(n), 0);
        std::memcpy(buf_.data() + at, data, n);
    }
    void attr(uint16_t type, const void *data, size_t n)
    {
        struct rtattr a;
        a.rta_type = type;
        // The length leaves out the padding while the buffer grows by the padded size: a 6-byte
        // MAC gives rta_len 10 (4 of header, 6 of data) but takes up 12 bytes.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
        size_t at = buf_.size();
        buf_.resize(at + RTA_SPACE(n), 0);
        std::memcpy(buf_.data() + at, &a, sizeof a);
        if (n)
            std::memcpy(buf_.data() + at + RTA_LENGTH(0), data, n);
    }
    void attr_str(uint16_t type, const std::string &s) { attr(type, s.c_str(), s.size() + 1); }
    // Opens a nested attribute with an empty header and returns its offset, which stays valid
    // while the buffer grows. Pass it to end() after the contents are added, innermost attribute
    // first.
    size_t begin(uint16_t type)
    {
        size_t at = buf_.size();
        attr(type, nullptr, 0);
        return at;
    }
    void end(size_t at)
    {
        struct rtattr a;
        std::memcpy(&a, buf_.data() + at, sizeof a);
        // Everything appended since begin() becomes the payload, so a header at offset 100 in a
        // buffer now 160 bytes long gets length 60.
        a.rta_len = static_cast<unsigned short>(buf_.size() - at);
        std::memcpy(buf_.data() + at, &a, sizeof a);
    }
    // Sends the request on a route-netlink socket of the calling thread's
    // namespace and returns the kernel's answer: 0 or a negative errno.
    int transact()
    {
        hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return -errno;
        struct sockaddr_nl kernel;
        std::memset(&kernel, 0, sizeof kernel);
        kernel.nl_family = AF_NETLINK;
        // Stays the result when no reply comes within 10 s, or when the reply is too short or of
        // another type.
        int rc = -EIO;
        if (sendto(fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
                   sizeof kernel) < 0) {
            rc = -errno;
        } else {
            alignas(4) unsigned char reply[8192];
            struct pollfd p = {fd, POLLIN, 0};
            ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd, reply, sizeof reply, 0) : -1;
            if (n >= static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(struct nlmsgerr))) {
                auto *h = reinterpret_cast<struct nlmsghdr *>(reply);
                // The kernel acknowledges success with the same message type and error 0, so this
                // branch handles both outcomes. The request must carry NLM_F_ACK, or a success
                // would bring no reply.
                if (h->nlmsg_type == NLMSG_ERROR)
                    rc = reinterpret_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
            }
        }
        close(fd);
        return rc;
    }

private:
    struct nlmsghdr *hdr() { return reinterpret_cast<struct nlmsghdr *>(buf_.data()); }
    std::vector<unsigned char> buf_;
};

// An ioctl on an interface of the calling thread's namespace.
int if_ioctl(unsigned long req, struct ifreq &ifr)
{
    // A socket belongs to the namespace its thread is in when it is created, so this has to be
    // called from inside netns::run().
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -errno;
    int rc = ioctl(s, req, &ifr) < 0 ? -errno : 0;
    close(s);
    return rc;
}

bool fill_ifreq(struct ifreq &ifr, const std::string &name)
{
    std::memset(&ifr, 0, sizeof ifr);
    // The name needs room for its terminating zero, which the memset supplies: at most 15
    // characters fit the 16-byte field.
    if (name.size() >= sizeof ifr.ifr_name)
        return false;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    return true;
}

// The pointers borrow the strings of argv, which must stay alive and unchanged until exec. Callers
// build the array before fork, which keeps allocation out of the child.
std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (const auto &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

} // namespace

std::string thread_netns_path()
{
    static const char thread_self[] = "/proc/thread-self/ns/net";
    return access(thread_self, F_OK) == 0 ? thread_self : task_netns_path();
}

std::string task_netns_path()
{
    return "/proc/self/task/" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "/ns/net";
}

// The result is in network byte order, ready for s_addr. A malformed address ends the test
// program, as it can only be a mistake in the test.
uint32_t ipv4(const char *dotted)
{
    struct in_addr a;
    if (inet_pton(AF_INET, dotted, &a) != 1) {
        std::fprintf(stderr, "bad IPv4 address in test: %s\n", dotted);
        std::abort();
    }
    return a.s_addr;
}

// ---- netns_child ---------------------------------------------------------

netns_child::~netns_child()
{
    kill();
}

netns_child &netns_child::operator=(netns_child &&o) noexcept
{
    if (this != &o) {
        // The child held so far is killed and reaped before its pid is overwritten; otherwise
        // nothing could end or collect it.
        kill();
        pid_ = o.pid_;
        o.pid_ = -1;
    }
    return *this;
}

// Gives the exit status, or 128 plus the signal number (137 for SIGKILL), or -1 when there is no
// child, waitpid fails or time runs out. On time-out the child is killed and reaped.
int netns_child::wait(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        // Looked at before the deadline is tested, so even a time-out of 0 collects a child that
        // has already ended.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be given to another process; forgetting it keeps a later
            // kill() from hitting that one.
            pid_ = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (steady::now() >= deadline) {
            kill();
            return -1;
        }
        // No descriptor tells of a child's end portably; a short nap between
        // looks bounds the cost.
        usleep(1000);
    }
}

void netns_child::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait without a limit is normally short. It leaves no
    // zombie behind.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// ---- netns ---------------------------------------------------------------

std::unique_ptr<netns> netns::create(std::string *why)
{
    int fd = -1;
    int err = 0;
    const char *step = "unshare(CLONE_NEWNET)";
    std::string path;
    // The namespace is made on a thread of its own that ends right after,
    // so the caller's thread never changes namespace.
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        path = thread_netns_path();
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            step = path.c_str();
        }
    });
    t.join();
    if (fd < 0) {
        failed(err, step, why);
        return nullptr;
    }
    std::unique_ptr<netns> ns(new netns(fd));
    if (!ns->set_up("lo", why))
        return nullptr;
    return ns;
}

netns::~netns()
{
    close(fd_);
}

// Runs fn on a new thread inside the namespace and blocks until it returns, which is why callers
// may capture locals by reference. The caller's thread-local state, errno included, is not shared
// with fn. False means fn never ran, with errno telling why.
bool netns::run(const std::function<void()> &fn) const
{
    bool entered = false;
    int err = 0;
    std::thread t([&] {
        if (setns(fd_, CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        entered = true;
        fn();
    });
    t.join();
    if (!entered)
        errno = err;
    return entered;
}

netns::scoped_enter::scoped_enter(const netns &ns)
{
    saved_ = open(thread_netns_path().c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && setns(ns.fd(), CLONE_NEWNET) == 0;
}

netns::scoped_enter::~scoped_enter()
{
    if (saved_ < 0)
        return;
    // A thread left in a test namespace would send later traffic of the
    // test program to the wrong place: better to stop here.
    if (ok_ && setns(saved_, CLONE_NEWNET) != 0)
        std::abort();
    close(saved_);
}

// The child's exit status is the low 8 bits of what fn returns, and 127 if the namespace cannot be
// entered. _exit skips the atexit handlers and the stdio buffers inherited from the test program.
netns_child netns::fork_in(const std::function<int()> &fn) const
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setns(fd_, CLONE_NEWNET) != 0)
            _exit(127);
        _exit(fn());
    }
    return netns_child(pid);
}

netns_child netns::spawn(const std::vector<std::string> &argv) const
{
    if (argv.empty())
        return netns_child();
    std::vector<char *> args = c_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        if (setns(fd_, CLONE_NEWNET) == 0)
            execvp(args[0], args.data());
        // Reached when either setns or execvp fails; a caller sees 127 for both, as from a shell.
        _exit(127);
    }
    return netns_child(pid);
}

int netns::command(const std::vector<std::string> &argv, std::string *output,
                   int timeout_ms) const
{
    if (argv.empty())
        return -1;
    int pipefd[2];
    // Both ends close on exec, so the program keeps only the copies dup2 makes on 1 and 2, which
    // do not inherit the flag.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    std::vector<char *> args = c_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        if (setns(fd_, CLONE_NEWNET) == 0)
            execvp(args[0], args.data());
        _exit(127);
    }
    // The parent's write end must go, or read would never report end of file after the child
    // exits.
    close(pipefd[1]);
    netns_child child(pid);
    if (pid < 0) {
        close(pipefd[0]);
        return -1;
    }
    // One deadline covers both reading the output and waiting for the exit, so the two together
    // stay within timeout_ms.
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    for (;;) {
        struct pollfd p = {pipefd[0], POLLIN, 0};
        int rc = poll(&p, 1, ms_left(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break; // time is up; the child is killed below
        char chunk[4096];
        ssize_t n = read(pipefd[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    if (output)
        *output = text;
    // A child that closed its output early still gets the time left; after a time-out that is 0,
    // and wait() kills it unless it has just ended.
    return child.wait(ms_left(deadline));
}

bool netns::set_up(const std::string &ifname, std::string *why) const
{
    int rc = -EINVAL;
    bool entered = run([&] {
        struct ifreq ifr;
        if (!fill_ifreq(ifr, ifname))
            return;
        rc = if_ioctl(SIOCGIFFLAGS, ifr);
        if (rc == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            rc = if_ioctl(SIOCSIFFLAGS, ifr);
        }
    });
    if (entered && rc == 0)
        return true;
    const int err = entered ? -rc : errno;
    return failed(err, "bringing up " + ifname, why);
}

bool netns::add_address(const std::string &ifname, const std::string &cidr,
                        std::string *why) const
{
    size_t slash = cidr.find('/');
    std::string addr = cidr.substr(0, slash);
    int prefix = slash == std::string::npos ? 32 : std::atoi(cidr.c_str() + slash + 1);
    struct in_addr a;
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || prefix < 0 || prefix > 32) {
        if (why)
            *why = "bad address " + cidr;
        errno = EINVAL;
        return false;
    }
    uint32_t mask = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
    int rc = -EINVAL;
    bool entered = run([&] {
        struct ifreq ifr;
        if (!fill_ifreq(ifr, ifname))
            return;
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr = a;
        std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
        rc = if_ioctl(SIOCSIFADDR, ifr);
        if (rc != 0)
            return;
        sin.sin_addr.s_addr = mask;
        std::memcpy(&ifr.ifr_netmask, &sin, sizeof sin);
        rc = if_ioctl(SIOCSIFNETMASK, ifr);
    });
    if (entered && rc == 0)
        return true;
    const int err = entered ? -rc : errno;
    return failed(err, "address " + cidr + " on " + ifname, why);
}

unsigned netns::ifindex(const std::string &ifname) const
{
    unsigned index = 0;
    // Stays 0, which is no valid index, both for an unknown interface and when the namespace
    // cannot be entered.
    run([&] { index = if_nametoindex(ifname.c_str()); });
    return index;
}

bool netns::wait_running(const std::string &ifname, int timeout_ms) const
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    bool running = false;
    run([&] {
        struct ifreq ifr;
        if (!fill_ifreq(ifr, ifname))
            return;
        for (;;) {
            // The ioctl overwrites only the flags, so the same ifr with its name serves every
            // round. An error counts as "not yet" and is tried again until the deadline.
            if (if_ioctl(SIOCGIFFLAGS, ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING)) {
                running = true;
                return;
            }
            if (steady::now() >= deadline)
                return;
            // The carrier comes up asynchronously and announces itself only
            // on netlink; a short nap between looks is cheap enough here.
            usleep(1000);
        }
    });
    return running;
}

// ---- netns_group ---------------------------------------------------------

bool netns_group::create(int n, std::string *why)
{
    for (int i = 0; i < n; ++i) {
        auto ns = netns::create(why);
        if (!ns)
            return false;
        spaces_.push_back(std::move(ns));
    }
    return true;
}

bool netns_group::add_veth(size_t a, const veth_end &ea, size_t b, const veth_end &eb,
                           std::string *why)
{
    if (a >= spaces_.size() || b >= spaces_.size()) {
        if (why)
            *why = "no such namespace";
        errno = EINVAL;
        return false;
    }
    nl_request req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    struct ifinfomsg ifi;
    std::memset(&ifi, 0, sizeof ifi);
    ifi.ifi_family = AF_UNSPEC;
    req.raw(&ifi, sizeof ifi);
    req.attr_str(IFLA_IFNAME, ea.name);
    req.attr(IFLA_ADDRESS, ea.mac.data(), ea.mac.size());
    size_t info = req.begin(IFLA_LINKINFO);
    req.attr_str(IFLA_INFO_KIND, "veth");
    size_t data = req.begin(IFLA_INFO_DATA);
    size_t peer = req.begin(VETH_INFO_PEER);
    req.raw(&ifi, sizeof ifi);
    req.attr_str(IFLA_IFNAME, eb.name);
    req.attr(IFLA_ADDRESS, eb.mac.data(), eb.mac.size());
    uint32_t peer_fd = static_cast<uint32_t>(spaces_[b]->fd());
    req.attr(IFLA_NET_NS_FD, &peer_fd, sizeof peer_fd);
    req.end(peer);
    req.end(data);
    req.end(info);

    int rc = -EPERM;
    if (!spaces_[a]->run([&] { rc = req.transact(); }))
        rc = -errno;
    if (rc != 0)
        return failed(-rc, "veth " + ea.name + "/" + eb.name, why);
    const netns &na = *spaces_[a];
    const netns &nb = *spaces_[b];
    if ((!ea.cidr.empty() && !na.add_address(ea.name, ea.cidr, why)) ||
        (!eb.cidr.empty() && !nb.add_address(eb.name, eb.cidr, why)))
        return false;
    if (!na.set_up(ea.name, why) || !nb.set_up(eb.name, why))
        return false;
    if (!na.wait_running(ea.name) || !nb.wait_running(eb.name)) {
        if (why)
            *why = "veth " + ea.name + "/" + eb.name + " did not come up";
        errno = ETIMEDOUT;
        return false;
    }
    return true;
}

// ---- netns_pair_test -----------------------------------------------------

void netns_pair_test::SetUp()
{
    std::string why;
    if (!group_.create(2, &why)) {
        // Missing privileges skip the test; other errors fail it. Both macros return from SetUp,
        // so no link is attempted without the two namespaces.
        if (errno == EPERM || errno == EACCES)
            GTEST_SKIP() << "skipped: needs root/CAP_NET_ADMIN (" << why << ")";
        FAIL() << why;
    }
    if (!group_.add_veth(0, {left_if, left_mac, left_cidr}, 1, {right_if, right_mac, right_cidr},
                         &why)) {
        if (errno == EPERM || errno == EACCES)
            GTEST_SKIP() << "skipped: needs root/CAP_NET_ADMIN (" << why << ")";
        // The kernel gives this error when it knows no link kind called "veth".
        if (errno == EOPNOTSUPP)
            GTEST_SKIP() << "skipped: the kernel has no veth links (" << why << ")";
        FAIL() << why;
    }
}

} // namespace testsupport
