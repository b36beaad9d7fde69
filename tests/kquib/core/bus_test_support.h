/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Shared fixture of the bus core tests: real endpoints over the in-memory
// test transport, a frame decoder, a call recorder for handlers, and checks
// that every test ends with nothing leaked (handles, locks, lock holds,
// allocations).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/bus_endpoint.h"
#include "kquib/support/bus_platform_test.h"
#include "kquib/support/test_transport.h"

namespace bustest {

// Numbers keep their zero defaults when the input is too short to decode; bytes holds the raw copy
// either way. The crc is read, not checked.
struct Frame {
    uint32_t magic = 0;
    uint16_t version = 0, reserved = 0;
    uint32_t src = 0, dst = 0;
    uint16_t msg = 0, plen = 0;
    std::vector<uint8_t> payload;
    uint32_t crc = 0;
    std::vector<uint8_t> bytes;
};

inline uint32_t rd32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint16_t rd16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return v; }

// Reads at fixed offsets: 20 header bytes, plen payload bytes, then 4 of crc, so 24 is the
// shortest frame, one with an empty payload.
inline Frame decode(const uint8_t *b, uint32_t len)
{
    Frame f;
    f.bytes.assign(b, b + len);
    if (len < 24)
        return f;
    f.magic = rd32(b);
    f.version = rd16(b + 4);
    f.reserved = rd16(b + 6);
    f.src = rd32(b + 8);
    f.dst = rd32(b + 12);
    f.msg = rd16(b + 16);
    f.plen = rd16(b + 18);
    // A plen of 4 needs len 28. With less, payload stays empty and crc 0, while plen still shows
    // what the header claims.
    if (20u + f.plen + 4u <= len) {
        f.payload.assign(b + 20, b + 20 + f.plen);
        f.crc = rd32(b + 20 + f.plen);
    }
    return f;
}

// The division drops a trailing partial id: 6 bytes give one id, 3 give none.
inline std::vector<uint32_t> as_ids(const std::vector<uint8_t> &p)
{
    std::vector<uint32_t> ids(p.size() / 4);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!ids.empty())
        std::memcpy(ids.data(), p.data(), ids.size() * 4);
    return ids;
}

inline std::vector<uint8_t> id_bytes(const std::vector<uint32_t> &ids)
{
    std::vector<uint8_t> b(ids.size() * 4);
    if (!ids.empty())
        std::memcpy(b.data(), ids.data(), b.size());
    return b;
}

// One recorded send, decoded.
struct Sent {
    int32_t handle;
    uint32_t dst, group, own;
    int32_t result;
    Frame frame;
};

// Returns a decoded snapshot in sending order. It outlives tt_clear_sent() but misses later sends,
// so tests call it again after each step.
inline std::vector<Sent> sent()
{
    std::vector<Sent> out;
    for (uint32_t i = 0; i < tt_sent_count(); ++i) {
        const tt_sent *s = tt_sent_at(i);
        out.push_back({s->handle, s->dst_id, s->group, s->own_id, s->result,
                       decode(s->frame, s->len)});
    }
    return out;
}

// Message ids, and an endpoint's peer table as (peer id, its ids) in the
// table's order.
using Ids = std::vector<uint32_t>;
using Peers = std::vector<std::pair<uint32_t, Ids>>;

inline Ids handler_ids(const bus_endpoint *ep)
{
    Ids ids;
    for (const bus_list_t *p = ep->handlers.next; p != &ep->handlers; p = p->next)
        ids.push_back(bus_list_entry(p, const bus_handler_entry, link)->msg_id);
    return ids;
}

inline Peers peers(const bus_endpoint *ep)
{
    Peers out;
    for (const bus_list_t *p = ep->peers.next; p != &ep->peers; p = p->next) {
        const bus_peer_entry *e = bus_list_entry(p, const bus_peer_entry, link);
        out.emplace_back(e->peer_id,
                         std::vector<uint32_t>(e->msg_ids, e->msg_ids + e->msg_id_count));
    }
    return out;
}

// Handler calls, recorded by tag.
struct Call {
    int tag;
    bus_endpoint *ep;
    std::vector<uint8_t> payload;
    uint32_t len;
    uint32_t sender;
};

// The function-local statics of these inline functions are shared by all translation units.
// calls() takes no lock itself; rec and call_tags do.
inline std::mutex &calls_mutex() { static std::mutex m; return m; }
inline std::vector<Call> &calls() { static std::vector<Call> c; return c; }

// Each Tag gives a separate function, so a test can attach several handlers and tell from the tags
// which ran, and can name the same one again to detach it.
template <int Tag>
int32_t rec(bus_endpoint *ep, const void *payload, uint32_t len, uint32_t sender)
{
    const uint8_t *b = static_cast<const uint8_t *>(payload);
    std::lock_guard<std::mutex> g(calls_mutex());
    calls().push_back({Tag, ep, std::vector<uint8_t>(b, b + len), len, sender});
    return 0;
}

inline std::vector<int> call_tags()
{
    std::lock_guard<std::mutex> g(calls_mutex());
    std::vector<int> t;
    for (auto &c : calls())
        t.push_back(c.tag);
    return t;
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tt_reset();
        bus_set_transport(&test_transport_ops);
        bus_platform_fail_alloc(0, 0);
        calls().clear();
        // Taken before the test creates anything, so TearDown compares against blocks that were
        // already live.
        baseline_ = bus_platform_live_blocks();
    }

    void TearDown() override
    {
        for (bus_endpoint *ep : eps_)
            bus_endpoint_destroy(ep);
        eps_.clear();
        bus_platform_fail_alloc(0, 0);
        EXPECT_EQ(tt_open_handles(), 0);
        EXPECT_EQ(tt_live_locks(), 0);
        EXPECT_EQ(tt_locks_held(), 0);
        EXPECT_EQ(tt_sender_refs_held(), 0) << "a sender reference was not given back";
        EXPECT_EQ(bus_platform_live_blocks(), baseline_) << "core blocks leaked";
        tt_reset();
        bus_set_transport(nullptr);
    }

    // Creates an endpoint that TearDown destroys.
    bus_endpoint *make(uint32_t id)
    {
        // A failed creation is handed back as null and not registered, so TearDown has no null to
        // destroy.
        bus_endpoint *ep = bus_endpoint_create(id);
        if (ep)
            eps_.push_back(ep);
        return ep;
    }

    // Takes the endpoint off the list before destroying it, or TearDown would destroy it a second
    // time.
    void destroy(bus_endpoint *ep)
    {
        for (auto it = eps_.begin(); it != eps_.end(); ++it)
            if (*it == ep) {
                eps_.erase(it);
                break;
            }
        bus_endpoint_destroy(ep);
    }

    // Runs bus_receive on every endpoint until no frame is waiting anywhere;
    // returns the results of the rounds.
    std::vector<int32_t> pump()
    {
        // Handling a frame can queue another for an endpoint already visited, as a hello does with
        // its answer, so passes repeat until one finds nothing. An error from bus_receive is
        // recorded and does not stop the loop.
        std::vector<int32_t> rcs;
        for (bool more = true; more;) {
            more = false;
            for (size_t i = 0; i < eps_.size(); ++i) {
                bus_endpoint *ep = eps_[i];
                while (tt_pending(bus_get_main_handle(ep)) > 0) {
                    rcs.push_back(bus_receive(ep));
                    more = true;
                }
            }
        }
        return rcs;
    }

    // Creates endpoints and lets them learn about each other, then forgets
    // what was sent so far.
    void settle()
    {
        // Pumping comes first because it sends answers too, which the clearing must also cover.
        // The peer tables stay as learnt.
        pump();
        tt_clear_sent();
        tt_clear_calls();
        calls().clear();
    }

public:
    // The endpoints TearDown destroys (hooks reach them through the fixture).
    std::vector<bus_endpoint *> eps_;
    int32_t baseline_ = 0;
};

} // namespace bustest
