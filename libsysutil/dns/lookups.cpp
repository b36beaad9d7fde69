// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The resolver's table of lookups: the list of every lookup, the index by
// key that a start uses and the index by socket that a reply uses, and
// the purge that takes idle lookups out of it. Every function here is
// called with both locks held (resolver.cpp).
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

#include "common/compiler.h"
#include "dns/resolver_internal.h"
#include "sysclock.h"

namespace sysutil::dns {

list_head dns_lookups = {&dns_lookups, &dns_lookups};

namespace {

// The lookups by key and by socket, so that a start and a reply find
// their lookup without walking dns_lookups: with hundreds of lookups at
// once the walks would cost more than the rest of a start.
constexpr unsigned key_buckets = 256;
hlist_head lookups_by_key[key_buckets];
dns_lookup *lookup_of_sock[FD_SETSIZE];

unsigned key_hash(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                  void *user_data) noexcept
{
    // FNV-1a over the name, then the three pointers.
    uint32_t h = 2166136261u;
    for (const char *c = name; *c != '\0'; ++c)
        h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
    const uintptr_t parts[3] = {reinterpret_cast<uintptr_t>(on_success),
                                reinterpret_cast<uintptr_t>(on_failure),
                                reinterpret_cast<uintptr_t>(user_data)};
    for (uintptr_t v : parts)
        h = (h ^ static_cast<uint32_t>(v ^ (v >> 16))) * 16777619u;
    return (h ^ (h >> 16)) % key_buckets;
}

} // namespace

void set_sock(dns_lookup *l, int fd) noexcept
{
    l->sock = fd;
    if (fd >= 0 && fd < FD_SETSIZE)
        lookup_of_sock[fd] = l;
}

int clear_sock(dns_lookup *l) noexcept
{
    const int fd = l->sock;
    if (fd >= 0) {
        if (fd < FD_SETSIZE)
            lookup_of_sock[fd] = nullptr;
        l->sock = -1;
    }
    return fd;
}

dns_lookup *lookup_by_sock(int fd) noexcept
{
    if (fd >= 0 && fd < FD_SETSIZE)
        return lookup_of_sock[fd];
    // Never registered with the loop (its sets stop at FD_SETSIZE).
    for (list_head *p = dns_lookups.next; p != &dns_lookups; p = p->next) {
        dns_lookup *l = list_entry(p, dns_lookup, node);
        if (l->sock == fd)
            return l;
    }
    return nullptr;
}

dns_lookup *find_lookup(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                        void *user_data) noexcept
{
    hlist_node *p;
    hlist_for_each(p, &lookups_by_key[key_hash(name, on_success, on_failure, user_data)]) {
        dns_lookup *l = hlist_entry(p, dns_lookup, key_link);
        if (l->on_success == on_success && l->on_failure == on_failure &&
            l->user_data == user_data && std::strcmp(l->name, name) == 0)
            return l;
    }
    return nullptr;
}

void link_lookup(dns_lookup *l) noexcept
{
    list_add(&l->node, &dns_lookups);
    hlist_add_head(&l->key_link, &lookups_by_key[key_hash(l->name, l->on_success, l->on_failure,
                                                          l->user_data)]);
}

void unlink_lookup(dns_lookup *l) noexcept
{
    list_del(&l->node);
    hlist_del(&l->key_link);
}

void purge(void *, int count) noexcept
{
    SYSUTIL_UNUSED(count);
    resolver_guard g;
    int32_t now = get_sys_uptime();
    list_head *next;
    for (list_head *p = dns_lookups.next; p != &dns_lookups; p = next) {
        next = p->next;
        dns_lookup *l = list_entry(p, dns_lookup, node);
        if (l->sock >= 0)
            continue;
        if (now - l->stamp >= DNS_CACHE_LIFETIME || l->next_index >= l->addr_count) {
            release(l); // an attempt that failed to register may hold a timer
            unlink_lookup(l);
            std::free(l);
        }
    }
}

int lookup_count() noexcept
{
    resolver_guard g;
    int n = 0;
    for (list_head *p = dns_lookups.next; p != &dns_lookups; p = p->next)
        ++n;
    return n;
}

} // namespace sysutil::dns
