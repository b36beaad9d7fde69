// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The fallback servers come from the build setting. A build with tests must
// point them at loopback, or a test could send a query off the machine:
// this test fails the build's suite when any of them is elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "dns_packets.h"
#include "resolver_fixture.h"
#include "support/udp_responder.h"

using namespace dnstest;

namespace {

TEST(DnsFallbackSetting, EveryFallbackServerIsALoopbackAddress)
{
    int count = 0;
    const uint32_t *addrs = sysutil::dns::builtin_fallbacks(&count);
    ASSERT_GT(count, 0) << "the build gives no fallback server";
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(ip_text(addrs[i]));
        EXPECT_EQ(ntohl(addrs[i]) >> 24, 127u)
            << "SYSUTIL_DNS_FALLBACK_SERVERS holds a server off this machine";
    }
}

// With the built-in list in place, a start queries the provider's server
// and then every fallback server. Binds the build's fallback addresses,
// which no other test uses; runs alone.
class DnsFallbackServers : public ResolverTest {};

TEST_F(DnsFallbackServers, BuiltInFallbacksFollowTheProvidersServer)
{
    int count = 0;
    const uint32_t *addrs = sysutil::dns::builtin_fallbacks(&count);
    std::vector<std::unique_ptr<testsupport::udp_responder>> fallbacks;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(ntohl(addrs[i]) >> 24, 127u);
        fallbacks.push_back(std::make_unique<testsupport::udp_responder>(ip_text(addrs[i])));
        std::string why = fallbacks.back()->start();
        if (!why.empty())
            GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    }
    testsupport::udp_responder own("127.53.4.1");
    std::string why = own.start();
    if (!why.empty())
        GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    sysutil::dns::set_fallbacks(nullptr, -1);
    set_provider_servers({own.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(own.wait_for_queries(1));
    uint16_t id = id_of(own.queries()[0].bytes);
    for (auto &f : fallbacks) {
        SCOPED_TRACE(f->address());
        ASSERT_TRUE(f->wait_for_queries(1));
        id = static_cast<uint16_t>((id + 1) % 60000);
        EXPECT_EQ(id_of(f->queries()[0].bytes), id);
    }
    EXPECT_EQ(view(k).l.pending, count + 1);
    k.free();
    set_fallback_servers({});
}

} // namespace
