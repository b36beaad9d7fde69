// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The resolver: lookups keyed by name and callbacks, one A query per
// server on one UDP socket per attempt, replies and a one-second tick on
// the event loop, and a shuffled cache of up to 8 addresses per lookup.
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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/compiler.h"
#include "common/guard.h"
#include "dns/codec_internal.h"
#include "dns/fallback.h"
#include "dns/resolver_internal.h"
#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "sysclock.h"

namespace sysutil::dns {

namespace {

list_head dns_lookups = {&dns_lookups, &dns_lookups};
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

void set_sock(dns_lookup *l, int fd) noexcept
{
    l->sock = fd;
    if (fd >= 0 && fd < FD_SETSIZE)
        lookup_of_sock[fd] = l;
}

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

// `now` is the current uptime: each operation reads the clock once (a
// system call that costs about as much as the rest of a cached start).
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

// Whether next_addr could give an address, without the clock.
bool has_unsent_addr(const dns_lookup *l) noexcept
{
    return l->addr_count != 0 && l->next_index < l->addr_count;
}

// Ends the attempt but leaves its socket open and returns it (-1 when it
// has none), for a caller that closes it after a callback. The
// registration goes before the descriptor is closed, so that a thread that
// gets the same descriptor number from the kernel next can register it at
// once. No callback is called.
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
    const int fd = l->sock;
    if (fd >= 0) {
        if (fd < FD_SETSIZE)
            lookup_of_sock[fd] = nullptr;
        l->sock = -1;
    }
    l->server_count = 0;
    return fd;
}

// Ends the attempt: timer, registration, then the socket is closed.
void release(dns_lookup *l) noexcept
{
    const int fd = release_keep_socket(l);
    if (fd >= 0)
        ::close(fd);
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

void fail(dns_failure_cb on_failure, void *user_data, int code) noexcept
{
    if (on_failure)
        on_failure(user_data, code);
}

// Reports `code` once the last expected reply is in and nothing is cached.
void failure_tail(dns_lookup *l, int code) noexcept
{
    if (l->pending > 0)
        return;
    release(l);
    if (l->addr_count == 0)
        fail(l->on_failure, l->user_data, code); // may free l
}

bool in_cache(const dns_lookup *l, uint32_t addr) noexcept
{
    for (uint32_t i = 0; i < l->addr_count; ++i)
        if (l->addrs[i] == addr)
            return true;
    return false;
}

// Appends the new addresses in random order.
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
    unique_malloc<uint8_t> buf(static_cast<uint8_t *>(std::malloc(DNS_PACKET_SIZE)));
    if (!buf) {
        failure_tail(l, DNS_ERR_NO_MEMORY);
        return 0;
    }
    struct sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.get(), DNS_PACKET_SIZE, 0,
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
    take_datagram(l, buf.get(), static_cast<std::size_t>(n), from.sin_addr.s_addr,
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
    int server_count = attempt_servers(provided, servers);
    for (int i = 0; i < server_count; ++i) {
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
        fail(on_failure, user_data, DNS_ERR_SEND);
        return;
    }
    l->sock_id = inet_add_socket(l->sock, recv_handler, nullptr, nullptr);
    if (l->sock_id == -1) {
        release(l);
        fail(on_failure, user_data, DNS_ERR_ADD_SOCKET);
        return;
    }
    l->timer_id = inet_add_timer(tick, l, 1, INET_TIMER_PERIODIC);
    if (l->timer_id == -1) {
        release(l);
        fail(on_failure, user_data, DNS_ERR_ADD_TIMER);
        return;
    }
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
