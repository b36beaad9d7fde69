// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Socket creation and option helpers. Results of the system calls are
// passed through unchanged, with errno as the call left it.
#include "sock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes addr and port in host order and converts both here, unlike the multicast helpers below,
// which expect addresses already in network order. The caller owns the returned descriptor.
int create_inet(int type, uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        perror("socket()");
        return -1;
    }
    // Port 0 skips the bind altogether, so addr has no effect and the kernel picks a local port
    // when the socket is first used.
    if (port == 0)
        return fd;
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        // close() may overwrite errno, so bind's value is saved and put back for perror to report
        // the right failure.
        int err = errno;
        close(fd);
        errno = err;
        perror("bind()");
        return -1;
    }
    return fd;
}

// FIONBIO reads an int through the pointer: nonzero turns non-blocking mode on, 0 turns it off.
int set_nbio(int fd, int on)
{
    return ioctl(fd, FIONBIO, &on);
}

bool local_address(int fd, struct sockaddr_in *sa)
{
    std::memset(sa, 0, sizeof *sa);
    socklen_t len = sizeof *sa;
    return getsockname(fd, reinterpret_cast<struct sockaddr *>(sa), &len) != -1;
}

// Joining and leaving differ only in the option. Both addresses are stored unconverted, so they
// must be in network order; an if_addr of 0 leaves the choice of interface to the kernel.
int mcast_membership(int fd, int option, uint32_t if_addr, uint32_t group_addr)
{
    struct ip_mreq mreq;
    std::memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr.s_addr = group_addr;
    mreq.imr_interface.s_addr = if_addr;
    return setsockopt(fd, IPPROTO_IP, option, &mreq, sizeof mreq);
}

} // namespace

extern "C" {

int sock_create_udp(uint32_t addr, uint16_t port)
{
    return create_inet(SOCK_DGRAM, addr, port);
}

int sock_create_tcp(uint32_t addr, uint16_t port)
{
    return create_inet(SOCK_STREAM, addr, port);
}

int sock_non_block(int fd)
{
    return set_nbio(fd, 1);
}

int sock_block(int fd)
{
    return set_nbio(fd, 0);
}

int sock_broad_cast(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

// The port comes back in host order, 0 while the socket is unbound; 0xFFFF marks a failed lookup.
uint16_t sock_port_get(int fd)
{
    struct sockaddr_in sa;
    if (!local_address(fd, &sa))
        return 0xFFFF;
    return ntohs(sa.sin_port);
}

uint32_t sock_addr_get(int fd)
{
    struct sockaddr_in sa;
    if (!local_address(fd, &sa))
        return 0xFFFFFFFFu;
    return ntohl(sa.sin_addr.s_addr);
}

int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr)
{
    return mcast_membership(fd, IP_ADD_MEMBERSHIP, if_addr, group_addr);
}

int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr)
{
    return mcast_membership(fd, IP_DROP_MEMBERSHIP, if_addr, group_addr);
}

int sock_mcast_if(int fd, uint32_t if_addr)
{
    struct in_addr a;
    a.s_addr = if_addr;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

int sock_mcast_ttl(int fd, int ttl)
{
    // Only the low eight bits survive: 255 stays 255, while 256 becomes 0.
    unsigned char t = static_cast<unsigned char>(ttl & 0xFF);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
}

// Returns the running maximum to pass into the next call: with max_fd 5, adding 7 gives 7 and
// adding 3 gives 5. A refused descriptor leaves it unchanged.
int sock_fd_add(int fd, int max_fd, fd_set *set)
{
    // Descriptor 0 is never watched; descriptors past the set's bits would
    // be written outside it.
    if (fd <= 0 || fd >= FD_SETSIZE)
        return max_fd;
    FD_SET(fd, set);
    return fd > max_fd ? fd : max_fd;
}

// On failure fd stays open and still belongs to the caller.
int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname)
{
    if (fd < 0 || ifname == nullptr)
        return -1;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // At most IFNAMSIZ bytes; a longer name is cut and stays unterminated
    // inside the field, as the kernel reads at most IFNAMSIZ bytes anyway.
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
    // Packet sockets bind by interface index, so the name is resolved first; the kernel writes the
    // index into the same ifr.
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
        return -1;
    struct sockaddr_ll sll;
    std::memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(protocol);
    sll.sll_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) < 0)
        return -1;
    return 0;
}

int sock_create_raw(uint16_t protocol, const char *ifname)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(protocol));
    if (fd < 0)
        return -1;
    if (sock_bind_to_device(fd, protocol, ifname) != 0) {
        // The failed bind left the descriptor open, and nobody else holds it.
        close(fd);
        return -1;
    }
    return fd;
}

} // extern "C"
