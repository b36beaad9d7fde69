// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// ARP probe: one broadcast request through a SOCK_PACKET socket, then a
// bounded wait for the target's reply.
#include "arping.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/bytes.h"
#include "common/guard.h"
#include "sysclock.h"

namespace {

// Offsets in the request and reply frame (Ethernet header, then the ARP
// packet for Ethernet and IPv4, then padding to the minimum frame size).
enum : size_t {
    off_eth_dest = 0,
    off_eth_src = 6,
    off_eth_type = 12,
    off_htype = 14,
    off_ptype = 16,
    off_hlen = 18,
    off_plen = 19,
    off_oper = 20,
    off_sha = 22,
    off_spa = 28,
    off_tha = 32,
    off_tpa = 38,
    off_pad = 42,
};
static_assert(off_pad == ARPPING_REPLY_MIN, "the ARP packet ends where padding starts");
static_assert(off_pad + 18 == ARPPING_FRAME_LEN, "18 bytes of padding");

constexpr uint16_t arp_hw_ether = 1;
constexpr uint16_t arp_op_request = 1;
constexpr uint16_t arp_op_reply = 2;

void build_request(uint8_t (&f)[ARPPING_FRAME_LEN], uint32_t target, uint32_t src_addr,
                   const uint8_t *src_mac)
{
    std::memset(f, 0, sizeof f); // zero target hardware address and padding
    std::memset(f + off_eth_dest, 0xFF, 6);
    std::memcpy(f + off_eth_src, src_mac, 6);
    sysutil::store_be16(f + off_eth_type, ETH_P_ARP);
    sysutil::store_be16(f + off_htype, arp_hw_ether);
    sysutil::store_be16(f + off_ptype, ETH_P_IP);
    f[off_hlen] = 6;
    f[off_plen] = 4;
    sysutil::store_be16(f + off_oper, arp_op_request);
    std::memcpy(f + off_sha, src_mac, 6);
    // Both addresses are in network order already: their bytes go out as
    // they lie in memory.
    std::memcpy(f + off_spa, &src_addr, 4);
    std::memcpy(f + off_tpa, &target, 4);
}

// SOCK_PACKET names the interface in the data of a plain sockaddr; at most
// 13 characters are copied so that the name always ends with a zero byte.
void build_send_address(struct sockaddr &sa, const char *ifname)
{
    std::memset(&sa, 0, sizeof sa);
    size_t n = strnlen(ifname, ARPPING_IFNAME_MAX);
    std::memcpy(sa.sa_data, ifname, n);
}

bool is_reply_from(const uint8_t *f, ssize_t len, uint32_t target)
{
    return len >= ARPPING_REPLY_MIN && sysutil::load_be16(f + off_oper) == arp_op_reply &&
           std::memcmp(f + off_spa, &target, 4) == 0;
}

// Charges one pass against the budget: the whole milliseconds spent since
// `start`, plus one, so that even back-to-back frames use the budget up.
// False once the budget has dropped below 0; a pass with 0 left still looks
// once without waiting. `remaining` is never negative on entry.
bool charge_pass(int &remaining, int64_t start)
{
    uint64_t elapsed = static_cast<uint64_t>(orvo_get_us() - start) / 1000u;
    if (elapsed >= static_cast<uint64_t>(remaining))
        return false;
    remaining -= static_cast<int>(elapsed) + 1;
    return true;
}

enum class read_outcome { other, reply, failed };

read_outcome read_frame(int fd, uint8_t (&f)[ARPPING_FRAME_LEN], uint32_t target)
{
    for (;;) {
        // Non-blocking even after poll said readable: the wait stays bounded
        // if the frame is gone by the time it is read.
        ssize_t n = recv(fd, f, sizeof f, MSG_DONTWAIT);
        if (n >= 0)
            return is_reply_from(f, n, target) ? read_outcome::reply : read_outcome::other;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return read_outcome::other;
        return read_outcome::failed;
    }
}

} // namespace

extern "C" int arpping(uint32_t target, const uint8_t *expected, uint32_t src_addr,
                       const uint8_t *src_mac, const char *ifname, int timeout_ms)
{
    // A negative timeout would mean waiting without a limit.
    if (timeout_ms < 0 || !src_mac || !ifname)
        return ARPPING_ERROR;

    sysutil::unique_fd fd(socket(AF_PACKET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (!fd.valid())
        return ARPPING_ERROR;

    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        return ARPPING_NO_CONFLICT;

    uint8_t frame[ARPPING_FRAME_LEN];
    build_request(frame, target, src_addr, src_mac);
    struct sockaddr to;
    build_send_address(to, ifname);
    if (sendto(fd.get(), frame, sizeof frame, 0, &to, sizeof to) < 0)
        return ARPPING_NO_CONFLICT;

    int remaining = timeout_ms;
    for (;;) {
        int64_t start = orvo_get_us();
        struct pollfd p;
        p.fd = fd.get();
        p.events = POLLIN;
        p.revents = 0;
        int rc = poll(&p, 1, remaining);
        if (rc < 0 && errno != EINTR && errno != ENOMEM)
            return ARPPING_NO_CONFLICT;
        if (rc > 0) {
            read_outcome r = read_frame(fd.get(), frame, target);
            if (r == read_outcome::failed)
                return ARPPING_NO_CONFLICT;
            if (r == read_outcome::reply) {
                if (expected && std::memcmp(frame + off_sha, expected, 6) == 0)
                    return ARPPING_NO_CONFLICT;
                return ARPPING_CONFLICT;
            }
        }
        // Timed out, interrupted, or a frame that is not the reply.
        if (!charge_pass(remaining, start))
            return ARPPING_NO_CONFLICT;
    }
}
