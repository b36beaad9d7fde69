/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Fixture of the libkquib tests: endpoints of the library over the bus
// core's in-memory test transport (the netlink one needs the kernel module,
// see the guest tests), a recorder for handler calls, the announcements
// each endpoint sent, and checks that every test ends with nothing leaked.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/bus_test_support.h"
#include "kquib/kquib_endpoint.h"

namespace libtest {

// One handler call.
struct Call {
    int tag;
    kquib_endpoint *ep;
    uint32_t msg_id;
    std::string payload;
    uint32_t sender;
    void *user;
};

inline std::mutex &calls_mutex() { static std::mutex m; return m; }
inline std::vector<Call> &calls() { static std::vector<Call> c; return c; }

inline void record(int tag, kquib_endpoint *ep, uint32_t msg_id, const void *payload,
                   uint32_t len, uint32_t sender, void *user)
{
    std::lock_guard<std::mutex> g(calls_mutex());
    calls().push_back({tag, ep, msg_id,
                       std::string(static_cast<const char *>(payload), len), sender, user});
}

template <int Tag>
void rec(kquib_endpoint *ep, uint32_t msg_id, const void *payload, uint32_t len,
         uint32_t sender, void *user)
{
    record(Tag, ep, msg_id, payload, len, sender, user);
}

inline std::vector<Call> take_calls()
{
    std::lock_guard<std::mutex> g(calls_mutex());
    std::vector<Call> c;
    c.swap(calls());
    return c;
}

// The ids of every announcement `own` broadcast since the last clear.
inline std::vector<std::vector<uint32_t>> announcements_of(uint32_t own)
{
    std::vector<std::vector<uint32_t>> out;
    for (const bustest::Sent &s : bustest::sent())
        if (s.own == own && s.group == BUS_GROUP_ANNOUNCE && s.frame.msg == BUS_MSG_ANNOUNCE)
            out.push_back(bustest::as_ids(s.frame.payload));
    return out;
}

inline bool lists(const std::vector<uint32_t> &ids, uint32_t id)
{
    for (uint32_t i : ids)
        if (i == id)
            return true;
    return false;
}

class LibTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tt_reset();
        // Taken by the library's first kquib_create instead of netlink.
        bus_set_transport(&test_transport_ops);
        bus_platform_fail_alloc(0, 0);
        take_calls();
        baseline_ = bus_platform_live_blocks();
    }

    void TearDown() override
    {
        for (kquib_endpoint *ep : eps_)
            EXPECT_EQ(kquib_destroy(ep), BUS_OK);
        eps_.clear();
        bus_platform_fail_alloc(0, 0);
        EXPECT_EQ(tt_open_handles(), 0);
        EXPECT_EQ(tt_live_locks(), 0);
        EXPECT_EQ(tt_locks_held(), 0);
        EXPECT_EQ(bus_platform_live_blocks(), baseline_) << "blocks leaked";
        tt_reset();
    }

    kquib_endpoint *make(uint32_t id)
    {
        kquib_endpoint *ep = kquib_create(id);
        if (ep)
            eps_.push_back(ep);
        return ep;
    }

    void destroy(kquib_endpoint *ep)
    {
        for (auto it = eps_.begin(); it != eps_.end(); ++it)
            if (*it == ep) {
                eps_.erase(it);
                break;
            }
        EXPECT_EQ(kquib_destroy(ep), BUS_OK);
    }

    // Dispatches on every endpoint until none takes anything in.
    void pump()
    {
        for (bool more = true; more;) {
            more = false;
            for (kquib_endpoint *ep : eps_)
                if (kquib_dispatch(ep) > 0)
                    more = true;
        }
    }

    // Lets the endpoints learn about each other, then forgets what was
    // sent and called so far.
    void settle()
    {
        pump();
        tt_clear_sent();
        take_calls();
    }

    std::vector<kquib_endpoint *> eps_;
    int32_t baseline_ = 0;
};

} // namespace libtest
