// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The attempt's time-out on the real clock: servers that never answer give
// DNS_ERR_TIMEOUT after the 5 one-second ticks. The only test of the
// resolver that waits in real time; the others move the clock instead.
//
// Addresses: 127.53.5.0/24.
#include <gtest/gtest.h>

#include <chrono>

#include "resolver_fixture.h"
#include "support/udp_responder.h"

using namespace dnstest;

namespace {

class ResolverRealTime : public ResolverTest {};

TEST_F(ResolverRealTime, SilentServersTimeOutAfterFiveSeconds)
{
    testsupport::udp_responder x("127.53.5.1"), y("127.53.5.2");
    std::string why = x.start();
    if (why.empty())
        why = y.start();
    if (!why.empty())
        GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    set_provider_servers({x.addr()});
    set_fallback_servers({y.addr()});
    lookup_key k = key("silent.test");
    auto begin = std::chrono::steady_clock::now();
    k.start();
    ASSERT_TRUE(k.rec->wait_for(1, std::chrono::seconds(30)));
    auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(k.rec->count(), 1u);
    EXPECT_EQ(k.rec->events()[0].code, DNS_ERR_TIMEOUT);
    EXPECT_TRUE(k.rec->events()[0].on_loop_thread);
    // Never before the fifth tick; "well before" a generous bound after it.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(x.query_count(), 1u);
    EXPECT_EQ(y.query_count(), 1u);
}

} // namespace
