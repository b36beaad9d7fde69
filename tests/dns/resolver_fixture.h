/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// What the resolver tests share: a running event loop on a thread of its
// own, clocks that tests move forward, a server provider the test sets, and
// a recorder of callbacks.
//
// The loop's clock (orvo_get_us) and the resolver's clock (get_sys_uptime)
// are the real ones plus offsets that only ever grow, so that a 5-second
// time-out or a 300-second purge can be produced at once while every
// timer keeps a deadline the loop will reach.
#ifndef SYSUTIL_TESTS_DNS_RESOLVER_FIXTURE_H
#define SYSUTIL_TESTS_DNS_RESOLVER_FIXTURE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns.h"
#include "dns/resolver_internal.h"

namespace dnstest {

// inet_init, dns_list_init, the clock seams and the loop thread, once per
// process.
void ensure_loop();
// Moves the loop's clock forward (timers become due) and wakes the loop.
void advance_loop_clock(std::chrono::microseconds by);
// Moves the resolver's uptime forward.
void advance_uptime(int seconds);
// Returns once the loop has finished a whole dispatch cycle that began
// after the call: sockets readable at the call and timers due at the call
// have been served.
void loop_sync();
// Runs loop_sync until pred() holds or `timeout` passes; pred's result.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The provider gives these servers (up to 3; missing ones stay 0), or
// fails with result `result` when it is not 0.
void set_provider_servers(const std::vector<uint32_t> &servers, int result = 0);
// The provider callback the tests register.
int test_provider(uint32_t *first, uint32_t *second, uint32_t *third);
// Fallback servers of the test's own (none by default in tests).
void set_fallback_servers(const std::vector<uint32_t> &servers);

// Callbacks of one lookup key (the recorder is the user data).
struct recorder {
    struct event {
        bool success;
        uint32_t addr; // success
        int code;      // failure
        bool on_loop_thread;
    };

    static void on_success(uint32_t addr, void *self);
    static void on_failure(void *self, int code);

    std::vector<event> events() const;
    size_t count() const;
    // Waits until at least n events arrived.
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Run inside the callback (under the resolver's lock), after recording.
    std::function<void(const event &)> then;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<event> got;
};

// Starts and frees lookups keyed by a name and a recorder.
struct lookup_key {
    std::string name;
    recorder *rec;
    int start() const
    {
        return dns_query_start(name.c_str(), recorder::on_success, recorder::on_failure, rec);
    }
    int stop() const
    {
        return dns_query_stop(name.c_str(), recorder::on_success, recorder::on_failure, rec);
    }
    int free() const
    {
        return dns_query_free(name.c_str(), recorder::on_success, recorder::on_failure, rec);
    }
};

// A copy of a lookup's state, taken under the locks; found is false when
// the key has no lookup.
struct lookup_view {
    bool found = false;
    sysutil::dns::dns_lookup l{};
    std::vector<uint32_t> cache() const
    {
        return std::vector<uint32_t>(l.addrs, l.addrs + l.addr_count);
    }
};
lookup_view view(const lookup_key &key);

// Per-test set-up: the loop, the provider registered, no fallback servers,
// and every key started through start() freed at the end.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A key with a recorder of its own; its lookup is freed after the
    // test, before the recorder goes.
    lookup_key key(const std::string &name);

    std::vector<lookup_key> keys_;
    std::vector<std::unique_ptr<recorder>> recorders_;
};

bool on_loop_thread();

} // namespace dnstest

#endif
