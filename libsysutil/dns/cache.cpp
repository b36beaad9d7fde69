// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// A lookup's cache: up to DNS_MAX_ADDRS distinct addresses, appended in
// random order as replies bring them and handed out one by one, each
// once, until they are used up or DNS_CACHE_LIFETIME seconds old. Called
// with both locks held.
#include <cstdlib>

#include "dns/resolver_internal.h"

namespace sysutil::dns {

namespace {

bool in_cache(const dns_lookup *l, uint32_t addr) noexcept
{
    for (uint32_t i = 0; i < l->addr_count; ++i)
        if (l->addrs[i] == addr)
            return true;
    return false;
}

} // namespace

bool next_addr(dns_lookup *l, int32_t now, uint32_t *addr) noexcept
{
    if (l->addr_count == 0)
        return false;
    if (now - l->stamp >= DNS_CACHE_LIFETIME)
        return false;
    if (l->next_index >= l->addr_count)
        return false;
    *addr = l->addrs[l->next_index++];
    return true;
}

bool has_unsent_addr(const dns_lookup *l) noexcept
{
    return l->addr_count != 0 && l->next_index < l->addr_count;
}

void merge(dns_lookup *l, const uint32_t *found, int found_count) noexcept
{
    uint32_t fresh[DNS_MAX_ADDRS];
    uint32_t k = 0;
    for (int i = 0; i < found_count; ++i) {
        if (l->addr_count + k >= DNS_MAX_ADDRS)
            break;
        if (found[i] == 0 || in_cache(l, found[i]))
            continue;
        fresh[k++] = found[i];
    }
    bool taken[DNS_MAX_ADDRS] = {};
    for (uint32_t j = 0; j < k; ++j) {
        uint32_t r = static_cast<uint32_t>(random()) % k;
        while (taken[r])
            r = (r + 1) % k;
        taken[r] = true;
        l->addrs[l->addr_count + j] = fresh[r];
    }
    l->addr_count += k;
}

} // namespace sysutil::dns
