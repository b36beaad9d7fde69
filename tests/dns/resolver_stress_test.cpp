// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Several threads start, stop and free lookups, some keys shared between
// threads, while replies arrive, the loop's clock is pushed on so that
// ticks and purges run, and callbacks re-enter the resolver. Proves the
// lock order (loop's lock, then the resolver's) under ThreadSanitizer: a
// deadlock hangs the test, a race fails it; and every socket is closed at
// the end.
//
// Addresses: 127.53.6.0/24.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <random>
#include <thread>

#include "dns_packets.h"
#include "inetd.h"
#include "resolver_fixture.h"
#include "support/udp_responder.h"

using namespace dnstest;
using testsupport::udp_datagram;
using testsupport::udp_reply;

namespace {

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1; // the directory itself
}

class ResolverStress : public ResolverTest {};

TEST_F(ResolverStress, StartsStopsAndFreesFromManyThreadsWhileRepliesAndTicksRun)
{
    auto answering = [](const udp_datagram &q) {
        return std::vector<udp_reply>{{answer(q.bytes, {"10.6.0.1", "10.6.0.2", "10.6.0.3"})}};
    };
    auto name_error = [](const udp_datagram &q) {
        return std::vector<udp_reply>{
            {build_reply(id_of(q.bytes), 0x8183, question_from_query(q.bytes), {})}};
    };
    testsupport::udp_responder a("127.53.6.1"), b("127.53.6.2"), silent("127.53.6.3"),
        fresh("127.53.6.4");
    std::string why = a.start(answering);
    if (why.empty())
        why = b.start(name_error);
    if (why.empty())
        why = silent.start();
    if (why.empty())
        why = fresh.start(answering);
    if (!why.empty())
        GTEST_SKIP() << "cannot serve DNS on loopback: " << why;
    set_provider_servers({a.addr(), b.addr()});
    set_fallback_servers({silent.addr()});
    loop_sync();
    const int baseline = open_fds();

    constexpr int names = 4, shared_recorders = 4, threads = 4, ops = 400;
    const char *name_of[names] = {"s0.test", "s1.test", "nosuch.test", "s3.test"};
    std::vector<lookup_key> keys;
    for (int r = 0; r < shared_recorders; ++r) {
        lookup_key first = key(name_of[0]);
        keys.push_back(first);
        for (int n = 1; n < names; ++n)
            keys.push_back({name_of[n], first.rec});
    }
    // Callbacks of the first recorder free their lookup; those of the
    // second start it again once in a while.
    keys[0].rec->then = [&keys](const recorder::event &) {
        for (int n = 0; n < names; ++n)
            keys[static_cast<size_t>(n)].free();
    };
    std::atomic<int> restarts{0};
    keys[names].rec->then = [&keys, &restarts](const recorder::event &) {
        if (restarts.fetch_add(1) % 8 == 0)
            keys[names + 1].start();
    };

    // Workers go on until the ticker has pushed the loop through enough
    // ticks and purges, whichever takes longer.
    constexpr int min_cycles = 55; // one purge among them
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::thread ticker([&] {
        int i = 0;
        while (!done.load()) {
            advance_loop_clock(std::chrono::seconds(++i % 50 == 0 ? DNS_PURGE_INTERVAL : 1));
            loop_sync();
            ++cycles;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&keys, &cycles, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            for (int i = 0; i < ops || cycles.load() < min_cycles; ++i) {
                const lookup_key &k = keys[rng() % keys.size()];
                unsigned op = rng() % 10;
                if (op < 6)
                    k.start();
                else if (op < 8)
                    k.stop();
                else
                    k.free();
            }
        });
    }
    for (auto &w : workers)
        w.join();
    done = true;
    ticker.join();

    // The resolver still answers after the storm, on every name. A fresh
    // server: the others may still work through a backlog of queries.
    set_provider_servers({fresh.addr()});
    set_fallback_servers({});
    std::vector<lookup_key> later;
    for (int n = 0; n < names; ++n) {
        lookup_key after = key(name_of[n]);
        after.start();
        ASSERT_TRUE(after.rec->wait_for(1, std::chrono::seconds(60)));
        EXPECT_TRUE(after.rec->events()[0].success) << after.rec->events()[0].code;
        later.push_back(after);
    }

    for (const auto &k : keys)
        k.free();
    for (const auto &k : later)
        k.free();
    EXPECT_EQ(sysutil::dns::lookup_count(), 0);
    // Every lookup socket is closed; the loop reclaims the entries.
    EXPECT_TRUE(wait_until([&] { return open_fds() == baseline; })) << open_fds() << " vs " << baseline;
    EXPECT_GT(a.query_count(), 0u);
}

} // namespace
