// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The resolver against a real DNS server: dnsmasq on two loopback
// addresses (the provider's server and a fallback server), serving a local
// domain only.
//
// Addresses: 127.53.3.0/24, a pair of its own for every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dns_packets.h"
#include "resolver_fixture.h"
#include "support/dnsmasq.h"

using namespace dnstest;

namespace {

// Runs lookups from start to callback against a dnsmasq server that holds a small table of A
// records and aliases. A test first serves the table on its two addresses, which also makes them
// the provider's server and the only fallback, then makes a key and starts it. Both addresses
// answer from the same table, so the first callback can come while the second reply is still on
// its way. Tests that read the cache therefore wait until the lookup's socket is -1.
std::vector<std::pair<std::string, std::string>> records()
{
    std::vector<std::pair<std::string, std::string>> r = {
        {"one.test", "10.3.1.1"},
        {"three.test", "10.3.3.1"},
        {"three.test", "10.3.3.2"},
        {"three.test", "10.3.3.3"},
    };
    // The last octet runs from 1 to 10, so the cache test can check the prefix 10.3.10. whichever
    // of the ten are kept.
    for (int i = 1; i <= 10; ++i)
        r.push_back({"ten.test", "10.3.10." + std::to_string(i)});
    return r;
}

class ResolverDnsmasq : public ResolverTest {
protected:
    // Starts dnsmasq on the two addresses: the first is the provider's
    // server, the second the only fallback server.
    std::string serve(const char *provider_addr, const char *fallback_addr)
    {
        testsupport::dnsmasq_config c;
        c.listen = {provider_addr, fallback_addr};
        c.a_records = records();
        c.cnames = {{"alias.test", "middle.test"}, {"middle.test", "one.test"}};
        std::string why = server_.start(c);
        // The resolver's server lists change only once dnsmasq runs. On failure they stay empty,
        // as SetUp left them, and the reason goes back to the caller for the skip message.
        if (why.empty()) {
            set_provider_servers({ip(provider_addr)});
            set_fallback_servers({ip(fallback_addr)});
        }
        return why;
    }

    // Resolves and waits until both replies are in.
    lookup_view resolve(const lookup_key &k)
    {
        k.start();
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a lookup_view cannot do.
        EXPECT_TRUE(k.rec->wait_for(1));
        EXPECT_TRUE(wait_until([&] { return view(k).l.sock == -1; }));
        return view(k);
    }

    void TearDown() override
    {
        // The keys are freed first, so no lookup of the test is still waiting for a server that
        // has stopped.
        ResolverTest::TearDown();
        server_.stop();
    }

    testsupport::dnsmasq server_;
};

// GTEST_SKIP returns from the function it stands in, so this has to be a macro expanded in the
// test body; in a helper the test would carry on without a server.
#define SERVE_OR_SKIP(a, b)                                           \
    do {                                                              \
        std::string why_ = serve(a, b);                               \
        if (!why_.empty())                                            \
            GTEST_SKIP() << "cannot run dnsmasq on loopback: " << why_; \
    } while (0)

// Drops order and duplicates: tests use it where the order of records in a reply is not fixed, or
// compare sizes to show that no address occurs twice.
std::set<uint32_t> as_set(const std::vector<uint32_t> &v) { return {v.begin(), v.end()}; }

TEST_F(ResolverDnsmasq, OneRecord)
{
    SERVE_OR_SKIP("127.53.3.1", "127.53.3.2");
    lookup_key k = key("one.test");
    lookup_view v = resolve(k);
    ASSERT_EQ(k.rec->count(), 1u);
    EXPECT_TRUE(k.rec->events()[0].success);
    EXPECT_EQ(k.rec->events()[0].addr, ip("10.3.1.1"));
    EXPECT_EQ(v.cache(), (std::vector<uint32_t>{ip("10.3.1.1")}));
    // The only address was handed out: the next start asks again.
    k.start();
    ASSERT_TRUE(k.rec->wait_for(2));
    // A callback made from inside start() would run on the test's thread; the loop thread shows
    // that this address came from a new reply.
    EXPECT_TRUE(k.rec->events()[1].on_loop_thread);
}

TEST_F(ResolverDnsmasq, ThreeRecordsAreHandedOutInCacheOrder)
{
    SERVE_OR_SKIP("127.53.3.3", "127.53.3.4");
    lookup_key k = key("three.test");
    lookup_view v = resolve(k);
    ASSERT_EQ(v.cache().size(), 3u);
    EXPECT_EQ(as_set(v.cache()), (std::set<uint32_t>{ip("10.3.3.1"), ip("10.3.3.2"), ip("10.3.3.3")}));
    // Two cached addresses are left, so both starts call back before they return. The count is
    // read without waiting: one from resolve() plus two makes 3.
    k.start();
    k.start();
    ASSERT_EQ(k.rec->count(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(k.rec->events()[i].addr, v.l.addrs[i]);
}

TEST_F(ResolverDnsmasq, MoreThanEightRecordsFillTheCache)
{
    SERVE_OR_SKIP("127.53.3.5", "127.53.3.6");
    lookup_key k = key("ten.test");
    lookup_view v = resolve(k);
    auto cache = v.cache();
    ASSERT_EQ(cache.size(), static_cast<size_t>(DNS_MAX_ADDRS));
    EXPECT_EQ(as_set(cache).size(), cache.size());
    for (uint32_t a : cache) {
        std::string t = ip_text(a);
        EXPECT_EQ(t.rfind("10.3.10.", 0), 0u) << t;
    }
}

TEST_F(ResolverDnsmasq, CnameChainGivesTheFinalAddress)
{
    SERVE_OR_SKIP("127.53.3.7", "127.53.3.8");
    lookup_key k = key("alias.test");
    lookup_view v = resolve(k);
    ASSERT_EQ(k.rec->count(), 1u);
    EXPECT_EQ(k.rec->events()[0].addr, ip("10.3.1.1"));
    EXPECT_EQ(v.cache(), (std::vector<uint32_t>{ip("10.3.1.1")}));
}

TEST_F(ResolverDnsmasq, NamesWithoutAnAddressFailOnceWithBadReply)
{
    SERVE_OR_SKIP("127.53.3.9", "127.53.3.10");
    // NXDOMAIN inside the local domain, REFUSED outside it.
    for (const char *name : {"nosuch.test", "elsewhere.example"}) {
        SCOPED_TRACE(name);
        lookup_key k = key(name);
        k.start();
        ASSERT_TRUE(k.rec->wait_for(1));
        ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1; }));
        // Lets the loop finish what it has in hand, so that a second failure callback would show
        // up in the count below.
        loop_sync();
        ASSERT_EQ(k.rec->count(), 1u);
        EXPECT_FALSE(k.rec->events()[0].success);
        EXPECT_EQ(k.rec->events()[0].code, DNS_ERR_BAD_REPLY);
    }
}

TEST_F(ResolverDnsmasq, NameWithSlashIsQueriedUpToIt)
{
    SERVE_OR_SKIP("127.53.3.11", "127.53.3.12");
    // The key keeps the whole name, which view() also searches by, while the answer is that of
    // one.test.
    lookup_key k = key("one.test/camera-7");
    resolve(k);
    ASSERT_EQ(k.rec->count(), 1u);
    EXPECT_EQ(k.rec->events()[0].addr, ip("10.3.1.1"));
}

TEST_F(ResolverDnsmasq, ManyLookupsAtOnce)
{
    SERVE_OR_SKIP("127.53.3.13", "127.53.3.14");
    std::vector<lookup_key> ks;
    // Even numbers ask for one.test and odd ones for three.test, 25 each. Keys with the same name
    // remain separate lookups because each has its own recorder.
    for (int i = 0; i < 50; ++i)
        ks.push_back(key(i % 2 ? "three.test" : "one.test"));
    for (const auto &k : ks)
        k.start();
    for (const auto &k : ks) {
        ASSERT_TRUE(k.rec->wait_for(1));
        EXPECT_TRUE(k.rec->events()[0].success);
    }
}

} // namespace
