/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The resolver's records and the seams its tests and fuzzer use. Not
// exported.
#ifndef SYSUTIL_DNS_RESOLVER_INTERNAL_H
#define SYSUTIL_DNS_RESOLVER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "dns.h"
#include "list.h"

namespace sysutil::dns {

// Provider servers plus the fallback servers not among them.
constexpr int max_attempt_servers = DNS_PROVIDER_SERVERS + 5;

// One lookup per key (name, on_success, on_failure, user_data).
struct dns_lookup {
    list_head node;
    int32_t sock;     // socket of the current attempt, -1 when none
    int32_t sock_id;  // its registration with the loop, -1 when none
    int32_t timer_id; // the one-second timer, -1 when none
    int8_t pending;   // replies still expected
    char name[DNS_NAME_SIZE];
    int32_t question_len;
    // Uptime when a reply last filled the cache; 0 until the attempt's
    // first such reply. Only read while the cache holds addresses, so an
    // attempt's start need not read the clock for it.
    int32_t stamp;
    int32_t ticks; // seconds left in the attempt
    uint32_t next_index;
    uint32_t addr_count;
    uint32_t addrs[DNS_MAX_ADDRS];
    dns_success_cb on_success;
    dns_failure_cb on_failure;
    void *user_data;
    // The current attempt's queries: a reply is taken only from server[i]
    // port 53 with ids[i], and only once per query.
    int32_t server_count;
    uint32_t servers[max_attempt_servers];
    uint16_t ids[max_attempt_servers];
    uint8_t answered[max_attempt_servers];
    hlist_node key_link; // in the key index, while in dns_lookups
};

// Takes the loop's lock, then the resolver's, for a scope. The resolver's
// recursive lock is set up by the first guard; while that set-up fails,
// the guard holds the loop's lock alone (enough to read and tear down, as
// every entry point takes it once the loop is initialised), and the
// operations that would make something new make nothing.
class resolver_guard {
public:
    resolver_guard() noexcept;
    ~resolver_guard();
    // False when the resolver's lock could not be set up.
    bool resolver_locked() const noexcept { return dns_locked_; }
    resolver_guard(const resolver_guard &) = delete;
    resolver_guard &operator=(const resolver_guard &) = delete;

private:
    bool loop_locked_;
    bool dns_locked_;
};

// Handles one datagram received on lookup l's socket (both locks held):
// acceptance, result code, merge into the cache and the callbacks.
void take_datagram(dns_lookup *l, const uint8_t *buf, std::size_t len, uint32_t from_addr,
                   uint16_t from_port) noexcept;

// Loop callbacks (normally called by the loop only).
int recv_handler(int fd, int readable) noexcept;
void tick(void *lookup, int count) noexcept;
void purge(void *, int count) noexcept;

// Number of lookups in the list.
int lookup_count() noexcept;
// The lookup of a key, or null (both locks must be held).
dns_lookup *find_lookup(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                        void *user_data) noexcept;

// The built-in fallback list (the build setting).
const uint32_t *builtin_fallbacks(int *count) noexcept;
// Replaces the fallback list used by starts (count -1 restores the built-in
// list). Tests use it to give every test servers of its own.
void set_fallbacks(const uint32_t *addrs, int count) noexcept;

} // namespace sysutil::dns

#endif
