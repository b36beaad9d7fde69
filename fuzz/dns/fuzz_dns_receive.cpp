// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The resolver's receive path from a fuzzed datagram: acceptance (server,
// port, identifier), result code, the bounded walk on the received length,
// the merge into the cache and the callbacks.
//
// Input: byte 0 chooses what the datagram looks like to the resolver
// (bit 0: carry the identifier of query (bits 2-4); bit 1: come from a
// port other than 53), byte 1 the number of addresses already cached,
// byte 2 the replies still expected, then the datagram.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns.h"
#include "dns/resolver_internal.h"

using sysutil::dns::dns_lookup;

namespace {

int successes, failures;

void on_success(uint32_t, void *) { ++successes; }
void on_failure(void *, int code)
{
    if (code < DNS_ERR_NO_MEMORY || code > DNS_ERR_ADD_TIMER)
        std::abort();
    ++failures;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t control = data[0];
    const uint32_t cached = data[1] % (DNS_MAX_ADDRS + 1);
    const int pending = 1 + data[2] % 5;
    size_t len = size - 3;
    auto *datagram = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    if (len)
        std::memcpy(datagram, data + 3, len);

    auto *l = static_cast<dns_lookup *>(std::calloc(1, sizeof(dns_lookup)));
    std::strcpy(l->name, "cam.example");
    l->question_len = dns_query_field_length(l->name);
    l->sock = l->sock_id = l->timer_id = -1; // no socket: nothing to release in the loop
    l->ticks = DNS_ATTEMPT_TICKS;
    l->on_success = on_success;
    l->on_failure = on_failure;
    l->server_count = 5;
    for (int i = 0; i < l->server_count; ++i) {
        l->servers[i] = htonl(0x7F350000u + static_cast<uint32_t>(i) + 1);
        l->ids[i] = static_cast<uint16_t>(1000 + i);
    }
    l->pending = static_cast<int8_t>(pending);
    for (uint32_t i = 0; i < cached; ++i)
        l->addrs[i] = htonl(0x0A000001u + i);
    l->addr_count = cached;

    int query = (control >> 2) % l->server_count;
    if ((control & 1) && len >= 2) {
        datagram[0] = static_cast<uint8_t>(l->ids[query] >> 8);
        datagram[1] = static_cast<uint8_t>(l->ids[query]);
    }
    uint16_t port = htons((control & 2) ? 5353 : DNS_PORT);

    successes = failures = 0;
    {
        sysutil::dns::resolver_guard g;
        sysutil::dns::take_datagram(l, datagram, len, l->servers[query], port);
    }
    if (l->addr_count > DNS_MAX_ADDRS || l->addr_count < cached || l->next_index > l->addr_count)
        std::abort();
    if (successes + failures > 1 || (successes && failures))
        std::abort();
    // Nothing was handed out before, so a reply that fills the cache
    // reports its first address; a cache that was not empty reports no
    // failure.
    if (failures && cached)
        std::abort();
    // New addresses are never 0 and never one of those cached before.
    for (uint32_t j = cached; j < l->addr_count; ++j) {
        if (l->addrs[j] == 0)
            std::abort();
        for (uint32_t i = 0; i < cached; ++i)
            if (l->addrs[i] == l->addrs[j])
                std::abort();
    }
    std::free(l);
    std::free(datagram);
    return 0;
}
