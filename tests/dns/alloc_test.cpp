// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Every allocation and socket of the resolver may fail: a lookup's start
// and its receive path under the failure sweep, against real servers on
// loopback, and the purge timer of dns_list_init. The receive path itself
// allocates nothing.
//
// Addresses: 127.53.8.0/24.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "seams/sysutil_fault_seam.h"
#include "dns.h"
#include "dns/resolver_internal.h"
#include "dns_packets.h"
#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "resolver_fixture.h"
#include "support/fault_sweep.h"
#include "support/isolated.h"
#include "support/loop_thread.h"
#include "support/udp_responder.h"

using namespace dnstest;
using testsupport::fault_run;
using testsupport::library_faults;
using testsupport::sweep_both_modes;
using testsupport::sweep_scenario;
using testsupport::udp_datagram;
using testsupport::udp_reply;
using testsupport::udp_responder;
namespace fault = sysutil::fault;

namespace {

const std::vector<const char *> answer_addrs = {"10.8.0.1", "10.8.0.2"};

udp_responder::reply_fn answering()
{
    return [](const udp_datagram &q) {
        return std::vector<udp_reply>{{answer(q.bytes, answer_addrs)}};
    };
}

bool is_answer(uint32_t addr)
{
    for (const char *a : answer_addrs)
        if (ip(a) == addr)
            return true;
    return false;
}

int no_servers(uint32_t *, uint32_t *, uint32_t *)
{
    return -1;
}

void count_failure(void *count, int code)
{
    EXPECT_EQ(code, DNS_ERR_NO_SERVER);
    ++*static_cast<int *>(count);
}

void never_success(uint32_t, void *)
{
    ADD_FAILURE() << "no server, yet a success";
}

bool purge_timer_registered()
{
    pthread_mutex_lock(&sysutil::inetd::lock);
    bool found = false;
    for (list_head *p = sysutil::inetd::timers.next; p != &sysutil::inetd::timers; p = p->next) {
        auto *e = list_entry(p, sysutil::inetd::timer_entry, node);
        if (e->handler == sysutil::dns::purge)
            found = true;
    }
    pthread_mutex_unlock(&sysutil::inetd::lock);
    return found;
}

// In a fresh process (dns_list_init works once): dns_list_init gives 0
// whatever fails, and a purge timer that could not be registered then is
// registered by the next start, so idle lookups are still purged.
bool list_init_in_child(fault_run &run)
{
    return testsupport::run_sweep_in_child(run, [&](const testsupport::sweep_report_fn &report) {
        ASSERT_EQ(inet_init(), 0);
        run.arm_here();
        EXPECT_EQ(dns_list_init(), 0);
        run.stop();
        report(purge_timer_registered());
        register_get_dns_server_handle(no_servers);
        int failures = 0;
        EXPECT_EQ(dns_query_start("purge.test", never_success, count_failure, &failures), 0);
        EXPECT_EQ(failures, 1);
        EXPECT_TRUE(purge_timer_registered());
    });
}

// Defined first, so that a run of the whole program reaches it before the
// tests that start the loop in this process.
TEST(ResolverInitSweep, PurgeTimerIsRegisteredLaterWhenInitCouldNotRegisterIt)
{
    if (sysutil::inetd::initialised.load() != 0)
        GTEST_SKIP() << "inet_init already ran in this process (run this test alone)";
    sweep_scenario s;
    s.name = "dns_list_init";
    s.strict = true;
    s.arms_itself = true;
    s.operation = list_init_in_child;
    sweep_both_modes(library_faults(fault::all_kinds, "every call"), s);
}

void record_failure(void *code, int c)
{
    *static_cast<int *>(code) = c;
}

// The resolver's recursive lock is set up by its first operation. While
// that cannot be done, dns_list_init registers nothing and a start fails
// with 1000; the next start sets the lock up, goes on and registers the
// purge.
TEST(ResolverInitSweep, StartWithoutTheResolversLockFailsAndTheNextOneGoesOn)
{
    if (sysutil::inetd::initialised.load() != 0)
        GTEST_SKIP() << "inet_init already ran in this process (run this test alone)";
    EXPECT_ISOLATED([] {
        ASSERT_EQ(inet_init(), 0);
        register_get_dns_server_handle(no_servers);
        int code = 0;
        fault::fail_after(fault::mutex, 0, true);
        EXPECT_EQ(dns_list_init(), 0);
        EXPECT_EQ(dns_query_start("lock.test", never_success, record_failure, &code), 0);
        EXPECT_GE(fault::stop_failing(), 2u);
        EXPECT_EQ(code, DNS_ERR_NO_MEMORY);
        EXPECT_FALSE(purge_timer_registered());
        EXPECT_EQ(dns_query_start("lock.test", never_success, record_failure, &code), 0);
        EXPECT_EQ(code, DNS_ERR_NO_SERVER);
        EXPECT_TRUE(purge_timer_registered());
    });
}

class ResolverAllocSweep : public ResolverTest {
protected:
    // Servers answering every query, on addresses of the test's own (the
    // tests of a program run side by side). "" or why they cannot serve.
    std::string serve(const std::vector<const char *> &addresses)
    {
        for (const char *a : addresses) {
            servers_.push_back(std::make_unique<udp_responder>(a));
            std::string why = servers_.back()->start(answering());
            if (!why.empty())
                return why;
        }
        return "";
    }
    void TearDown() override
    {
        ResolverTest::TearDown();
        servers_.clear();
    }

    // Waits until the attempt that `k` started is over. The replies are
    // on their way at once; once the servers have sent them and the loop
    // has gone round twice, an attempt still running is one that lost its
    // replies (its socket or registration could not be had), and only its
    // time-out ends it: the clock is moved on by the attempt's 5 seconds.
    void finish_attempt(const lookup_key &k, const std::vector<size_t> &queries_before)
    {
        // The queries are in the servers' sockets once the start returns;
        // an attempt under way names the servers it asked.
        const lookup_view started = view(k);
        if (started.found && started.l.sock >= 0) {
            for (int q = 0; q < started.l.server_count; ++q) {
                for (size_t i = 0; i < servers_.size(); ++i) {
                    if (servers_[i]->addr() == started.l.servers[q]) {
                        ASSERT_TRUE(servers_[i]->wait_for_queries(queries_before[i] + 1));
                    }
                }
            }
        }
        for (auto &s : servers_)
            ASSERT_TRUE(s->wait_idle());
        for (int round = 0; round < 4; ++round) {
            testsupport::loop_sync();
            testsupport::loop_sync();
            const lookup_view v = view(k);
            if (!v.found || v.l.sock < 0)
                return;
            fault::exempt_scope exempt;
            advance_loop_clock(std::chrono::seconds(DNS_ATTEMPT_TICKS));
        }
        FAIL() << "the attempt never ended";
    }

    // A start of `k` and the attempt it begins. Exactly one callback per
    // start: success with an address of the answer, or one of the failure
    // codes a failed allocation or socket can give. A single failure
    // never costs a reply once the attempt is under way: receiving
    // allocates nothing.
    bool start_and_finish(const lookup_key &k, const fault_run &run)
    {
        const size_t before = k.rec->count();
        std::vector<size_t> queries_before;
        for (auto &s : servers_)
            queries_before.push_back(s->query_count());
        k.start();
        finish_attempt(k, queries_before);
        const auto events = k.rec->events();
        if (events.size() != before + 1) {
            ADD_FAILURE() << "expected one callback, got " << events.size() - before;
            return false;
        }
        const recorder::event &e = events.back();
        if (e.success) {
            EXPECT_TRUE(is_answer(e.addr)) << ip_text(e.addr);
            return true;
        }
        std::vector<int> documented = {DNS_ERR_NO_MEMORY, DNS_ERR_SEND, DNS_ERR_ADD_SOCKET,
                                       DNS_ERR_ADD_TIMER};
        if (run.persistent())
            documented.push_back(DNS_ERR_TIMEOUT);
        EXPECT_TRUE(std::find(documented.begin(), documented.end(), e.code) != documented.end())
            << "failure code " << e.code;
        return false;
    }

    void sweep(const std::vector<uint32_t> &servers, unsigned kinds, const char *what)
    {
        set_provider_servers(servers);
        lookup_key k = key("alloc.sweep.test");
        sweep_scenario s;
        s.name = std::string("dns_query_start with ") + std::to_string(servers.size()) +
                 " server(s)";
        s.operation = [&](fault_run &run) { return start_and_finish(k, run); };
        s.cleanup = [&] {
            k.free();
            testsupport::loop_quiesce();
        };
        sweep_both_modes(library_faults(kinds, what), s);
    }

    std::vector<std::unique_ptr<udp_responder>> servers_;
};

// One server: every reply counts, so a reply lost to a failed allocation
// would show as a time-out.
TEST_F(ResolverAllocSweep, StartAndReceiveWithOneServer)
{
    const std::string why = serve({"127.53.8.1"});
    if (!why.empty())
        GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    sweep({servers_[0]->addr()}, fault::alloc, "allocations");
}

// Two servers on one socket: a failed socket for the first server leaves
// the second to open one; when no socket can be had the start fails.
TEST_F(ResolverAllocSweep, StartAndReceiveWithTwoServers)
{
    const std::string why = serve({"127.53.8.2", "127.53.8.3"});
    if (!why.empty())
        GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    sweep({servers_[0]->addr(), servers_[1]->addr()}, fault::alloc | fault::socket,
          "allocations and sockets");
}

// Receiving allocates nothing: with every allocation of the library
// failing from the moment the query is out, the reply is still read,
// taken and reported, and no allocation was even asked for.
TEST_F(ResolverAllocSweep, ReceivingAllocatesNothing)
{
    const std::string why = serve({"127.53.8.4"});
    if (!why.empty())
        GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    servers_[0]->set_reply(nullptr);
    set_provider_servers({servers_[0]->addr()});
    lookup_key k = key("alloc.receive.test");
    k.start();
    ASSERT_TRUE(servers_[0]->wait_for_queries(1));
    const udp_datagram q = servers_[0]->queries()[0];
    fault::fail_after(fault::alloc, 0, true);
    servers_[0]->send(answer(q.bytes, answer_addrs), q.peer);
    const bool reported = k.rec->wait_for(1);
    const uint32_t asked = fault::planned_calls();
    fault::stop_failing();
    ASSERT_TRUE(reported);
    const auto events = k.rec->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].success);
    EXPECT_TRUE(is_answer(events[0].addr));
    EXPECT_EQ(asked, 0u);
}

} // namespace
