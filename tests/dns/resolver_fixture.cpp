// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "resolver_fixture.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/sysinfo.h>
#include <thread>

#include "inetd.h"
#include "support/loop_thread.h"
#include "sys/clock_internal.h"

namespace dnstest {

namespace {

// Runs the resolver's event loop on one background thread for the life of the test process and
// lets tests steer what it sees. The variables here are shared by the test thread, which sets
// them, and the hooks and callbacks, which read them on whichever thread calls. Each test resets
// the server lists in SetUp, makes keys backed by recorders, and has its keys freed in TearDown;
// the clock offsets are not reset and add up across tests.
std::atomic<int64_t> loop_offset_us{0};
std::atomic<int32_t> uptime_offset_s{0};
std::atomic<uint32_t> provided[3];
std::atomic<int> provider_result{0};
std::atomic<bool> loop_thread_known{false};
pthread_t loop_thread;

int offset_clock(clockid_t id, struct timespec *ts)
{
    int rc = ::clock_gettime(id, ts);
    int64_t off = loop_offset_us.load();
    ts->tv_sec += static_cast<time_t>(off / 1000000);
    ts->tv_nsec += static_cast<long>(off % 1000000) * 1000;
    // Carries a full second: an offset of 1500000 us on a time of 10 s and 700000000 ns first
    // gives 11 s and 1200000000 ns, then 12 s and 200000000 ns.
    if (ts->tv_nsec >= 1000000000) {
        ts->tv_nsec -= 1000000000;
        ts->tv_sec += 1;
    }
    return rc;
}

int offset_sysinfo(struct sysinfo *info)
{
    int rc = ::sysinfo(info);
    info->uptime += uptime_offset_s.load();
    return rc;
}

void noop_timer(void *, int) {}

} // namespace

void ensure_loop()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The clock hooks go in before inet_init(), so the loop never mixes times read with and
        // without them.
        sysutil::set_clock_gettime(offset_clock);
        sysutil::set_sysinfo(offset_sysinfo);
        inet_init();
        register_get_dns_server_handle(test_provider);
        dns_list_init();
        std::thread([] {
            loop_thread = pthread_self();
            // Set after loop_thread is written; on_loop_thread() tests this flag first and so
            // never reads the handle too early.
            loop_thread_known = true;
            inet_start_loop();
        }).detach();
    });
}

bool on_loop_thread()
{
    return loop_thread_known.load() && pthread_equal(pthread_self(), loop_thread);
}

void advance_loop_clock(std::chrono::microseconds by)
{
    // The offset grows before the timer is added, so the woken loop already reads the new time.
    loop_offset_us += by.count();
    // Adding a timer wakes a loop waiting in select.
    inet_add_high_precision_timer(noop_timer, nullptr, 1, INET_TIMER_ONESHOT);
}

void advance_uptime(int seconds) { uptime_offset_s += seconds; }

void loop_sync()
{
    testsupport::loop_sync();
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        // Checked after the predicate, so the predicate runs at least once even with a zero
        // timeout. Between tries loop_sync() gives the loop a turn instead of sleeping.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop_sync();
    }
}

void set_provider_servers(const std::vector<uint32_t> &servers, int result)
{
    // Slots without a server become 0, so {a} is provided as a, 0, 0; entries after the third are
    // ignored.
    for (size_t i = 0; i < 3; ++i)
        provided[i] = i < servers.size() ? servers[i] : 0;
    provider_result = result;
}

int test_provider(uint32_t *first, uint32_t *second, uint32_t *third)
{
    // The resolver has to pass in zeroed slots; this is checked before they are overwritten.
    EXPECT_EQ(*first, 0u);
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(*third, 0u);
    *first = provided[0];
    *second = provided[1];
    *third = provided[2];
    return provider_result;
}

void set_fallback_servers(const std::vector<uint32_t> &servers)
{
    sysutil::dns::set_fallbacks(servers.data(), static_cast<int>(servers.size()));
}

void recorder::on_success(uint32_t addr, void *self)
{
    auto *r = static_cast<recorder *>(self);
    event e{true, addr, 0, on_loop_thread()};
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->got.push_back(e);
        r->cv.notify_all();
    }
    // Runs after the lock is released, so the hook may call count() or events() on this recorder
    // without deadlock. A thread in wait_for() can therefore wake before the hook has run.
    if (r->then)
        r->then(e);
}

void recorder::on_failure(void *self, int code)
{
    auto *r = static_cast<recorder *>(self);
    event e{false, 0, code, on_loop_thread()};
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->got.push_back(e);
        r->cv.notify_all();
    }
    if (r->then)
        r->then(e);
}

std::vector<recorder::event> recorder::events() const
{
    std::lock_guard<std::mutex> g(mu);
    return got;
}

size_t recorder::count() const
{
    std::lock_guard<std::mutex> g(mu);
    return got.size();
}

bool recorder::wait_for(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(mu);
    // Counts all events since the recorder was made, so waiting for a second callback takes n = 2.
    // Returns false on timeout.
    return cv.wait_for(g, timeout, [&] { return got.size() >= n; });
}

lookup_view view(const lookup_key &key)
{
    lookup_view v;
    // Held until return, so the lookup is copied whole and the caller can read the copy without
    // the guard.
    sysutil::dns::resolver_guard g;
    auto *l = sysutil::dns::find_lookup(key.name.c_str(), recorder::on_success,
                                        recorder::on_failure, key.rec);
    if (l) {
        v.found = true;
        v.l = *l;
    }
    return v;
}

void ResolverTest::SetUp()
{
    ensure_loop();
    register_get_dns_server_handle(test_provider);
    set_provider_servers({});
    set_fallback_servers({});
}

void ResolverTest::TearDown()
{
    // Also covers keys the test has freed itself, so free() must bear being repeated. The
    // recorders are kept until the fixture is destroyed, because callbacks hold plain pointers to
    // them.
    for (const auto &k : keys_)
        k.free();
    keys_.clear();
}

lookup_key ResolverTest::key(const std::string &name)
{
    // Allocated one by one, so the pointers held by earlier keys stay valid when the vector grows.
    recorders_.push_back(std::make_unique<recorder>());
    lookup_key k{name, recorders_.back().get()};
    keys_.push_back(k);
    return k;
}

} // namespace dnstest
