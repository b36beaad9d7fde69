// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// A queries over UDP: building and sending them, and pulling IPv4
// addresses out of the answer section of a reply.
//
// Replies are outside input: every read is checked against the number of
// bytes that may be read (the received length inside the resolver, the
// receive buffer's size for the exported length-less functions).
#include "dns.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/guard.h"
#include "dns/codec_internal.h"

namespace sysutil::dns {

namespace {

// The last identifier sent. Starts at 2 so that the first query carries 3.
// The resolver only sends under its lock; the atomic update keeps other
// callers sending from several threads from sharing identifiers.
std::atomic<uint32_t> query_id{2};

uint16_t next_query_id() noexcept
{
    uint32_t cur = query_id.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = (cur + 1) % id_modulus;
    } while (!query_id.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return static_cast<uint16_t>(next);
}

// Characters of the name before the first '/' or the end, at most `limit`.
std::size_t query_name_length(const char *name, std::size_t limit) noexcept
{
    std::size_t n = 0;
    while (n < limit && name[n] != '\0' && name[n] != '/')
        ++n;
    return n;
}

// Skips an owner name label by label byte: a zero byte ends it, a byte of
// 0xC0 or more is a two-byte compression pointer that ends it. Returns
// false when the name runs past `len`.
bool skip_owner_scanned(const uint8_t *p, std::size_t len, std::size_t &pos) noexcept
{
    while (pos < len) {
        uint8_t b = p[pos];
        if (b == 0) {
            pos += 1;
            return true;
        }
        if (b >= 0xC0) {
            pos += 2;
            return pos <= len;
        }
        pos += 1;
    }
    return false;
}

// The first-address walk's rule: exactly 0xC0 starts a pointer, anything
// else is skipped up to and including the next zero byte.
bool skip_owner_pointer_or_zero(const uint8_t *p, std::size_t len, std::size_t &pos) noexcept
{
    if (pos < len && p[pos] == 0xC0) {
        pos += 2;
        return pos <= len;
    }
    while (pos < len) {
        if (p[pos++] == 0)
            return true;
    }
    return false;
}

// Walks the answer records from behind the question; `skip` is the owner
// name rule, `take` is called for each A record whose 4 data bytes lie
// inside the reply and returns false to stop.
template <typename Skip, typename Take>
void walk_answers(const uint8_t *p, std::size_t len, int question_len, Skip skip, Take take) noexcept
{
    if (!p || question_len < 0 || len < header_size)
        return;
    unsigned answers = load_be16(p + 6);
    std::size_t pos = header_size + static_cast<std::size_t>(question_len);
    for (unsigned i = 0; i < answers; ++i) {
        if (!skip(p, len, pos))
            return;
        // Type, class, time to live, data length.
        if (pos > len || len - pos < 10)
            return;
        uint16_t type = load_be16(p + pos);
        uint16_t data_len = load_be16(p + pos + 8);
        pos += 10;
        if (type == type_a) {
            if (len - pos < 4)
                return;
            if (!take(p + pos))
                return;
        }
        pos += data_len;
    }
}

} // namespace

int encode_question(const char *name, uint8_t *out) noexcept
{
    if (!name)
        return -1;
    // One more than the most that fits, so that a longer name is seen.
    std::size_t n = query_name_length(name, DNS_NAME_MAX_QUERY + 1);
    if (n == 0 || n > DNS_NAME_MAX_QUERY)
        return -1;
    // out[0] is the length byte of the first label; each '.' becomes the
    // length byte of the label behind it.
    std::size_t len_at = 0;
    std::size_t label = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (c == '.') {
            if (label == 0)
                return -1; // leading '.' or an empty label
            out[len_at] = static_cast<uint8_t>(label);
            len_at = i + 1;
            label = 0;
        } else {
            if (++label > DNS_LABEL_MAX)
                return -1;
            out[i + 1] = static_cast<uint8_t>(c);
        }
    }
    if (label == 0)
        return -1; // trailing '.'
    out[len_at] = static_cast<uint8_t>(label);
    out[n + 1] = 0;
    store_be16(out + n + 2, type_a);
    store_be16(out + n + 4, class_in);
    return static_cast<int>(n + 6);
}

int send_query(const char *name, uint32_t server, int fd, uint16_t *id) noexcept
{
    if (server == 0 || fd < 0 || !name || name[0] == '\0')
        return -1;
    uint8_t packet[header_size + name_area + 4];
    std::memset(packet, 0, sizeof packet);
    int question_len = encode_question(name, packet + header_size);
    if (question_len < 0)
        return -1;
    uint16_t new_id = next_query_id();
    store_be16(packet, new_id);
    packet[2] = 0x01; // recursion desired; standard query
    packet[3] = 0x00;
    store_be16(packet + 4, 1);

    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(DNS_PORT);
    to.sin_addr.s_addr = server;
    ssize_t sent = ::sendto(fd, packet, header_size + static_cast<std::size_t>(question_len), 0,
                            reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    if (sent == -1)
        return -1;
    if (id)
        *id = new_id;
    return 0;
}

int open_query(const char *name, uint32_t server, int *fd, uint16_t *id) noexcept
{
    if (server == 0 || !name || name[0] == '\0' || !fd)
        return -1;
    // Non-blocking, or a read after a readiness that finds nothing (a
    // datagram dropped for its checksum) would stall the loop thread. Made
    // so at creation: one system call instead of a socket() and an
    // ioctl(FIONBIO) per query socket, and no socket that is not.
    unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    if (!sock.valid())
        return -1;
    if (send_query(name, server, sock.get(), id) != 0)
        return -1;
    *fd = sock.release();
    return 0;
}

int collect_addrs(const uint8_t *reply, std::size_t len, int question_len, uint32_t *addrs,
                  int max) noexcept
{
    if (!addrs || max <= 0)
        return 0;
    int count = 0;
    walk_answers(reply, len, question_len, skip_owner_scanned, [&](const uint8_t *data) {
        std::memcpy(addrs + count, data, 4); // network order, as it stands
        return ++count < max;
    });
    return count;
}

uint32_t first_addr(const uint8_t *reply, std::size_t len, int question_len) noexcept
{
    uint32_t addr = 0;
    walk_answers(reply, len, question_len, skip_owner_pointer_or_zero, [&](const uint8_t *data) {
        std::memcpy(&addr, data, 4);
        return false;
    });
    return addr;
}

uint16_t set_query_id(uint16_t value) noexcept
{
    return static_cast<uint16_t>(query_id.exchange(value % id_modulus));
}

} // namespace sysutil::dns

extern "C" {

int send_dns_query_packet(const char *name, uint32_t server, int fd)
{
    return sysutil::dns::send_query(name, server, fd, nullptr);
}

int dns_query_async(const char *name, uint32_t server, int *fd)
{
    return sysutil::dns::open_query(name, server, fd, nullptr);
}

int dns_query_field_length(const char *name)
{
    if (!name || name[0] == '\0')
        return 0;
    std::size_t n = 0;
    while (name[n] != '\0' && name[n] != '/')
        ++n;
    return static_cast<int>(n + 6);
}

int get_muti_ip_addr_from_response_pkt(const void *reply, int question_len, uint32_t *addrs,
                                       int max)
{
    return sysutil::dns::collect_addrs(static_cast<const uint8_t *>(reply), DNS_PACKET_SIZE,
                                       question_len, addrs, max);
}

uint32_t dns_query_ip(const void *reply, int question_len)
{
    return sysutil::dns::first_addr(static_cast<const uint8_t *>(reply), DNS_PACKET_SIZE,
                                    question_len);
}

} // extern "C"
