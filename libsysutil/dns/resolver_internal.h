/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The resolver's records, what its files share, and the seams its tests
// and fuzzer use. Not exported. Everything here but resolver_guard itself
// is called with both locks held.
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

// ---- the table of lookups (lookups.cpp) ----

// Every lookup, newest first.
extern list_head dns_lookups;
// The lookup of a key, or null.
dns_lookup *find_lookup(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                        void *user_data) noexcept;
// Into dns_lookups and the key index, and out of both.
void link_lookup(dns_lookup *l) noexcept;
void unlink_lookup(dns_lookup *l) noexcept;
// The lookup whose socket is fd, or null.
dns_lookup *lookup_by_sock(int fd) noexcept;
// Gives l the socket fd, in the socket index too.
void set_sock(dns_lookup *l, int fd) noexcept;
// Takes l's socket out of the index and gives it (-1 when none), open.
int clear_sock(dns_lookup *l) noexcept;
// Number of lookups in the list.
int lookup_count() noexcept;
// Loop callback (every DNS_PURGE_INTERVAL seconds): frees the lookups
// without an attempt whose cache is used up or expired.
void purge(void *, int count) noexcept;

// ---- attempts and replies (attempt.cpp) ----

// Clears l's attempt and cache, as a new lookup's.
void reset(dns_lookup *l) noexcept;
// Sends l's queries to `count` servers (at most max_attempt_servers), in
// that order on one socket, and registers the socket and the tick; a
// failure is reported through l's on_failure.
void begin_attempt(dns_lookup *l, const uint32_t *servers, int count) noexcept;
// Ends the attempt: timer, registration, then the socket is closed. No
// callback is called.
void release(dns_lookup *l) noexcept;
// The same but leaves the socket open and returns it (-1 when it has
// none), for a caller that closes it after a callback. The registration
// goes before the descriptor is closed, so that a thread that gets the
// same descriptor number from the kernel next can register it at once.
int release_keep_socket(dns_lookup *l) noexcept;
// Calls on_failure, if there is one, with code.
void fail(dns_failure_cb on_failure, void *user_data, int code) noexcept;
// Handles one datagram received on lookup l's socket: acceptance, result
// code, merge into the cache and the callbacks.
void take_datagram(dns_lookup *l, const uint8_t *buf, std::size_t len, uint32_t from_addr,
                   uint16_t from_port) noexcept;
// Loop callbacks (normally called by the loop only).
int recv_handler(int fd, int readable) noexcept;
void tick(void *lookup, int count) noexcept;

// ---- the cache (cache.cpp) ----

// The next cached address, unless the cache is empty, used up or expired
// at `now` (the current uptime: each operation reads the clock once, a
// system call that costs about as much as the rest of a cached start).
bool next_addr(dns_lookup *l, int32_t now, uint32_t *addr) noexcept;
// Whether next_addr could give an address, without the clock.
bool has_unsent_addr(const dns_lookup *l) noexcept;
// Appends the new addresses of `found` (not 0, not cached yet) in random
// order, as far as the cache has room.
void merge(dns_lookup *l, const uint32_t *found, int found_count) noexcept;

// ---- the servers of a start (resolver.cpp) ----

// The built-in fallback list (the build setting).
const uint32_t *builtin_fallbacks(int *count) noexcept;
// Replaces the fallback list used by starts (count -1 restores the built-in
// list). Tests use it to give every test servers of its own.
void set_fallbacks(const uint32_t *addrs, int count) noexcept;

} // namespace sysutil::dns

#endif
