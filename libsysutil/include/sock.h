/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Socket helpers: IPv4 datagram and stream sockets, packet sockets bound to
 * an interface, blocking and broadcast switches, multicast options, the
 * bound address and port, and fd_set bookkeeping. No allocation.
 *
 * Byte order: sock_create_udp/_tcp, sock_addr_get and sock_port_get take
 * and give addresses and ports in host order; the multicast operations
 * take addresses in network order (as in struct in_addr); the packet-socket
 * operations take the Ethernet protocol in host order (0x0806 for ARP).
 *
 * Threads: All functions may be called from any thread; they take no lock
 * and keep no state.
 */
#ifndef SYSUTIL_SOCK_H
#define SYSUTIL_SOCK_H

#include <stdint.h>
#include <sys/select.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* New IPv4 datagram socket, bound to addr:port unless port is 0; -1 on
 * failure (reported with perror "socket()" or "bind()"). */
SYSUTIL_API int sock_create_udp(uint32_t addr, uint16_t port);
/* As sock_create_udp, for a stream socket (not listening). */
SYSUTIL_API int sock_create_tcp(uint32_t addr, uint16_t port);
/* FIONBIO with 1 / 0: the ioctl's result. */
SYSUTIL_API int sock_non_block(int fd);
SYSUTIL_API int sock_block(int fd);
/* SO_BROADCAST on: the setsockopt result. */
SYSUTIL_API int sock_broad_cast(int fd);
/* Bound port (host order), or 0xFFFF when it cannot be read. */
SYSUTIL_API uint16_t sock_port_get(int fd);
/* Bound IPv4 address (host order), or 0xFFFFFFFF when it cannot be read. */
SYSUTIL_API uint32_t sock_addr_get(int fd);
/* IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP of group on interface. */
SYSUTIL_API int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr);
SYSUTIL_API int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr);
/* IP_MULTICAST_IF to the interface address. */
SYSUTIL_API int sock_mcast_if(int fd, uint32_t if_addr);
/* IP_MULTICAST_TTL to the low 8 bits of ttl. */
SYSUTIL_API int sock_mcast_ttl(int fd, int ttl);
/* Adds fd to set and returns the larger of fd and max_fd. Descriptors of
 * 0 or less, and of FD_SETSIZE or more, leave the set untouched and give
 * max_fd back unchanged. */
SYSUTIL_API int sock_fd_add(int fd, int max_fd, fd_set *set);
/* Binds the packet socket fd to interface `ifname` for `protocol`:
 * 0, or -1 (negative fd, null name, unknown interface, bind failure). */
SYSUTIL_API int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname);
/* New AF_PACKET raw socket for `protocol` bound to `ifname`, or -1. */
SYSUTIL_API int sock_create_raw(uint16_t protocol, const char *ifname);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_SOCK_H */
