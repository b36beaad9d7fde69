// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Feeds arbitrary bytes through bus_receive of an endpoint that has the
// three built-in control handlers and a few ordinary ones (one of them
// sends, one changes the handler list from inside dispatch), with a second
// endpoint as its peer. The input is a series of records:
//   kind (1 byte), sender id (1 byte), length (2 bytes, little endian), bytes
// kind & 3 == 0: the bytes as a raw frame; 1: a valid frame with msg_id from
// the first two bytes and the rest as payload; 2: like 1, but the length the
// transport reports is taken from the next two bytes; 3: the endpoint sends
// the first two bytes' id with the rest as payload (forwarding to the peers
// the input announced). After the run the peer table and handler list are
// checked and everything must be freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "core/bus_endpoint.h"
#include "kquib/support/bus_platform_test.h"
#include "kquib/support/test_transport.h"

namespace {

int32_t plain(bus_endpoint *, const void *p, uint32_t len, uint32_t)
{
    // Touch every payload byte: the pointer must cover len bytes.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i)
        sum = sum + static_cast<const uint8_t *>(p)[i];
    return sum;
}

int32_t plain2(bus_endpoint *ep, const void *p, uint32_t len, uint32_t s)
{
    return plain(ep, p, len, s);
}

int32_t echo(bus_endpoint *ep, const void *p, uint32_t len, uint32_t)
{
    // Sends on: to the peers that announced 41, and locally to 20481.
    bus_send(ep, 41, p, len);
    bus_send(ep, 20481, p, len > 8 ? 8 : len);
    return 0;
}

int32_t churn(bus_endpoint *ep, const void *, uint32_t len, uint32_t)
{
    if (len & 1)
        bus_attach(ep, 42, plain2);
    else
        bus_detach(ep, 42, plain2);
    return 0;
}

void check(const bus_endpoint *ep)
{
    uint32_t n = 0;
    for (const bus_list_t *p = ep->handlers.next; p != &ep->handlers; p = p->next)
        ++n;
    if (n != ep->handler_count)
        abort();
    std::set<uint32_t> ids;
    for (const bus_list_t *p = ep->peers.next; p != &ep->peers; p = p->next) {
        const bus_peer_entry *e = bus_list_entry(p, const bus_peer_entry, link);
        if (!ids.insert(e->peer_id).second || e->msg_id_count == 0)
            abort();
        for (uint32_t i = 0; i < e->msg_id_count; ++i)
            if (e->msg_ids[i] == 0)
                abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tt_reset();
    bus_set_transport(&test_transport_ops);
    int32_t live = bus_platform_live_blocks();
    bus_endpoint *a = bus_endpoint_create(1);
    bus_endpoint *b = bus_endpoint_create(2);
    if (!a || !b)
        abort();
    bus_attach(a, 40, plain);
    bus_attach(a, 40, plain2);
    bus_attach(a, 41, echo);
    bus_attach(a, 20481, plain);
    bus_attach(a, 43, churn);
    bus_attach(b, 41, plain);
    // Let the two learn about each other, then forget the traffic.
    while (tt_pending(a->main_handle) || tt_pending(b->main_handle)) {
        bus_receive(a);
        bus_receive(b);
    }

    std::vector<uint8_t> frame(BUS_MAX_FRAME + 64);
    size_t pos = 0;
    while (pos + 4 <= size) {
        uint8_t kind = data[pos];
        uint32_t sender = data[pos + 1];
        uint32_t len = uint32_t(data[pos + 2]) | (uint32_t(data[pos + 3]) << 8);
        pos += 4;
        if (len > size - pos)
            len = uint32_t(size - pos);
        const uint8_t *bytes = data + pos;
        pos += len;

        switch (kind & 3) {
        case 0:
            tt_inject(1, bytes, len, len, sender);
            break;
        case 1:
        case 2: {
            if (len < 2)
                break;
            uint32_t id = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8);
            uint32_t n = len - 2;
            uint32_t reported = 0;
            bool given = false;
            if ((kind & 3) == 2 && n >= 2) {
                reported = uint32_t(bytes[2]) | (uint32_t(bytes[3]) << 8);
                given = true;
                if (kind & 4)
                    reported |= 0x10000u; // beyond the buffer
            }
            if (n > BUS_MAX_PAYLOAD)
                n = BUS_MAX_PAYLOAD;
            std::memset(frame.data(), 0, frame.size());
            frame_build(frame.data(), sender, id, bytes + 2, n, 1);
            uint32_t flen = frame_length(frame.data());
            if (!given)
                reported = flen;
            tt_inject(1, frame.data(), flen, reported, sender);
            break;
        }
        case 3:
            if (len >= 2) {
                uint32_t id = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8);
                bus_send(a, id, bytes + 2, len - 2);
            }
            break;
        }
        // Dispatch what is waiting at a (and let b take what a sent).
        for (int round = 0; round < 64 && tt_pending(a->main_handle); ++round)
            bus_receive(a);
        while (tt_pending(b->main_handle))
            bus_receive(b);
        check(a);
    }
    check(a);
    check(b);
    bus_endpoint_destroy(a);
    bus_endpoint_destroy(b);
    if (bus_platform_live_blocks() != live || tt_open_handles() != 0 ||
        tt_live_locks() != 0 || tt_locks_held() != 0)
        abort();
    tt_reset();
    return 0;
}
