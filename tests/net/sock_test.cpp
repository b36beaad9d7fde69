// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Socket helpers against real sockets on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sock.h"
#include "support/capture.h"

namespace {

// Exercises the socket helpers by calling them and then asking the kernel, through getsockname,
// getsockopt, fcntl or a descriptor count, what really happened. The small functions at the top
// supply those answers and a free port; each test opens its own sockets and closes them, sharing
// no state with the others. Byte order matters throughout: the creators and the address getters
// work in host order, while the multicast helpers are given addresses already in network order.
int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    // Descriptor entries have decimal names, so the dot test drops just "." and "..".
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

int socket_type(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    return type;
}

// A port that is free right now on 127.0.0.1.
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, which makes the kernel pick an unused port; getsockname then
    // overwrites sa with the choice.
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

TEST(SockCreate, UnboundWhenPortIsZero)
{
    for (auto create : {sock_create_udp, sock_create_tcp}) {
        int fd = create(0x7F000001, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sock_port_get(fd), 0) << "an unbound socket has no port";
        close(fd);
    }
}

TEST(SockCreate, BindsAddressAndPortInHostOrder)
{
    const uint16_t port = free_port();
    int u = sock_create_udp(0x7F000001, port);
    ASSERT_GE(u, 0);
    EXPECT_EQ(socket_type(u), SOCK_DGRAM);
    EXPECT_EQ(sock_port_get(u), port);
    EXPECT_EQ(sock_addr_get(u), 0x7F000001u);
    int t = sock_create_tcp(0x7F000001, port); // TCP and UDP ports are separate
    ASSERT_GE(t, 0);
    EXPECT_EQ(socket_type(t), SOCK_STREAM);
    EXPECT_EQ(sock_port_get(t), port);
    close(u);
    close(t);

    int any = sock_create_udp(0, free_port());
    ASSERT_GE(any, 0);
    EXPECT_EQ(sock_addr_get(any), 0u) << "address 0 is INADDR_ANY";
    close(any);
}

TEST(SockCreate, BusyPortFailsReportsAndLeavesNoDescriptor)
{
    const uint16_t port = free_port();
    int first = sock_create_udp(0, port);
    ASSERT_GE(first, 0);
    // Counted with the first socket already open and before the capture starts. The capture is
    // finished before the second count, so a difference there points to a descriptor left by the
    // failed call.
    int before = open_descriptors();
    testsupport::output_capture err(2);
    EXPECT_EQ(sock_create_udp(0, port), -1);
    EXPECT_EQ(err.finish(), std::string("bind(): ") + strerror(EADDRINUSE) + "\n");
    EXPECT_EQ(open_descriptors(), before);
    close(first);
}

TEST(SockAddr, UnreadableLocalAddressGivesAllOnes)
{
    EXPECT_EQ(sock_port_get(-1), 0xFFFF);
    EXPECT_EQ(sock_addr_get(-1), 0xFFFFFFFFu);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // not a socket
    EXPECT_EQ(sock_port_get(fds[0]), 0xFFFF);
    close(fds[0]);
    close(fds[1]);
}

TEST(SockOptions, BlockingSwitchesAndBroadcast)
{
    int fd = sock_create_udp(0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_non_block(fd), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sock_block(fd), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sock_broad_cast(fd), 0);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_EQ(on, 1);
    close(fd);
    // Cleared so that an EBADF left from earlier cannot satisfy the check; fd still holds the
    // number of the descriptor just closed.
    errno = 0;
    EXPECT_EQ(sock_non_block(fd), -1);
    EXPECT_EQ(errno, EBADF) << "errno is the system call's";
}

TEST(SockMulticast, OptionsReachTheSocket)
{
    int fd = sock_create_udp(0, 0);
    ASSERT_GE(fd, 0);
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    const uint32_t group = inet_addr("239.255.10.20");
    // Joining on loopback needs a multicast-capable interface; on the
    // loopback device the kernel accepts the address-based join.
    int joined = sock_mcast_group(fd, lo, group);
    if (joined == 0) {
        EXPECT_EQ(sock_mcast_leave_group(fd, lo, group), 0);
    }
    // Whether the join worked or not, the socket is no member at this point.
    EXPECT_EQ(sock_mcast_leave_group(fd, lo, group), -1) << "leaving a group never joined fails";

    // Only the low eight bits arrive: 256 is stored as 0 and 257 as 1, and the call still reports
    // success.
    const struct {
        int given, stored;
    } ttls[] = {{1, 1}, {64, 64}, {255, 255}, {256, 0}, {257, 1}};
    for (const auto &c : ttls) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(sock_mcast_ttl(fd, c.given), 0);
        // 0xAA is none of the stored values in the table, so a getsockopt that wrote nothing would
        // show.
        unsigned char ttl = 0xAA;
        socklen_t len = sizeof ttl;
        getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
        EXPECT_EQ(ttl, c.stored);
    }
    close(fd);
}

TEST(SockMulticast, InterfaceReachesTheSocket)
{
    int fd = sock_create_udp(0, 0);
    ASSERT_GE(fd, 0);
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    // qemu-user (7.2) passes no IP_MULTICAST_IF through to the host kernel
    // and answers ENOPROTOOPT; every Linux kernel has the option.
    in_addr probe{};
    probe.s_addr = lo;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &probe, sizeof probe) != 0 && errno == ENOPROTOOPT) {
        close(fd);
        GTEST_SKIP() << "IP_MULTICAST_IF is not implemented here (qemu-user emulation)";
    }
    // Undoes the probe. With loopback still selected, a sock_mcast_if that did nothing would pass
    // the check below.
    probe.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &probe, sizeof probe), 0);

    EXPECT_EQ(sock_mcast_if(fd, lo), 0);
    in_addr ifa{};
    socklen_t len = sizeof ifa;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, &len), 0);
    EXPECT_EQ(ifa.s_addr, lo);
    close(fd);
}

TEST(SockFdAdd, TracksHighestAndNeverWritesOutsideTheSet)
{
    // The set sits between guards; a write past its bits would hit them.
    struct {
        unsigned char before[64];
        fd_set set;
        unsigned char after[64];
    } g;
    // Fills the set as well as the guards, so FD_ZERO has to come after it.
    memset(&g, 0x5A, sizeof g);
    FD_ZERO(&g.set);
    // A refused descriptor returns max_in unchanged, and 0 counts as refused. 1023 is the last one
    // that fits. Bits stay set from row to row.
    const struct {
        int fd, max_in, max_out;
        bool set;
    } cases[] = {
        {0, -1, -1, false}, {-3, 4, 4, false},       {7, 3, 7, true},
        {3, 7, 7, true},    {1023, 2, 1023, true},   {1024, 5, 5, false},
        {4096, 5, 5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fd);
        EXPECT_EQ(sock_fd_add(c.fd, c.max_in, &g.set), c.max_out);
        // FD_ISSET is itself only valid inside this range; asking it about -3 or 1024 would read
        // outside the set.
        if (c.fd >= 0 && c.fd < FD_SETSIZE) {
            EXPECT_EQ(FD_ISSET(c.fd, &g.set) != 0, c.set);
        }
    }
    // 1024 and 4096 both wrap to 0 modulo 1024, so a helper that wrapped instead of refusing would
    // have set this bit.
    EXPECT_FALSE(FD_ISSET(0, &g.set));
    for (unsigned char b : g.before)
        ASSERT_EQ(b, 0x5A);
    for (unsigned char b : g.after)
        ASSERT_EQ(b, 0x5A);
}

TEST(SockPacket, RefusesBadArgumentsWithoutLeaking)
{
    int before = open_descriptors();
    EXPECT_EQ(sock_bind_to_device(-1, 0x0806, "lo"), -1);
    int fd = sock_create_udp(0, 0);
    EXPECT_EQ(sock_bind_to_device(fd, 0x0806, nullptr), -1);
    EXPECT_EQ(sock_bind_to_device(fd, 0x0806, "nosuchif0"), -1);
    close(fd);
    // Expected to be -1 with or without the right to open packet sockets, so this test needs no
    // skip.
    EXPECT_EQ(sock_create_raw(0x0806, nullptr), -1);
    EXPECT_EQ(sock_create_raw(0x0806, "nosuchif0"), -1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(SockPacket, RawSocketBindsToLoopback)
{
    int fd = sock_create_raw(0x0806, "lo");
    // Only a lack of permission skips; another error goes on to fail the assertion below.
    if (fd < 0 && (errno == EPERM || errno == EACCES))
        GTEST_SKIP() << "packet sockets need CAP_NET_RAW";
    ASSERT_GE(fd, 0);
    sockaddr_ll sll{};
    socklen_t len = sizeof sll;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sll), &len), 0);
    EXPECT_EQ(sll.sll_family, AF_PACKET);
    // The kernel keeps sll_protocol in network order, while the helper was given the host-order
    // value.
    EXPECT_EQ(ntohs(sll.sll_protocol), 0x0806);
    EXPECT_EQ(sll.sll_ifindex, static_cast<int>(if_nametoindex("lo")));
    close(fd);
}

} // namespace
