/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Network namespaces for tests that need real links without touching the
// machine's own network: anonymous namespaces (no name under /run/netns)
// held by a descriptor, so that they, and every link and address inside,
// vanish when the fixture lets go of them, also when a test fails and even
// when the test process dies. Veth pairs join them; nothing routes out.
//
// Needs CAP_NET_ADMIN (creating namespaces and links) and, for packet
// sockets inside, CAP_NET_RAW: where they are missing, create() fails with
// a reason and netns_pair_test skips the test with it.
#ifndef SYSUTIL_TESTS_SUPPORT_NETNS_H
#define SYSUTIL_TESTS_SUPPORT_NETNS_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

using mac_addr = std::array<uint8_t, 6>;

// A child process started inside a namespace. Killed (SIGKILL) and reaped
// when the handle goes, unless waited for before.
class netns_child {
public:
    netns_child() = default;
    explicit netns_child(pid_t pid) : pid_(pid) {}
    ~netns_child();
    netns_child(netns_child &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    netns_child &operator=(netns_child &&o) noexcept;
    netns_child(const netns_child &) = delete;
    netns_child &operator=(const netns_child &) = delete;

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    // Waits up to timeout_ms for the child to end and returns its exit
    // code (128 + signal when killed by one); on time-out kills it and
    // returns -1.
    int wait(int timeout_ms = 10000);
    // Sends SIGKILL and reaps the child.
    void kill();

private:
    pid_t pid_ = -1;
};

class netns {
public:
    // A new namespace with its loopback up, or null with *why set.
    static std::unique_ptr<netns> create(std::string *why);
    ~netns();
    netns(const netns &) = delete;
    netns &operator=(const netns &) = delete;

    // The namespace descriptor (for setns, or IFLA_NET_NS_FD).
    int fd() const { return fd_; }

    // Runs fn on a new thread that lives in the namespace, and waits for
    // it. Sockets made there stay in the namespace after fn returns, so
    // another thread may use them. False when the thread could not enter.
    bool run(const std::function<void()> &fn) const;

    // Moves the calling thread into the namespace until the guard goes.
    class scoped_enter {
    public:
        explicit scoped_enter(const netns &ns);
        ~scoped_enter();
        scoped_enter(const scoped_enter &) = delete;
        scoped_enter &operator=(const scoped_enter &) = delete;
        bool ok() const { return ok_; }

    private:
        int saved_ = -1;
        bool ok_ = false;
    };

    // Forks a child that enters the namespace and runs fn; the child's exit
    // code is fn's result (127 when it could not enter).
    netns_child fork_in(const std::function<int()> &fn) const;
    // Starts argv[0] (looked up in PATH) inside the namespace, its output
    // going where the test's goes.
    netns_child spawn(const std::vector<std::string> &argv) const;
    // Runs argv inside the namespace and waits up to timeout_ms; returns its
    // exit code (-1 on time-out or when it could not start) and, if output
    // is given, what it wrote to standard output and standard error.
    int command(const std::vector<std::string> &argv, std::string *output = nullptr,
                int timeout_ms = 10000) const;

    // Link settings inside the namespace; false with *why on failure.
    bool set_up(const std::string &ifname, std::string *why) const;
    // Sets the IPv4 address and prefix from text like "198.18.7.1/24".
    bool add_address(const std::string &ifname, const std::string &cidr, std::string *why) const;
    // Interface index in this namespace, or 0.
    unsigned ifindex(const std::string &ifname) const;
    // Waits up to timeout_ms until the link reports itself running.
    bool wait_running(const std::string &ifname, int timeout_ms = 5000) const;

private:
    explicit netns(int fd) : fd_(fd) {}
    int fd_;
};

// One end of a veth pair: name (at most 15 characters), hardware address
// and, optionally, an IPv4 address with prefix ("" for none).
struct veth_end {
    std::string name;
    mac_addr mac;
    std::string cidr;
};

// N namespaces, joined by veth pairs as the test asks.
class netns_group {
public:
    // Creates n namespaces; false with *why on failure.
    bool create(int n, std::string *why);
    netns &at(size_t i) { return *spaces_.at(i); }
    size_t size() const { return spaces_.size(); }
    // A veth pair with end ea in namespace a and eb in namespace b, both
    // brought up and running when this returns true.
    bool add_veth(size_t a, const veth_end &ea, size_t b, const veth_end &eb, std::string *why);

private:
    std::vector<std::unique_ptr<netns>> spaces_;
};

// The calling thread's own network namespace file: /proc/thread-self/ns/net
// where the kernel has it (3.17 and later), otherwise
// task_netns_path(), which works from 3.0 on.
std::string thread_netns_path();
// The same file by the thread's id: /proc/self/task/<tid>/ns/net.
std::string task_netns_path();

// IPv4 address in network byte order from dotted text (aborts the test
// program on bad text: the tables are the test's own).
uint32_t ipv4(const char *dotted);

// Two namespaces, "left" and "right", joined by one veth pair with fixed
// names, hardware addresses and addresses from 198.18.0.0/15 (the range
// set aside for test networks). The test is skipped, with the reason, where
// the namespaces cannot be made.
class netns_pair_test : public ::testing::Test {
public:
    static constexpr const char *left_if = "sysutil-veth0"; // 13 characters
    static constexpr const char *right_if = "sysutil-veth1";
    static constexpr const char *left_cidr = "198.18.7.1/24";
    static constexpr const char *right_cidr = "198.18.7.2/24";
    static constexpr mac_addr left_mac = {0x02, 0x73, 0x75, 0x07, 0x00, 0x01};
    static constexpr mac_addr right_mac = {0x02, 0x73, 0x75, 0x07, 0x00, 0x02};
    // An address on the pair's subnet that nobody has.
    static constexpr const char *absent_ip = "198.18.7.99";

protected:
    void SetUp() override;
    netns &left() { return group_.at(0); }
    netns &right() { return group_.at(1); }
    uint32_t left_ip() const { return ipv4("198.18.7.1"); }
    uint32_t right_ip() const { return ipv4("198.18.7.2"); }

    netns_group group_;
};

} // namespace testsupport

#endif
