// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The resolver on a running event loop against UDP responders of the
// test's own on loopback, which send the replies a real server would not:
// wrong identifiers and ports, bad flags, records cut short, late replies.
// Time-outs and purges are driven through the clock seam.
//
// Addresses: 127.53.2.0/24, a block of its own for every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include "dns_packets.h"
#include "resolver_fixture.h"
#include "support/udp_responder.h"

using namespace dnstest;
using testsupport::udp_datagram;
using testsupport::udp_reply;
using testsupport::udp_responder;

namespace {

using replies = std::vector<udp_reply>;

// The capture copies the vector but not the strings its pointers refer to, so callers pass
// literals, which outlive the responder. The default 0x8180 marks a successful response with
// recursion desired and available; other flags let a test send the same addresses under a header
// the resolver must refuse.
udp_responder::reply_fn answering(std::vector<const char *> addrs, uint16_t flags = 0x8180)
{
    return [=](const udp_datagram &q) { return replies{{answer(q.bytes, addrs, flags)}}; };
}

// The result code sits in the low four bits of the flags, so result_code(3) sends 0x8180 | 3 =
// 0x8183, a name error. The question is echoed and the record list is empty.
udp_responder::reply_fn result_code(int rcode)
{
    return [=](const udp_datagram &q) {
        return replies{{build_reply(id_of(q.bytes), static_cast<uint16_t>(0x8180 | rcode),
                                    question_from_query(q.bytes), {})}};
    };
}

class Resolver : public ResolverTest {
protected:
    // A responder on `address`, port 53, with a reply function (or none).
    udp_responder &serve(const char *address, udp_responder::reply_fn fn = nullptr)
    {
        // Each responder is held through a unique_ptr, so the reference returned here stays valid
        // when a later serve() call makes the vector grow. Tests keep several of these references
        // and pointers at once.
        servers_.push_back(std::make_unique<udp_responder>(address));
        std::string why = servers_.back()->start(std::move(fn));
        // A failed start is only noted here and the reference is returned all the same, so that a
        // test can set up all its responders and then check once with SERVE_OR_SKIP before it uses
        // them.
        if (!why.empty())
            skip_reason_ = why;
        return *servers_.back();
    }
    bool cannot_serve() const { return !skip_reason_.empty(); }

    void TearDown() override
    {
        // The base class frees the lookups first, while the servers they queried still exist; only
        // then do the responders go.
        ResolverTest::TearDown();
        servers_.clear();
    }

    std::vector<std::unique_ptr<udp_responder>> servers_;
    std::string skip_reason_;
};

// This is a macro because GTEST_SKIP returns from the function it stands in: inside a helper it
// would leave the helper and the test would run on. It belongs after the last serve() call and
// before the first use of a responder.
#define SERVE_OR_SKIP() \
    if (cannot_serve()) \
    GTEST_SKIP() << "cannot serve DNS on loopback: " << skip_reason_

// The table marks the edges of what counts as a literal: first octets 1, 126, 192, 224 and 239 are
// answered directly, while 0, 127, 240 and 255 are treated as names and sent to the server like
// any other.
TEST_F(Resolver, LiteralAddressesAreAnsweredAtOnceWithoutALookup)
{
    udp_responder &s = serve("127.53.2.1");
    SERVE_OR_SKIP();
    set_provider_servers({s.addr()});
    const struct {
        const char *name;
        bool literal;
    } cases[] = {
        {"192.168.1.10", true}, {"224.0.0.1", true},  {"1.2.3.4", true},
        {"126.0.0.9", true},    {"239.1.1.1", true},  {"127.0.0.1", false},
        {"0.0.0.0", false},     {"240.0.0.1", false}, {"255.255.255.255", false},
    };
    size_t queries = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lookup_key k = key(c.name);
        int before = sysutil::dns::lookup_count();
        EXPECT_EQ(k.start(), 0);
        if (c.literal) {
            // The count is checked without waiting, so the callback must have run before start()
            // returned.
            ASSERT_EQ(k.rec->count(), 1u);
            EXPECT_TRUE(k.rec->events()[0].success);
            EXPECT_EQ(k.rec->events()[0].addr, ip(c.name));
            EXPECT_EQ(sysutil::dns::lookup_count(), before);
        } else {
            EXPECT_TRUE(view(k).found);
            ASSERT_TRUE(s.wait_for_queries(++queries));
            // The address text must travel as an ordinary name, split into labels at its dots, and
            // not be changed on the way.
            EXPECT_EQ(question_from_query(s.queries().back().bytes), question_of(c.name));
        }
    }
}

// Refusals are reported from inside dns_query_start, which is why the count can be checked
// straight away and why a recorder on the stack is enough: no lookup may be left that still points
// to it.
TEST_F(Resolver, MissingArgumentsAndLongNamesAreRefused)
{
    udp_responder &s = serve("127.53.2.5");
    SERVE_OR_SKIP();
    set_provider_servers({s.addr()});
    recorder rec;
    dns_query_start(nullptr, recorder::on_success, recorder::on_failure, &rec);
    dns_query_start("cam.test", nullptr, recorder::on_failure, &rec);
    // A name of DNS_NAME_SIZE characters leaves no room for the terminating null, so it is one too
    // long.
    dns_query_start(std::string(DNS_NAME_SIZE, 'a').c_str(), recorder::on_success,
                    recorder::on_failure, &rec);
    dns_query_start(nullptr, recorder::on_success, nullptr, &rec); // nothing to tell
    // Four calls but three events: the last call passes no failure callback, so it must return
    // without reporting or crashing.
    ASSERT_EQ(rec.count(), 3u);
    for (const auto &e : rec.events()) {
        EXPECT_FALSE(e.success);
        EXPECT_EQ(e.code, DNS_ERR_BAD_ARGUMENT);
    }
    // One character less fits and is queried.
    lookup_key k = key(std::string(63, 'b') + "." + std::string(63, 'c'));
    // 63 + 1 + 63 = 127 characters, which pins DNS_NAME_SIZE at 128. The name needs two labels
    // because DNS allows at most 63 bytes in one.
    ASSERT_EQ(k.name.size(), static_cast<size_t>(DNS_NAME_SIZE - 1));
    k.start();
    ASSERT_TRUE(s.wait_for_queries(1));
    EXPECT_EQ(k.rec->count(), 0u);
}

TEST_F(Resolver, StartsThatCannotSendOrRegisterFailAtOnce)
{
    udp_responder &x = serve("127.53.2.15");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    // No query can be built for the name: nothing is sent.
    lookup_key bad = key("cam..test");
    bad.start();
    ASSERT_EQ(bad.rec->count(), 1u);
    EXPECT_EQ(bad.rec->events()[0].code, DNS_ERR_SEND);
    // The failure is delivered by the thread that called start(), before it returned, and not
    // later by the loop.
    EXPECT_FALSE(bad.rec->events()[0].on_loop_thread);
    EXPECT_EQ(view(bad).l.sock, -1);

    // A socket the loop cannot watch (FD_SETSIZE or above) is refused.
    struct rlimit old;
    // The old limits are kept so that they can be put back. Only the soft limit is raised, which
    // needs no privilege as long as it stays within the hard limit checked next.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max < FD_SETSIZE + 16)
        GTEST_SKIP() << "the descriptor limit cannot reach FD_SETSIZE";
    struct rlimit raised = old;
    raised.rlim_cur = FD_SETSIZE + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fillers;
    // dup returns the lowest free number, so holding on to the copies fills every gap below
    // FD_SETSIZE and the lookup's socket has to land at or above it.
    for (int fd = ::dup(0); fd >= 0 && fd < FD_SETSIZE; fd = ::dup(0))
        fillers.push_back(fd);
    lookup_key high = key("high.test");
    high.start();
    // Descriptors and limit are given back before the first assertion on the result, because a
    // failing ASSERT returns from the test and would leave the rest of the process short of
    // descriptors.
    for (int fd : fillers)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(high.rec->count(), 1u);
    EXPECT_EQ(high.rec->events()[0].code, DNS_ERR_ADD_SOCKET);
    // Socket, loop registration and timer must all be undone together: an identifier left in any
    // of the three fields would refer to something that no longer belongs to an attempt.
    auto v = view(high);
    EXPECT_EQ(v.l.sock, -1);
    EXPECT_EQ(v.l.sock_id, -1);
    EXPECT_EQ(v.l.timer_id, -1);
    ASSERT_TRUE(x.wait_for_queries(1)); // the query had gone out
}

// Three ways of having no provider server end in the same error, and a fallback that would have
// answered to a query must stay untouched in each. The same key is used throughout, so a failed
// start must also leave the key fit to be started again.
TEST_F(Resolver, WithoutServersEveryStartFailsWithNoServer)
{
    udp_responder &fallback = serve("127.53.2.10");
    SERVE_OR_SKIP();
    set_fallback_servers({fallback.addr()});
    lookup_key k = key("cam.test");
    const struct {
        const char *what;
        bool registered;
        std::vector<uint32_t> servers;
        int result;
    } cases[] = {
        {"no provider", false, {ip("127.53.2.11")}, 0},
        {"provider fails", true, {ip("127.53.2.11")}, -1},
        {"provider gives no address", true, {}, 0},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With a null handle the server list set on the next line is never asked for. Registering
        // test_provider again in the following case undoes this.
        register_get_dns_server_handle(c.registered ? test_provider : nullptr);
        set_provider_servers(c.servers, c.result);
        k.start();
        ASSERT_EQ(k.rec->count(), ++n);
        EXPECT_EQ(k.rec->events().back().code, DNS_ERR_NO_SERVER);
        EXPECT_FALSE(k.rec->events().back().on_loop_thread);
    }
    loop_sync();
    EXPECT_EQ(fallback.query_count(), 0u); // fallbacks alone are never used
}

// The provider's list {0, X, X} and the fallbacks {X, Y} must shrink to X, Y: the zero is skipped,
// and X is dropped both when the provider repeats it and when it comes up again as a fallback.
// Neither server replies, so the final pending count of 2 is the number of queries sent.
TEST_F(Resolver, ProviderServerThatIsAlsoAFallbackIsQueriedOnce)
{
    udp_responder &x = serve("127.53.2.20");
    udp_responder &y = serve("127.53.2.21");
    udp_responder &z = serve("127.53.2.22");
    SERVE_OR_SKIP();
    set_fallback_servers({x.addr(), y.addr()});
    set_provider_servers({0, x.addr(), x.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(x.wait_for_queries(1));
    ASSERT_TRUE(y.wait_for_queries(1));
    loop_sync();
    EXPECT_EQ(x.query_count(), 1u);
    EXPECT_EQ(y.query_count(), 1u);
    EXPECT_EQ(z.query_count(), 0u);
    // Sent in order on one socket: X first.
    auto qx = x.queries()[0], qy = y.queries()[0];
    // Identifiers within an attempt are consecutive and wrap at 60000: 41 is followed by 42, and
    // 59999 by 0. Equal source ports then show that both queries left through the same socket.
    EXPECT_EQ((id_of(qx.bytes) + 1) % 60000, id_of(qy.bytes));
    EXPECT_EQ(qx.peer.sin_port, qy.peer.sin_port);
    EXPECT_EQ(view(k).l.pending, 2);
}

TEST_F(Resolver, CachedAddressesAreHandedOutOnceEachThenANewAttemptBegins)
{
    udp_responder &x = serve("127.53.2.30", answering({"10.30.0.1", "10.30.0.2", "10.30.0.3"}));
    udp_responder &y = serve("127.53.2.31", answering({"10.30.0.3", "10.30.0.1", "10.30.0.2"}));
    SERVE_OR_SKIP();
    set_provider_servers({x.addr(), y.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(k.rec->wait_for(1));
    // A closed socket means that no reply is outstanding, so the cache can no longer change.
    // Copying it after the first callback alone could miss what the second reply adds.
    ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1; })); // both replies in
    auto cache = view(k).cache();
    ASSERT_EQ(cache.size(), 3u);
    EXPECT_EQ(std::set<uint32_t>(cache.begin(), cache.end()),
              (std::set<uint32_t>{ip("10.30.0.1"), ip("10.30.0.2"), ip("10.30.0.3")}));
    ASSERT_EQ(k.rec->count(), 1u);
    // Results are compared with the cache's own order and not with fixed addresses, because either
    // server's reply may come first.
    EXPECT_EQ(k.rec->events()[0].addr, cache[0]);
    EXPECT_TRUE(k.rec->events()[0].on_loop_thread);

    // The next two starts are answered at once, on this thread.
    for (size_t i = 1; i < 3; ++i) {
        // The first address went out with the loop's callback, so these starts must deliver
        // cache[1] and then cache[2]. The unwaited count and the thread flag tell a cached answer
        // from one fetched over the network.
        k.start();
        ASSERT_EQ(k.rec->count(), i + 1);
        EXPECT_EQ(k.rec->events()[i].addr, cache[i]);
        EXPECT_FALSE(k.rec->events()[i].on_loop_thread);
    }
    EXPECT_EQ(x.query_count(), 1u);
    // The cache is used up: the third begins a new attempt.
    k.start();
    // Both servers are asked again: a used-up cache leads to a full attempt, whose answer comes
    // from the loop thread as the fourth event.
    ASSERT_TRUE(x.wait_for_queries(2));
    ASSERT_TRUE(y.wait_for_queries(2));
    ASSERT_TRUE(k.rec->wait_for(4));
    EXPECT_TRUE(k.rec->events()[3].on_loop_thread);
}

TEST_F(Resolver, DuplicateAddressesAcrossRepliesAreCachedOnce)
{
    udp_responder &x = serve("127.53.2.40", answering({"10.40.0.1", "10.40.0.2"}));
    udp_responder &y = serve("127.53.2.41", answering({"10.40.0.2", "10.40.0.3", "0.0.0.0"}));
    SERVE_OR_SKIP();
    set_provider_servers({x.addr(), y.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1; }));
    auto cache = view(k).cache();
    // Both sides are sorted because the order in the cache depends on which reply came first.
    std::sort(cache.begin(), cache.end());
    std::vector<uint32_t> want = {ip("10.40.0.1"), ip("10.40.0.2"), ip("10.40.0.3")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cache, want);
    EXPECT_EQ(k.rec->count(), 1u);
}

// Eleven different addresses are offered, ten by X and one by Y. Which eight are kept depends on
// the order of arrival, so the test checks only the number and that none is repeated.
TEST_F(Resolver, MoreAnswersThanFitFillTheCacheToEight)
{
    std::vector<const char *> ten = {"10.45.0.1", "10.45.0.2", "10.45.0.3", "10.45.0.4",
                                     "10.45.0.5", "10.45.0.6", "10.45.0.7", "10.45.0.8",
                                     "10.45.0.9", "10.45.0.10"};
    udp_responder &x = serve("127.53.2.45", answering(ten));
    udp_responder &y = serve("127.53.2.46", answering({"10.45.1.1"}));
    SERVE_OR_SKIP();
    set_provider_servers({x.addr(), y.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1; }));
    auto cache = view(k).cache();
    EXPECT_EQ(cache.size(), static_cast<size_t>(DNS_MAX_ADDRS));
    EXPECT_EQ(std::set<uint32_t>(cache.begin(), cache.end()).size(), cache.size());
}

TEST_F(Resolver, FirstReplyReportsAtOnceAndTheSocketWaitsForTheOthers)
{
    std::vector<udp_responder *> s;
    s.push_back(&serve("127.53.2.50", answering({"10.50.0.1"})));
    for (const char *a : {"127.53.2.51", "127.53.2.52", "127.53.2.53", "127.53.2.54"})
        s.push_back(&serve(a));
    SERVE_OR_SKIP();
    set_provider_servers({s[0]->addr(), s[1]->addr(), s[2]->addr()});
    set_fallback_servers({s[3]->addr(), s[4]->addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(k.rec->wait_for(1));
    EXPECT_EQ(k.rec->events()[0].addr, ip("10.50.0.1"));
    auto v = view(k);
    EXPECT_GE(v.l.sock, 0);
    EXPECT_EQ(v.l.pending, 4);
    // Three more answer; the socket stays until the last.
    for (size_t i = 1; i < 4; ++i) {
        ASSERT_TRUE(s[i]->wait_for_queries(1));
        auto q = s[i]->queries();
        ASSERT_EQ(q.size(), 1u);
        s[i]->send(answer(q[0].bytes, {"10.50.0.2"}), q[0].peer);
    }
    ASSERT_TRUE(wait_until([&] { return view(k).l.pending == 1; }));
    EXPECT_GE(view(k).l.sock, 0);
    // The last one never does: the attempt ends after the 5 ticks, quietly.
    advance_loop_clock(std::chrono::seconds(DNS_ATTEMPT_TICKS));
    ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1; }));
    loop_sync();
    // Running out of ticks is not an error here, because an address was already reported; a
    // time-out on top of it would be a second result for one start.
    ASSERT_EQ(k.rec->count(), 1u);
    EXPECT_EQ(view(k).l.addr_count, 2u);
}

TEST_F(Resolver, AllServersSilentTimesOutAndThePurgeFreesTheLookup)
{
    udp_responder &x = serve("127.53.2.60");
    udp_responder &y = serve("127.53.2.61");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    set_fallback_servers({y.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(x.wait_for_queries(1));
    ASSERT_TRUE(y.wait_for_queries(1));
    // Four seconds late: four ticks in a row, one left.
    advance_loop_clock(std::chrono::milliseconds(4000));
    loop_sync();
    EXPECT_EQ(k.rec->count(), 0u);
    // One start is worth DNS_ATTEMPT_TICKS = 5 ticks, and a timer that falls behind must run once
    // for every second missed: 5 - 4 = 1. If late ticks were merged into one, the value would be 4
    // and the time-out would come too late.
    EXPECT_EQ(view(k).l.ticks, 1);
    advance_loop_clock(std::chrono::milliseconds(1000));
    ASSERT_TRUE(k.rec->wait_for(1));
    EXPECT_FALSE(k.rec->events()[0].success);
    EXPECT_EQ(k.rec->events()[0].code, DNS_ERR_TIMEOUT);
    EXPECT_TRUE(k.rec->events()[0].on_loop_thread);
    EXPECT_EQ(view(k).l.sock, -1);
    // The failed lookup stays until the next purge.
    advance_loop_clock(std::chrono::seconds(10));
    loop_sync();
    EXPECT_TRUE(view(k).found);
    // Moving on by a whole interval makes a purge due wherever in its period the clock stood.
    advance_loop_clock(std::chrono::seconds(DNS_PURGE_INTERVAL));
    ASSERT_TRUE(wait_until([&] { return !view(k).found; }));
    EXPECT_EQ(k.rec->count(), 1u);
    // The purge has deleted the lookup without a further callback, so its key is now unknown to
    // stop().
    EXPECT_EQ(k.stop(), -1);
}

// A failure may be reported only when no server is left that could still give an address, so two
// name errors out of three must stay silent.
TEST_F(Resolver, NameErrorFromEveryServerIsReportedOnceAfterTheLast)
{
    std::vector<udp_responder *> s;
    for (const char *a : {"127.53.2.70", "127.53.2.71", "127.53.2.72"})
        s.push_back(&serve(a));
    SERVE_OR_SKIP();
    set_provider_servers({s[0]->addr(), s[1]->addr(), s[2]->addr()});
    lookup_key k = key("nosuch.test");
    k.start();
    for (auto *r : s)
        ASSERT_TRUE(r->wait_for_queries(1));
    auto nxdomain = [](const udp_datagram &q) {
        return build_reply(id_of(q.bytes), 0x8183, question_from_query(q.bytes), {});
    };
    // Four datagrams come from two servers. Were the copies counted, the pending count would reach
    // 0 before the third server had spoken and the failure would be reported early.
    for (size_t i = 0; i < 2; ++i) {
        auto q = s[i]->queries()[0];
        s[i]->send(nxdomain(q), q.peer);
        // A second copy of the same answer does not count again.
        s[i]->send(nxdomain(q), q.peer);
    }
    ASSERT_TRUE(wait_until([&] { return view(k).l.pending == 1; }));
    // Lets the loop serve a second copy that may still be waiting, so that the silence checked
    // next means something.
    loop_sync();
    EXPECT_EQ(k.rec->count(), 0u);
    auto q = s[2]->queries()[0];
    s[2]->send(nxdomain(q), q.peer);
    ASSERT_TRUE(k.rec->wait_for(1));
    loop_sync();
    ASSERT_EQ(k.rec->count(), 1u);
    EXPECT_EQ(k.rec->events()[0].code, DNS_ERR_BAD_REPLY);
    EXPECT_EQ(view(k).l.sock, -1);
}

// Replies that are not replies to the attempt's queries change nothing;
// replies with bad flags or no address count as answers.
TEST_F(Resolver, OnlyRepliesToTheAttemptsQueriesAreTaken)
{
    udp_responder &x = serve("127.53.2.80");
    udp_responder &other = serve("127.53.2.81");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(x.wait_for_queries(1));
    auto q = x.queries()[0];
    bytes good = answer(q.bytes, {"10.80.0.1"});
    bytes wrong_id = good;
    // The identifier is the first two bytes of the header, and an XOR with a value other than zero
    // is sure to change it.
    wrong_id[1] ^= 0x55;
    // Each case breaks one condition and leaves the others right: identifier, source port, source
    // address, and length, where 11 bytes fall one short of the 12-byte DNS header.
    const struct {
        const char *what;
        bytes reply;
        bool other_port;
        bool other_server;
    } ignored[] = {
        {"wrong identifier", wrong_id, false, false},
        {"wrong source port", good, true, false},
        {"wrong server", good, false, true},
        {"shorter than a header", bytes(good.begin(), good.begin() + 11), false, false},
    };
    for (const auto &c : ignored) {
        SCOPED_TRACE(c.what);
        (c.other_server ? other : x).send(c.reply, q.peer, c.other_port);
        loop_sync();
        EXPECT_EQ(k.rec->count(), 0u);
        // Pending must stay at 1: a stray datagram that was counted as the server's answer would
        // end the attempt before the real reply came.
        EXPECT_EQ(view(k).l.pending, 1);
    }
    // The right reply is accepted after four strays, so none of them closed the socket or used up
    // the query.
    x.send(good, q.peer);
    ASSERT_TRUE(k.rec->wait_for(1));
    EXPECT_EQ(k.rec->events()[0].addr, ip("10.80.0.1"));
}

// With one server the first reply is also the last, so each case fails at once. A clear response
// bit or a result code other than zero gives DNS_ERR_BAD_REPLY even when the reply carries an
// address; a sound header without a usable address gives DNS_ERR_NO_ADDRESS.
TEST_F(Resolver, BadAndEmptyRepliesFailOnceTheLastIsIn)
{
    udp_responder &x = serve("127.53.2.90");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    const struct {
        const char *what;
        std::function<bytes(const bytes &)> make;
        int code;
    } cases[] = {
        {"response bit clear",
         [](const bytes &q) { return answer(q, {"10.90.0.1"}, 0x0180); }, DNS_ERR_BAD_REPLY},
        {"name error", [](const bytes &q) { return answer(q, {"10.90.0.1"}, 0x8183); },
         DNS_ERR_BAD_REPLY},
        {"server failure", [](const bytes &q) { return answer(q, {}, 0x8182); },
         DNS_ERR_BAD_REPLY},
        {"no answer", [](const bytes &q) { return answer(q, {}); }, DNS_ERR_NO_ADDRESS},
        {"only the address 0", [](const bytes &q) { return answer(q, {"0.0.0.0"}); },
         DNS_ERR_NO_ADDRESS},
        {"record cut short",
         [](const bytes &q) {
             bytes r = answer(q, {"10.90.0.1"});
             // An IPv4 record ends in four address bytes, so taking two away leaves an incomplete
             // address that must not be used.
             r.resize(r.size() - 2);
             return r;
         },
         DNS_ERR_NO_ADDRESS},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each case gives it a fresh lookup. The name is built before n
        // grows: the first case is case0.test and waits for query number 1.
        lookup_key k = key(std::string("case") + std::to_string(n) + ".test");
        k.start();
        ASSERT_TRUE(x.wait_for_queries(++n));
        auto q = x.queries().back();
        x.send(c.make(q.bytes), q.peer);
        ASSERT_TRUE(k.rec->wait_for(1));
        EXPECT_FALSE(k.rec->events()[0].success);
        EXPECT_EQ(k.rec->events()[0].code, c.code);
    }
}

// The pointer offset 26 is the 12-byte header plus 14 bytes of question: 10 for cam.test as labels
// and 4 for type and class. It therefore leads to the start of the first answer record. The parser
// must get past the alias record and both ways of writing a name to find the two whole addresses.
TEST_F(Resolver, ReplyCutShortKeepsTheAddressesBeforeTheCut)
{
    udp_responder &x = serve("127.53.2.95");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(x.wait_for_queries(1));
    auto q = x.queries()[0];
    // Names given as compression pointers and as plain labels, then a
    // third record of which only half arrived.
    bytes r = build_reply(id_of(q.bytes), 0x8180, question_from_query(q.bytes),
                          {cname_record("real.test"), a_record("10.95.0.1", pointer_to(26)),
                           a_record("10.95.0.2", encode_name("real.test")),
                           a_record("10.95.0.3")});
    // Only one byte of the last address is left. The record is dropped, but the addresses read
    // before it must be kept.
    r.resize(r.size() - 3);
    x.send(r, q.peer);
    ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1; }));
    auto cache = view(k).cache();
    EXPECT_EQ(std::set<uint32_t>(cache.begin(), cache.end()),
              (std::set<uint32_t>{ip("10.95.0.1"), ip("10.95.0.2")}));
}

TEST_F(Resolver, ReplyAfterTheTimeOutIsIgnored)
{
    udp_responder &x = serve("127.53.2.100");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(x.wait_for_queries(1));
    // The time-out closes the attempt's socket, so the reply sent below goes to a port the lookup
    // no longer holds.
    advance_loop_clock(std::chrono::seconds(DNS_ATTEMPT_TICKS));
    ASSERT_TRUE(k.rec->wait_for(1));
    EXPECT_EQ(k.rec->events()[0].code, DNS_ERR_TIMEOUT);
    auto q = x.queries()[0];
    x.send(answer(q.bytes, {"10.100.0.1"}), q.peer);
    loop_sync();
    loop_sync();
    // A late answer may neither call back a second time nor slip an address into the cache for the
    // next start to hand out.
    EXPECT_EQ(k.rec->count(), 1u);
    EXPECT_EQ(view(k).l.addr_count, 0u);
}

// Starting a key whose attempt is still running replaces that attempt without reporting it as
// failed: the recorder stays empty until the second query is answered.
TEST_F(Resolver, SecondStartAbandonsTheFirstAttempt)
{
    udp_responder &x = serve("127.53.2.110");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    lookup_key k = key("cam.test");
    k.start();
    ASSERT_TRUE(x.wait_for_queries(1));
    k.start();
    ASSERT_TRUE(x.wait_for_queries(2));
    auto first = x.queries()[0], second = x.queries()[1];
    EXPECT_NE(id_of(first.bytes), id_of(second.bytes));
    // The answer to the first attempt finds no one (or, should the port
    // come round again, the wrong identifier).
    x.send(answer(first.bytes, {"10.110.0.1"}), first.peer);
    loop_sync();
    EXPECT_EQ(k.rec->count(), 0u);
    // The second attempt still waits for its own reply, so the stale answer was not counted
    // against it.
    EXPECT_EQ(view(k).l.pending, 1);
    x.send(answer(second.bytes, {"10.110.0.2"}), second.peer);
    ASSERT_TRUE(k.rec->wait_for(1));
    loop_sync();
    ASSERT_EQ(k.rec->count(), 1u);
    EXPECT_EQ(k.rec->events()[0].addr, ip("10.110.0.2"));
}

TEST_F(Resolver, StopKeepsTheCacheAndFreeDeletesTheLookup)
{
    udp_responder &x = serve("127.53.2.120", answering({"10.120.0.1", "10.120.0.2"}));
    udp_responder &y = serve("127.53.2.121");
    SERVE_OR_SKIP();
    set_provider_servers({x.addr(), y.addr()});
    lookup_key k = key("cam.test");
    // Stop and free return -1 for a key without a lookup and for a null name, and 0 when they
    // found one. The same call on the same key thus changes its result as the test goes on.
    EXPECT_EQ(k.stop(), -1);
    EXPECT_EQ(k.free(), -1);
    EXPECT_EQ(dns_query_stop(nullptr, recorder::on_success, recorder::on_failure, k.rec), -1);
    EXPECT_EQ(dns_query_free(nullptr, recorder::on_success, recorder::on_failure, k.rec), -1);
    k.start();
    ASSERT_TRUE(k.rec->wait_for(1));
    EXPECT_GE(view(k).l.sock, 0); // y has not answered
    EXPECT_EQ(k.stop(), 0);
    // This copy is kept to check the later start: addrs[0] has already been reported, so addrs[1]
    // is the next to be handed out.
    auto v = view(k);
    EXPECT_EQ(v.l.sock, -1);
    EXPECT_EQ(v.l.timer_id, -1);
    EXPECT_EQ(v.l.sock_id, -1);
    EXPECT_EQ(v.l.addr_count, 2u);
    // y answers too late; the stopped attempt reports nothing, no tick.
    ASSERT_TRUE(y.wait_for_queries(1));
    auto q = y.queries()[0];
    y.send(answer(q.bytes, {"10.120.0.3"}), q.peer);
    // The stopped attempt's timer would have run out by now, so this also shows that stop() took
    // it off the loop.
    advance_loop_clock(std::chrono::seconds(DNS_ATTEMPT_TICKS));
    loop_sync();
    EXPECT_EQ(k.rec->count(), 1u);
    // The cache is still handed out.
    k.start();
    ASSERT_EQ(k.rec->count(), 2u);
    EXPECT_EQ(k.rec->events()[1].addr, v.l.addrs[1]);
    EXPECT_EQ(k.free(), 0);
    EXPECT_FALSE(view(k).found);
    EXPECT_EQ(k.free(), -1);
}

// Both servers give the same addresses, so the address cannot show where an answer came from. The
// thread can: a cached answer is delivered by the caller, a fetched one by the loop.
TEST_F(Resolver, ChangedServersOrAnHourOldCacheBeginANewAttempt)
{
    udp_responder &x = serve("127.53.2.130", answering({"10.130.0.1", "10.130.0.2"}));
    udp_responder &y = serve("127.53.2.131", answering({"10.130.0.1", "10.130.0.2"}));
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    lookup_key k = key("cam.test");
    k.start();
    // Waits for the callback and for the closed socket, so that the next start meets a finished
    // attempt with one address still unused.
    ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1 && k.rec->count() == 1; }));
    // Another server: the cached second address is not handed out.
    set_provider_servers({y.addr()});
    k.start();
    ASSERT_TRUE(y.wait_for_queries(1));
    ASSERT_TRUE(wait_until([&] { return view(k).l.sock == -1 && k.rec->count() == 2; }));
    EXPECT_TRUE(k.rec->events()[1].on_loop_thread);
    // An hour later the cache has expired.
    advance_uptime(DNS_CACHE_LIFETIME);
    k.start();
    ASSERT_TRUE(y.wait_for_queries(2));
    ASSERT_TRUE(k.rec->wait_for(3));
    EXPECT_TRUE(k.rec->events()[2].on_loop_thread);
}

// Callbacks run under the resolver's lock, so its functions must be callable again from the same
// thread, and the resolver must cope with the lookup being gone or restarted when the callback
// returns.
TEST_F(Resolver, CallbacksMayFreeTheirOwnLookup)
{
    udp_responder &x = serve("127.53.2.140", answering({"10.140.0.1", "10.140.0.2"}));
    udp_responder &y = serve("127.53.2.141", result_code(3));
    SERVE_OR_SKIP();
    set_provider_servers({x.addr(), y.addr()});
    lookup_key ok = key("ok.test");
    // The key is captured by value. It holds a name and a pointer to the recorder, and the
    // recorder outlives the lookup, so the copy is good whenever the callback runs.
    ok.rec->then = [ok](const recorder::event &) { EXPECT_EQ(ok.free(), 0); };
    ok.start();
    ASSERT_TRUE(ok.rec->wait_for(1));
    ASSERT_TRUE(wait_until([&] { return !view(ok).found; }));
    // A failure callback that starts its own lookup again.
    set_provider_servers({y.addr()});
    lookup_key again = key("again.test");
    // The event is recorded before this runs, so the count includes it: failures 1 and 2 start the
    // lookup again and failure 3 ends the chain.
    again.rec->then = [again](const recorder::event &e) {
        if (again.rec->count() < 3)
            again.start();
        else
            EXPECT_EQ(e.code, DNS_ERR_BAD_REPLY);
    };
    again.start();
    ASSERT_TRUE(again.rec->wait_for(3));
    // Y has been asked four times: once for ok.test and three times for again.test.
    ASSERT_TRUE(y.wait_for_queries(4));
}

// "k<n>.test", appended rather than built with operator+: gcc 12 at -O3
// warns falsely (-Wrestrict) on a literal added to a temporary string.
std::string key_name(int n)
{
    return std::string("k").append(std::to_string(n)).append(".test");
}

TEST_F(Resolver, ManyKeysAtOnceEachGetTheirOwnAnswer)
{
    // The reply to "k<N>.test" holds 10.150.<N>.1 alone. Keys that share a
    // name or a recorder are still distinct lookups, each answered on its
    // own socket.
    udp_responder &x = serve("127.53.2.150", [](const udp_datagram &q) {
        const bytes question = question_from_query(q.bytes);
        // A question too short for the label it announces gets no reply, which keeps the slice
        // below within the buffer.
        if (question.size() < 3 || question.size() < 1u + question[0])
            return replies{};
        // The first byte is the label's length and the second is the k. For k12.test the length is
        // 3, so bytes 2 and 3 are taken, giving 12 and the address 10.150.12.1.
        const std::string label(question.begin() + 2, question.begin() + 1 + question[0]);
        const std::string addr = "10.150." + label + ".1";
        return replies{{answer(q.bytes, {addr.c_str()})}};
    });
    SERVE_OR_SKIP();
    set_provider_servers({x.addr()});
    constexpr int names = 40, recorders = 4;
    std::vector<recorder *> recs;
    for (int r = 0; r < recorders; ++r)
        recs.push_back(key("k0.test").rec);
    // Only the recorders were wanted from key(), and recorders_ still owns them. TearDown works
    // from keys_, so the real keys must be put there.
    keys_.clear(); // the keys below cover these
    for (int n = 0; n < names; ++n)
        for (recorder *r : recs)
            keys_.push_back({key_name(n), r});
    const int before = sysutil::dns::lookup_count();
    for (const auto &k : keys_)
        k.start();
    for (recorder *r : recs) {
        ASSERT_TRUE(r->wait_for(names));
        // A multiset ignores the order of arrival but keeps repeats, so one address delivered
        // twice in place of another would show.
        std::multiset<uint32_t> got;
        for (const auto &e : r->events()) {
            EXPECT_TRUE(e.success);
            got.insert(e.addr);
        }
        std::multiset<uint32_t> want;
        for (int n = 0; n < names; ++n)
            want.insert(ip(std::string("10.150.").append(std::to_string(n)).append(".1").c_str()));
        EXPECT_EQ(got, want);
    }
    // 40 names times 4 recorders make 160 lookups, which all stay after being answered. Freeing 20
    // of them below must leave 140.
    EXPECT_EQ(sysutil::dns::lookup_count(), before + names * recorders);
    // Freeing the even names of the first recorder leaves every other key.
    for (int n = 0; n < names; n += 2)
        EXPECT_EQ((lookup_key{key_name(n), recs[0]}).free(), 0);
    EXPECT_EQ(sysutil::dns::lookup_count(), before + names * recorders - names / 2);
    for (const auto &k : keys_) {
        // stoi stops at the dot, so k12.test yields 12, an even number, and counts as freed if it
        // belongs to the first recorder.
        const bool freed = k.rec == recs[0] && std::stoi(k.name.substr(1)) % 2 == 0;
        EXPECT_EQ(view(k).found, !freed) << k.name;
        // Stopping a lookup whose attempt is long over still returns 0; only a key that was freed
        // gives -1.
        EXPECT_EQ(k.stop(), freed ? -1 : 0) << k.name;
    }
}

} // namespace
