// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// IPv4 address, mask and interface-setting checks, and domain-name text.
// Addresses arrive in network byte order; every numeric comparison works
// on the host-order value.
#include "netcheck.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>

namespace {

constexpr unsigned first_octet(uint32_t host) noexcept
{
    return host >> 24;
}

// Class mask of a unicast class; classes D and E never reach the caller.
constexpr uint32_t class_mask(int letter) noexcept
{
    switch (letter) {
    case 'A':
        return 0xFF000000u;
    case 'B':
        return 0xFFFF0000u;
    case 'C':
        return 0xFFFFFF00u;
    default:
        return 0xFFFFFFFFu;
    }
}

constexpr bool name_char(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
}

// White space as the C locale has it, whatever locale the program set.
constexpr bool blank(unsigned char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool unicast_host(uint32_t addr) noexcept
{
    return valid_ip_addr(addr) && !is_multi_ip(addr);
}

} // namespace

extern "C" {

int ip_network_id(uint32_t addr)
{
    unsigned o = first_octet(ntohl(addr));
    if (o < 128)
        return 'A';
    if (o < 192)
        return 'B';
    if (o < 224)
        return 'C';
    if (o < 240)
        return 'D';
    return 'E';
}

int valid_ip_addr(uint32_t addr)
{
    unsigned o = first_octet(ntohl(addr));
    return !(o == 0 || o == 127 || o >= 240);
}

int is_multi_ip(uint32_t addr)
{
    unsigned o = first_octet(ntohl(addr));
    return o >= 224 && o <= 239;
}

int valid_mask(uint32_t mask)
{
    uint32_t m = ntohl(mask);
    if (m == 0)
        return 0;
    // m & -m isolates the lowest one bit; a contiguous mask has only ones
    // above it, so adding that bit carries out of the top and leaves 0.
    uint32_t low = m & (~m + 1u);
    return static_cast<uint32_t>(m + low) == 0;
}

int valid_ip_mask_pair(uint32_t addr, uint32_t mask)
{
    if (!valid_ip_addr(addr) || is_multi_ip(addr))
        return 0;
    uint32_t h = ntohl(addr);
    uint32_t m = ntohl(mask);
    if ((h & m) == 0 || (h & m) == m)
        return 0; // network part all zeros or all ones
    if ((h & ~m) == 0 || (h & ~m) == ~m)
        return 0; // the network or the broadcast address
    return (h & class_mask(ip_network_id(addr))) < m;
}

int check_valid_param(unsigned int mtu, uint32_t addr, uint32_t mask, uint32_t gateway)
{
    if (mtu < NETCHECK_MTU_MIN || mtu > NETCHECK_MTU_MAX)
        return NETCHECK_PARAM_BAD;
    if (!unicast_host(addr) || !valid_mask(mask) || !valid_ip_mask_pair(addr, mask))
        return NETCHECK_PARAM_BAD;
    if (gateway != 0 && !unicast_host(gateway))
        return NETCHECK_PARAM_BAD;
    return NETCHECK_PARAM_OK;
}

int valid_domain(const char *name)
{
    if (!name)
        return 0;
    // Longer texts are refused; never read more than the bound plus one.
    size_t len = strnlen(name, 256);
    if (len >= 256)
        return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(name);

    // The name proper: a run of name characters, then only white space.
    size_t n = 0;
    while (n < len && name_char(s[n]))
        ++n;
    if (n == 0 || n > NETCHECK_DOMAIN_MAX)
        return 0;
    for (size_t i = n; i < len; ++i)
        if (!blank(s[i]))
            return 0;

    // Labels between dots: none empty, none too long, no dot at the end.
    size_t label = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] != '.') {
            if (++label > NETCHECK_LABEL_MAX)
                return 0;
            continue;
        }
        if (label == 0 || i + 1 == n)
            return 0;
        label = 0;
    }
    return 1;
}

} // extern "C"
