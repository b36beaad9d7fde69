/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The built-in fallback DNS servers, parsed at compile time from the build
// setting (dotted IPv4 addresses separated by commas), so that a malformed
// setting is a build error rather than a silently empty list.
#ifndef SYSUTIL_DNS_FALLBACK_H
#define SYSUTIL_DNS_FALLBACK_H

#include <cstdint>

namespace sysutil::dns {

constexpr int max_fallback_servers = 5;

struct server_table {
    uint32_t addr[max_fallback_servers]; // network byte order
    int count;
    bool valid;
};

// The address a.b.c.d as inet_pton stores it: the bytes a, b, c, d in
// memory order.
constexpr uint32_t network_order(uint32_t a, uint32_t b, uint32_t c, uint32_t d) noexcept
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return a | (b << 8) | (c << 16) | (d << 24);
#else
    return (a << 24) | (b << 16) | (c << 8) | d;
#endif
}

constexpr server_table parse_server_list(const char *s) noexcept
{
    server_table t{};
    t.valid = true;
    const char *p = s;
    while (*p == ' ')
        ++p;
    if (*p == '\0')
        return t;
    for (;;) {
        uint32_t octet[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                if (*p != '.') {
                    t.valid = false;
                    return t;
                }
                ++p;
            }
            int digits = 0;
            while (*p >= '0' && *p <= '9') {
                octet[i] = octet[i] * 10 + static_cast<uint32_t>(*p - '0');
                ++p;
                ++digits;
                if (digits > 3 || octet[i] > 255) {
                    t.valid = false;
                    return t;
                }
            }
            if (digits == 0) {
                t.valid = false;
                return t;
            }
        }
        uint32_t addr = network_order(octet[0], octet[1], octet[2], octet[3]);
        if (addr == 0 || t.count == max_fallback_servers) {
            t.valid = false;
            return t;
        }
        t.addr[t.count++] = addr;
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return t;
        if (*p != ',') {
            t.valid = false;
            return t;
        }
        ++p;
        while (*p == ' ')
            ++p;
    }
}

#ifndef SYSUTIL_DNS_FALLBACK_SERVERS
#error "SYSUTIL_DNS_FALLBACK_SERVERS must be set by the build"
#endif

inline constexpr server_table builtin_fallback_servers =
    parse_server_list(SYSUTIL_DNS_FALLBACK_SERVERS);
static_assert(builtin_fallback_servers.valid,
              "SYSUTIL_DNS_FALLBACK_SERVERS: dotted IPv4 addresses (not 0.0.0.0) separated by "
              "commas, at most 5");

} // namespace sysutil::dns

#endif
