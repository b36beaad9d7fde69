// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// A lookup's attempts: one A query per server on one UDP socket, the
// replies the loop hands over and the one-second tick that ends an attempt
// nobody answers; what a reply brings goes into the cache (cache.cpp).
// Every function here runs with both locks held: the loop calls
// recv_handler and tick with its own lock held and they take the
// resolver's through resolver_guard; the others are called from paths
// that hold both.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/compiler.h"
#include "dns/codec_internal.h"
#include "dns/resolver_internal.h"
#include "inetd.h"
#include "sysclock.h"

namespace sysutil::dns {

namespace {

// The one receive buffer: recv_handler runs under dns_lock, so one
// datagram is read and handled at a time, and nothing reads the buffer
// once take_datagram has collected the addresses (before any callback).
// A buffer of its own per datagram would be one more allocation, under
// both locks on the loop thread, for every reply.
uint8_t receive_buffer[DNS_PACKET_SIZE];

// Reports `code` once the last expected reply is in and nothing is cached.
void failure_tail(dns_lookup *l, int code) noexcept
{
    if (l->pending > 0)
        return;
    release(l);
    if (l->addr_count == 0)
        fail(l->on_failure, l->user_data, code); // may free l
}

} // namespace

void fail(dns_failure_cb on_failure, void *user_data, int code) noexcept
{
    if (on_failure)
        on_failure(user_data, code);
}

void reset(dns_lookup *l) noexcept
{
    l->sock = -1;
    l->sock_id = -1;
    l->timer_id = -1;
    l->pending = 0;
    l->next_index = 0;
    l->addr_count = 0;
    std::memset(l->addrs, 0, sizeof l->addrs);
    l->stamp = 0;
    l->ticks = DNS_ATTEMPT_TICKS;
    l->server_count = 0;
}

int release_keep_socket(dns_lookup *l) noexcept
{
    if (l->timer_id != -1) {
        inet_del_timer(l->timer_id);
        l->timer_id = -1;
    }
    if (l->sock_id != -1) {
        inet_del_socket(l->sock_id);
        l->sock_id = -1;
    }
    const int fd = clear_sock(l);
    l->server_count = 0;
    return fd;
}

void release(dns_lookup *l) noexcept
{
    const int fd = release_keep_socket(l);
    if (fd >= 0)
        ::close(fd);
}

void begin_attempt(dns_lookup *l, const uint32_t *servers, int count) noexcept
{
    for (int i = 0; i < count && i < max_attempt_servers; ++i) {
        uint16_t id;
        int rc;
        if (l->sock < 0) {
            int fd = -1;
            rc = open_query(l->name, servers[i], &fd, &id);
            if (rc == 0)
                set_sock(l, fd);
        } else {
            rc = send_query(l->name, servers[i], l->sock, &id);
        }
        if (rc != 0)
            continue;
        int q = l->server_count++;
        l->servers[q] = servers[i];
        l->ids[q] = id;
        l->answered[q] = 0;
        l->pending = static_cast<int8_t>(l->pending + 1);
    }
    if (l->sock < 0) {
        release(l);
        fail(l->on_failure, l->user_data, DNS_ERR_SEND);
        return;
    }
    l->sock_id = inet_add_socket(l->sock, recv_handler, nullptr, nullptr);
    if (l->sock_id == -1) {
        release(l);
        fail(l->on_failure, l->user_data, DNS_ERR_ADD_SOCKET);
        return;
    }
    l->timer_id = inet_add_timer(tick, l, 1, INET_TIMER_PERIODIC);
    if (l->timer_id == -1) {
        release(l);
        fail(l->on_failure, l->user_data, DNS_ERR_ADD_TIMER);
        return;
    }
}

void take_datagram(dns_lookup *l, const uint8_t *buf, std::size_t len, uint32_t from_addr,
                   uint16_t from_port) noexcept
{
    // Only a reply to one of this attempt's queries counts: from port 53 of
    // the server it was sent to, with its identifier, the first time.
    if (len < header_size || from_port != htons(DNS_PORT))
        return;
    uint16_t id = load_be16(buf);
    int query = -1;
    for (int i = 0; i < l->server_count; ++i) {
        if (l->servers[i] == from_addr && l->ids[i] == id && !l->answered[i]) {
            query = i;
            break;
        }
    }
    if (query < 0)
        return;
    l->answered[query] = 1;
    l->pending = static_cast<int8_t>(l->pending - 1);

    uint16_t flags = load_be16(buf + 2);
    if (!(flags & 0x8000) || (flags & 0x000F) != 0) {
        failure_tail(l, DNS_ERR_BAD_REPLY);
        return;
    }
    uint32_t found[DNS_MAX_ADDRS];
    int found_count = collect_addrs(buf, len, l->question_len, found, DNS_MAX_ADDRS);
    merge(l, found, found_count);
    if (l->addr_count == 0) {
        failure_tail(l, DNS_ERR_NO_ADDRESS);
        return;
    }
    l->stamp = get_sys_uptime();
    // The last reply ends the attempt. Its socket is closed only after the
    // success callback, which so gets the address a close sooner; the
    // registration is gone before the callback all the same.
    const int done_sock = l->pending <= 0 ? release_keep_socket(l) : -1;
    uint32_t addr;
    if (l->next_index == 0 && next_addr(l, l->stamp, &addr))
        l->on_success(addr, l->user_data); // may free l
    if (done_sock >= 0)
        ::close(done_sock);
}

int recv_handler(int fd, int readable) noexcept
{
    SYSUTIL_UNUSED(readable);
    resolver_guard g;
    dns_lookup *l = lookup_by_sock(fd);
    if (!l) {
        ::close(fd);
        return 0;
    }
    struct sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, receive_buffer, sizeof receive_buffer, 0,
                           reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (n < 0) {
        // Nothing was waiting after all: no reply is lost.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        l->pending = static_cast<int8_t>(l->pending - 1);
        failure_tail(l, DNS_ERR_RECEIVE);
        return 0;
    }
    if (from_len < sizeof from || from.sin_family != AF_INET)
        return 0;
    take_datagram(l, receive_buffer, static_cast<std::size_t>(n), from.sin_addr.s_addr,
                  from.sin_port);
    return 0;
}

void tick(void *arg, int count) noexcept
{
    SYSUTIL_UNUSED(count); // a late timer is called once per period
    resolver_guard g;
    auto *l = static_cast<dns_lookup *>(arg);
    // The loop never calls a deleted timer and a lookup deletes its timer
    // (under both locks) before it is freed, so l is live here.
    if (--l->ticks > 0)
        return;
    release(l);
    if (l->addr_count == 0)
        fail(l->on_failure, l->user_data, DNS_ERR_TIMEOUT); // may free l
}

} // namespace sysutil::dns
