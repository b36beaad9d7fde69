// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// ARP probe on a real link: two network namespaces joined by a veth pair.
// The probe runs in the left namespace; the right one answers through the
// kernel's own ARP responder, or through a packet socket of the test that
// captures the request and plays a responder of its own. Nothing leaves
// the two namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "arping.h"
#include "support/netns.h"
#include "sys/clock_internal.h"

namespace {

using testsupport::ipv4;
using testsupport::mac_addr;
using frame = std::vector<uint8_t>;
using ms = std::chrono::milliseconds;

constexpr mac_addr other_mac = {0x02, 0x73, 0x75, 0x07, 0x00, 0xee};
constexpr mac_addr broadcast_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void put_be16(frame &f, uint16_t v)
{
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
}

void put_mac(frame &f, const mac_addr &m)
{
    f.insert(f.end(), m.begin(), m.end());
}

void put_ip(frame &f, uint32_t net_order)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&net_order);
    f.insert(f.end(), b, b + 4);
}

// An Ethernet ARP frame for IPv4 of 42 bytes, unpadded, as veth carries
// the kernel's own.
frame arp_frame(uint16_t op, const mac_addr &sha, uint32_t spa, const mac_addr &tha, uint32_t tpa,
                const mac_addr &dest)
{
    frame f;
    put_mac(f, dest);
    put_mac(f, sha);
    put_be16(f, 0x0806);
    put_be16(f, 1);
    put_be16(f, 0x0800);
    f.push_back(6);
    f.push_back(4);
    put_be16(f, op);
    put_mac(f, sha);
    put_ip(f, spa);
    put_mac(f, tha);
    put_ip(f, tpa);
    return f;
}

uint32_t frame_ip(const frame &f, size_t off)
{
    uint32_t v;
    std::memcpy(&v, f.data() + off, 4);
    return v;
}

// Next frame from a packet socket, or an empty one after timeout_ms.
frame next_frame(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return {};
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? frame(buf, buf + n) : frame();
}

// The next ARP request for `target` seen by the socket, or an empty frame.
frame next_request_for(int fd, uint32_t target, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + ms(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        frame f = next_frame(fd, static_cast<int>(left.count()));
        if (f.size() >= 42 && f[20] == 0 && f[21] == 1 && frame_ip(f, 38) == target)
            return f;
    }
}

// Drops CAP_NET_RAW from the calling thread's effective set (only that
// thread: capabilities are per thread).
bool drop_net_raw_here()
{
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct d[2];
    std::memset(d, 0, sizeof d);
    if (syscall(SYS_capget, &h, d) != 0)
        return false;
    d[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    return syscall(SYS_capset, &h, d) == 0;
}

class ArpProbe : public testsupport::netns_pair_test {
protected:
    struct outcome {
        int rc;
        long elapsed_ms;
    };

    void SetUp() override
    {
        netns_pair_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        peer_ = open_packet_socket(right(), right_if);
        if (peer_ < 0 && (errno == EPERM || errno == EACCES))
            GTEST_SKIP() << "skipped: needs root/CAP_NET_RAW for packet sockets";
        ASSERT_GE(peer_, 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        if (peer_ >= 0)
            close(peer_);
    }

    // A packet socket for ARP frames, bound to `ifname` inside `ns`.
    static int open_packet_socket(testsupport::netns &ns, const char *ifname)
    {
        int fd = -1, err = 0;
        ns.run([&] {
            fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
            if (fd < 0) {
                err = errno;
                return;
            }
            struct sockaddr_ll sll;
            std::memset(&sll, 0, sizeof sll);
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(ETH_P_ARP);
            sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
            if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
                err = errno;
                close(fd);
                fd = -1;
            }
        });
        errno = err;
        return fd;
    }

    outcome probe(uint32_t target, const uint8_t *expected, int timeout_ms,
                  const char *ifname = left_if)
    {
        outcome o = {-2, 0};
        bool ran = left().run([&] {
            auto t0 = std::chrono::steady_clock::now();
            o.rc = arpping(target, expected, left_ip(), left_mac.data(), ifname, timeout_ms);
            o.elapsed_ms = static_cast<long>(
                std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count());
        });
        EXPECT_TRUE(ran);
        return o;
    }

    // Plays the host at `target` on the right end: waits for the probe's
    // request and sends `frames` back, in order.
    std::thread respond(uint32_t target, std::vector<frame> frames)
    {
        return std::thread([this, target, frames = std::move(frames)] {
            frame req = next_request_for(peer_, target);
            ASSERT_FALSE(req.empty()) << "no request reached the peer";
            for (const frame &f : frames)
                ASSERT_EQ(send(peer_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()))
                    << std::strerror(errno);
        });
    }

    int peer_ = -1;
};

TEST_F(ArpProbe, KernelReplyAgainstTheExpectedAddress)
{
    struct {
        const char *what;
        const uint8_t *expected;
        int rc;
    } cases[] = {
        {"no expected address", nullptr, ARPPING_CONFLICT},
        {"reply from the expected address", right_mac.data(), ARPPING_NO_CONFLICT},
        {"reply from another address", other_mac.data(), ARPPING_CONFLICT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        outcome o = probe(right_ip(), c.expected, 5000);
        EXPECT_EQ(o.rc, c.rc);
        // A reply ends the wait: far sooner than the timeout.
        EXPECT_LT(o.elapsed_ms, 2500);
    }
}

TEST_F(ArpProbe, NobodyThereEndsAfterAboutTheTimeout)
{
    for (int timeout : {200, 500}) {
        SCOPED_TRACE(timeout);
        outcome o = probe(ipv4(absent_ip), nullptr, timeout);
        EXPECT_EQ(o.rc, ARPPING_NO_CONFLICT);
        // Each pass is charged at least what it took, so the probe cannot
        // end early; the upper bound only allows for a loaded machine.
        EXPECT_GE(o.elapsed_ms, timeout - 5);
        EXPECT_LE(o.elapsed_ms, timeout + 1500);
        std::printf("probe of an absent address: %ld ms for a timeout of %d ms\n",
                    o.elapsed_ms, timeout);
    }
}

TEST_F(ArpProbe, ZeroTimeoutLooksOnceWithoutWaiting)
{
    outcome o = probe(ipv4(absent_ip), nullptr, 0);
    EXPECT_EQ(o.rc, ARPPING_NO_CONFLICT);
    EXPECT_LT(o.elapsed_ms, 500);
    // The request still went out.
    EXPECT_FALSE(next_request_for(peer_, ipv4(absent_ip)).empty());
}

TEST_F(ArpProbe, RequestOnTheWireIsSixtyBytesWithZeroPadding)
{
    uint32_t target = ipv4(absent_ip);
    outcome o = probe(target, nullptr, 0);
    EXPECT_EQ(o.rc, ARPPING_NO_CONFLICT);
    frame got = next_request_for(peer_, target);
    ASSERT_FALSE(got.empty());

    frame want = arp_frame(1, left_mac, left_ip(), mac_addr{}, target, broadcast_mac);
    want.resize(60, 0);
    EXPECT_EQ(got, want);
    ASSERT_EQ(got.size(), static_cast<size_t>(ARPPING_FRAME_LEN));
    EXPECT_EQ(frame(got.begin() + 32, got.begin() + 38), frame(6, 0)) << "target hardware address";
    EXPECT_EQ(frame(got.begin() + 42, got.end()), frame(18, 0)) << "padding";
}

TEST_F(ArpProbe, InterfaceNameIsCutToThirteenCharacters)
{
    ASSERT_EQ(std::strlen(left_if), static_cast<size_t>(ARPPING_IFNAME_MAX));
    // Only the first 13 characters name the interface, so the request goes
    // out on it and the kernel on the other side answers.
    std::string longer = std::string(left_if) + "-and-more";
    outcome o = probe(right_ip(), nullptr, 5000, longer.c_str());
    EXPECT_EQ(o.rc, ARPPING_CONFLICT);
    EXPECT_FALSE(next_request_for(peer_, right_ip()).empty());

    // A name whose first 13 characters name no interface: sending fails.
    o = probe(right_ip(), nullptr, 5000, "sysutil-vethX0");
    EXPECT_EQ(o.rc, ARPPING_NO_CONFLICT);
    EXPECT_LT(o.elapsed_ms, 2500);
}

TEST_F(ArpProbe, FramesThatAreNotTheReplyAreIgnored)
{
    const uint32_t target = ipv4(absent_ip);
    const uint32_t elsewhere = ipv4("198.18.7.98");
    // The frames to ignore come from the expected address, the awaited
    // reply from another: taking any of them for the reply would give
    // ARPPING_NO_CONFLICT instead of ARPPING_CONFLICT.
    const frame for_other_address =
        arp_frame(2, right_mac, elsewhere, left_mac, left_ip(), left_mac);
    const frame request_from_target =
        arp_frame(1, right_mac, target, mac_addr{}, elsewhere, broadcast_mac);
    frame short_reply = arp_frame(2, right_mac, target, left_mac, left_ip(), left_mac);
    short_reply.resize(ARPPING_REPLY_MIN - 1);
    const frame reply = arp_frame(2, other_mac, target, left_mac, left_ip(), left_mac);

    struct {
        const char *what;
        std::vector<frame> frames;
    } cases[] = {
        {"reply for another address", {for_other_address, reply}},
        {"request from the target", {request_from_target, reply}},
        {"frame shorter than a reply", {short_reply, reply}},
        {"all of them", {short_reply, request_from_target, for_other_address, short_reply, reply}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::thread responder = respond(target, c.frames);
        outcome o = probe(target, right_mac.data(), 5000);
        responder.join();
        EXPECT_EQ(o.rc, ARPPING_CONFLICT);
        EXPECT_LT(o.elapsed_ms, 2500);
    }
}

TEST_F(ArpProbe, IgnoredFramesLeaveTheRestOfTheWait)
{
    const uint32_t target = ipv4(absent_ip);
    frame short_reply = arp_frame(2, right_mac, target, left_mac, left_ip(), left_mac);
    short_reply.resize(ARPPING_REPLY_MIN - 1);
    const frame for_other_address =
        arp_frame(2, right_mac, ipv4("198.18.7.98"), left_mac, left_ip(), left_mac);

    const int timeout = 400;
    std::thread responder = respond(target, {short_reply, for_other_address, short_reply});
    outcome o = probe(target, nullptr, timeout);
    responder.join();
    EXPECT_EQ(o.rc, ARPPING_NO_CONFLICT);
    // Three ignored frames cost at most about a millisecond each beyond
    // the time they took.
    EXPECT_GE(o.elapsed_ms, timeout - 10);
    EXPECT_LE(o.elapsed_ms, timeout + 1500);
}

int frozen_clock(clockid_t, struct timespec *ts)
{
    ts->tv_sec = 100;
    ts->tv_nsec = 0;
    return 0;
}

TEST_F(ArpProbe, EveryPassCostsAtLeastOneMillisecond)
{
    // With the clock standing still only the per-pass charge uses the
    // budget up: a timeout of 50 allows 51 looks, so a flood of 100 frames
    // that are not the reply ends the probe before the reply behind them.
    // With the clock running and a long timeout the reply is reached.
    const uint32_t target = ipv4(absent_ip);
    const frame junk = arp_frame(2, right_mac, ipv4("198.18.7.98"), left_mac, left_ip(), left_mac);
    const frame reply = arp_frame(2, other_mac, target, left_mac, left_ip(), left_mac);
    std::vector<frame> flood(100, junk);
    flood.push_back(reply);

    struct {
        const char *what;
        bool frozen;
        int timeout;
        int rc;
    } cases[] = {
        {"clock standing still", true, 50, ARPPING_NO_CONFLICT},
        {"clock running", false, 5000, ARPPING_CONFLICT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct restore {
            ~restore() { sysutil::set_clock_gettime(nullptr); }
        } restore_clock;
        if (c.frozen)
            sysutil::set_clock_gettime(frozen_clock);
        std::thread responder = respond(target, flood);
        outcome o = probe(target, nullptr, c.timeout);
        responder.join();
        EXPECT_EQ(o.rc, c.rc);
        // Drain what the probe left unread; the next case starts afresh
        // with a socket of its own anyway.
        while (!next_frame(peer_, 0).empty()) {
        }
    }
}

std::atomic<int> signals_seen{0};

void count_signal(int)
{
    signals_seen.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(ArpProbe, SignalsDoNotStretchTheWait)
{
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal; // no SA_RESTART: the wait is interrupted
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    signals_seen = 0;

    const int timeout = 300;
    outcome o = {-2, 0};
    left().run([&] {
        pthread_t prober = pthread_self();
        std::atomic<bool> probing{true};
        std::thread interrupter([&] {
            while (probing.load()) {
                pthread_kill(prober, SIGUSR1);
                usleep(10000); // the pace of the interruptions, not a wait for an event
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        o.rc = arpping(ipv4(absent_ip), nullptr, left_ip(), left_mac.data(), left_if, timeout);
        o.elapsed_ms = static_cast<long>(
            std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count());
        probing = false;
        interrupter.join();
    });
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(o.rc, ARPPING_NO_CONFLICT);
    EXPECT_GT(signals_seen.load(), 5) << "the wait was hardly interrupted";
    // Time spent before an interruption counts: the probe ends near the
    // timeout, not a few milliseconds later per signal.
    EXPECT_GE(o.elapsed_ms, timeout / 2);
    EXPECT_LE(o.elapsed_ms, timeout + 1500);
}

TEST_F(ArpProbe, RefusedArgumentsSendNothing)
{
    const uint32_t refused = ipv4("198.18.7.97");
    struct {
        const char *what;
        const uint8_t *mac;
        const char *ifname;
        int timeout;
    } cases[] = {
        {"negative timeout", left_mac.data(), left_if, -1},
        {"most negative timeout", left_mac.data(), left_if, INT32_MIN},
        {"no source hardware address", nullptr, left_if, 100},
        {"no interface", left_mac.data(), nullptr, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        long elapsed = 0;
        left().run([&] {
            auto t0 = std::chrono::steady_clock::now();
            rc = arpping(refused, nullptr, left_ip(), c.mac, c.ifname, c.timeout);
            elapsed = static_cast<long>(
                std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count());
        });
        EXPECT_EQ(rc, ARPPING_ERROR);
        EXPECT_LT(elapsed, 500);
    }
    // A probe sent afterwards is the first request the peer sees: frames
    // on the link keep their order, so a refused one would come before it.
    const uint32_t sent = ipv4("198.18.7.96");
    EXPECT_EQ(probe(sent, nullptr, 0).rc, ARPPING_NO_CONFLICT);
    frame first = next_frame(peer_, 5000);
    ASSERT_GE(first.size(), 42u);
    EXPECT_EQ(frame_ip(first, 38), sent);
}

TEST_F(ArpProbe, NoPacketSocketWithoutNetRaw)
{
    int rc = 0;
    bool dropped = false;
    left().run([&] {
        dropped = drop_net_raw_here();
        if (dropped)
            rc = arpping(right_ip(), nullptr, left_ip(), left_mac.data(), left_if, 100);
    });
    ASSERT_TRUE(dropped) << "could not drop CAP_NET_RAW: " << std::strerror(errno);
    EXPECT_EQ(rc, ARPPING_ERROR);
}

} // namespace
