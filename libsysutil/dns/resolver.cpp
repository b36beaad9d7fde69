// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The resolver: lookups keyed by name and callbacks, one A query per
// server on one UDP socket per attempt, replies and a one-second tick on
// the event loop, and a shuffled cache of up to 8 addresses per lookup.
// This file holds the entry points, the servers of a start and the
// locks; the table of lookups is lookups.cpp, an attempt and its replies
// attempt.cpp, the cache cache.cpp.
//
// Lock order: the loop's lock (inet_lock), then dns_lock, on every path.
// The loop already holds inet_lock when it calls recv_handler, tick and
// purge; every other entry point takes inet_lock before dns_lock through
// resolver_guard. A start from any thread therefore never waits for
// dns_lock while holding it against a loop callback that waits for
// inet_lock, and callbacks may call loop and resolver operations alike.
// The cost: a start from another thread waits for the loop's current walk
// to end (the loop does not hold its lock while it waits in select).
#include "dns.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>

#include "common/guard.h"
#include "dns/fallback.h"
#include "dns/resolver_internal.h"
#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "sysclock.h"

namespace sysutil::dns {

namespace {

// Recursive, so that callbacks may re-enter the resolver. POSIX has no
// static initialiser for a recursive mutex: the first guard of the process
// sets it up, on whichever thread that is, under dns_lock_setup.
pthread_mutex_t dns_lock;
std::atomic<int> dns_lock_ready{0};
pthread_mutex_t dns_lock_setup = PTHREAD_MUTEX_INITIALIZER;

// True once dns_lock is a recursive mutex. A set-up that fails (Linux's
// C libraries do not fail it) is tried again by the next guard.
bool dns_lock_set_up() noexcept
{
    if (dns_lock_ready.load(std::memory_order_acquire) != 0)
        return true;
    mutex_guard once(dns_lock_setup);
    if (dns_lock_ready.load(std::memory_order_relaxed) != 0)
        return true;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(&dns_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        return false;
    dns_lock_ready.store(1, std::memory_order_release);
    return true;
}

// Read and written without a lock, as registering is a start-up step.
dns_server_provider provider_slot = nullptr;

uint32_t dns_last_servers[DNS_PROVIDER_SERVERS];
int initialised = 0;
int purge_timer_id = -1;

server_table fallbacks = builtin_fallback_servers;

bool is_literal_address(const char *name, uint32_t *addr) noexcept
{
    struct in_addr a;
    if (inet_pton(AF_INET, name, &a) != 1)
        return false;
    uint8_t first;
    std::memcpy(&first, &a.s_addr, 1);
    if ((first >= 1 && first <= 126) || (first >= 128 && first <= 239)) {
        *addr = a.s_addr;
        return true;
    }
    return false;
}

// Queries of one attempt: the provider's servers, then the fallback
// servers that are none of them. Gives the number of servers.
int attempt_servers(const uint32_t provided[DNS_PROVIDER_SERVERS],
                    uint32_t out[max_attempt_servers]) noexcept
{
    int n = 0;
    auto add = [&](uint32_t a) {
        if (a == 0 || n == max_attempt_servers)
            return;
        for (int i = 0; i < n; ++i)
            if (out[i] == a)
                return;
        out[n++] = a;
    };
    for (int i = 0; i < DNS_PROVIDER_SERVERS; ++i)
        add(provided[i]);
    for (int i = 0; i < fallbacks.count; ++i)
        add(fallbacks.addr[i]);
    return n;
}

} // namespace

resolver_guard::resolver_guard() noexcept
    : loop_locked_(inetd::initialised.load(std::memory_order_acquire) != 0)
{
    if (loop_locked_)
        pthread_mutex_lock(&inetd::lock);
    dns_locked_ = dns_lock_set_up();
    if (dns_locked_)
        pthread_mutex_lock(&dns_lock);
}

resolver_guard::~resolver_guard()
{
    if (dns_locked_)
        pthread_mutex_unlock(&dns_lock);
    if (loop_locked_)
        pthread_mutex_unlock(&inetd::lock);
}

const uint32_t *builtin_fallbacks(int *count) noexcept
{
    *count = builtin_fallback_servers.count;
    return builtin_fallback_servers.addr;
}

void set_fallbacks(const uint32_t *addrs, int count) noexcept
{
    resolver_guard g;
    if (count < 0) {
        fallbacks = builtin_fallback_servers;
        return;
    }
    fallbacks.count = count < max_fallback_servers ? count : max_fallback_servers;
    for (int i = 0; i < fallbacks.count; ++i)
        fallbacks.addr[i] = addrs[i];
}

namespace {

void start(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
           void *user_data) noexcept
{
    resolver_guard g;
    if (!g.resolver_locked()) {
        fail(on_failure, user_data, DNS_ERR_NO_MEMORY);
        return;
    }
    // dns_list_init could not register the purge (no memory at start-up):
    // without it idle lookups would never leave the list.
    if (initialised && purge_timer_id == -1)
        purge_timer_id = inet_add_timer(purge, nullptr, DNS_PURGE_INTERVAL, INET_TIMER_PERIODIC);

    uint32_t provided[DNS_PROVIDER_SERVERS] = {0, 0, 0};
    dns_server_provider provider = __atomic_load_n(&provider_slot, __ATOMIC_ACQUIRE);
    if (!provider || provider(&provided[0], &provided[1], &provided[2]) != 0 ||
        (provided[0] == 0 && provided[1] == 0 && provided[2] == 0)) {
        std::memset(dns_last_servers, 0, sizeof dns_last_servers);
        fail(on_failure, user_data, DNS_ERR_NO_SERVER);
        return;
    }
    bool changed = std::memcmp(provided, dns_last_servers, sizeof provided) != 0;
    std::memcpy(dns_last_servers, provided, sizeof provided);

    dns_lookup *l = find_lookup(name, on_success, on_failure, user_data);
    if (l) {
        // The clock is read only when the cache has an address to give.
        uint32_t addr;
        if (!changed && has_unsent_addr(l) && next_addr(l, get_sys_uptime(), &addr)) {
            on_success(addr, user_data);
            return;
        }
        release(l);
        reset(l);
    } else {
        l = static_cast<dns_lookup *>(std::calloc(1, sizeof *l));
        if (!l) {
            fail(on_failure, user_data, DNS_ERR_NO_MEMORY);
            return;
        }
        std::strncpy(l->name, name, sizeof l->name - 1);
        l->question_len = dns_query_field_length(name);
        l->on_success = on_success;
        l->on_failure = on_failure;
        l->user_data = user_data;
        reset(l);
        link_lookup(l);
    }
    uint32_t servers[max_attempt_servers];
    begin_attempt(l, servers, attempt_servers(provided, servers));
}

} // namespace

} // namespace sysutil::dns

using namespace sysutil::dns;

namespace {

// The lookup of that key with its socket and timer released, or null.
// Called with the resolver's locks held.
dns_lookup *stop_lookup(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                        void *user_data)
{
    if (!name)
        return nullptr;
    dns_lookup *l = find_lookup(name, on_success, on_failure, user_data);
    if (l)
        release(l);
    return l;
}

} // namespace

extern "C" {

int dns_list_init(void)
{
    resolver_guard g;
    if (initialised)
        return 0;
    // Without its lock the purge is left to the next start, as when it
    // cannot be registered.
    if (g.resolver_locked())
        purge_timer_id = inet_add_timer(purge, nullptr, DNS_PURGE_INTERVAL, INET_TIMER_PERIODIC);
    initialised = 1;
    return 0;
}

int register_get_dns_server_handle(dns_server_provider provider)
{
    __atomic_store_n(&provider_slot, provider, __ATOMIC_RELEASE);
    return 0;
}

int dns_query_start(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                    void *user_data)
{
    // The stored name holds fewer than DNS_NAME_SIZE characters; a longer
    // one would be another lookup's key cut short.
    if (!name || !on_success || strnlen(name, DNS_NAME_SIZE) >= DNS_NAME_SIZE) {
        fail(on_failure, user_data, DNS_ERR_BAD_ARGUMENT);
        return 0;
    }
    uint32_t addr;
    if (is_literal_address(name, &addr)) {
        on_success(addr, user_data);
        return 0;
    }
    start(name, on_success, on_failure, user_data);
    return 0;
}

int dns_query_stop(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                   void *user_data)
{
    resolver_guard g;
    return stop_lookup(name, on_success, on_failure, user_data) ? 0 : -1;
}

int dns_query_free(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                   void *user_data)
{
    resolver_guard g;
    dns_lookup *l = stop_lookup(name, on_success, on_failure, user_data);
    if (!l)
        return -1;
    unlink_lookup(l);
    std::free(l);
    return 0;
}

} // extern "C"
