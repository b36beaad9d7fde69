// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Who wakes the loop's wait: a timer added by another thread leaves the
// wake-up socket readable as it is registered (it writes the datagram
// unless one is already waiting to be taken); one that the loop thread adds
// from its own callbacks sends none and is served on time all the same.
// Each case runs in a fresh process with a real wake-up socket and select
// recorded through the seam, so that the tests see every wait the loop
// takes and whether the wake-up socket was readable when it ended.
//
// Addresses: 127.53.7.0/24 (dnsmasq for a lookup started from another
// thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dns.h"
#include "dns/resolver_internal.h"
#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "support/capture.h"
#include "support/dnsmasq.h"
#include "support/event_log.h"
#include "support/isolated.h"

namespace {

// What happened on the loop thread, in order.
struct step {
    enum kind { wait, timer, hook } what;
    uint64_t timeout_us; // wait: the limit select was given
    bool woken;          // wait: the wake-up socket was readable after it
    int tag;             // timer, hook: which one
};
// Never destroyed: the loop thread may still use it while the process exits.
auto &steps = *new testsupport::event_log<step>;

int recording_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    const uint64_t limit = static_cast<uint64_t>(tv->tv_sec) * 1000000u + tv->tv_usec;
    const int wake = sysutil::inetd::wake_fd;
    const int rc = ::select(n, r, w, e, tv);
    steps.push({step::wait, limit, rc > 0 && FD_ISSET(wake, r), 0});
    return rc;
}

void start_recorded_loop()
{
    testsupport::output_capture quiet;
    ASSERT_EQ(inet_init(), 0);
    quiet.finish();
    ASSERT_GT(sysutil::inetd::wake_fd, 0);
    sysutil::inetd::set_select(recording_select);
    std::thread(inet_start_loop).detach();
}

void end_recorded_loop()
{
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
}

// A socket pair whose first end the loop watches; registering a socket
// sends no datagram, so poking it starts work on the loop thread without
// any datagram at all.
struct trigger {
    int fd[2] = {-1, -1};
    explicit trigger(inet_socket_handler h, inet_prepare_hook prepare = nullptr)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fd), 0);
        EXPECT_GE(inet_add_socket(fd[0], h, prepare, nullptr), 0);
    }
    void poke() const { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

void drain(int fd)
{
    char b[16];
    while (read(fd, b, sizeof b) > 0) {
    }
}

void recording_timer(void *arg, int)
{
    steps.push({step::timer, 0, false, static_cast<int>(reinterpret_cast<intptr_t>(arg))});
}

// Timer 1 adds timer 2 from inside the timer walk.
void chaining_timer(void *arg, int count)
{
    recording_timer(arg, count);
    ASSERT_GE(inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(2), 1,
                                            INET_TIMER_ONESHOT),
              0);
}

int start_chain(int fd, int)
{
    drain(fd);
    steps.push({step::hook, 0, false, 0});
    inet_add_high_precision_timer(chaining_timer, reinterpret_cast<void *>(1), 1,
                                  INET_TIMER_ONESHOT);
    return 0;
}

// Every wait recorded in [from, to) was at most a millisecond: the timer
// that was pending then was allowed for.
void expect_short_waits(const std::vector<step> &v, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        if (v[i].what == step::wait) {
            EXPECT_LE(v[i].timeout_us, 1000u) << "wait " << i;
        }
    }
}

// The first wait at or after `from`, or v.size().
size_t next_wait(const std::vector<step> &v, size_t from)
{
    while (from < v.size() && v[from].what != step::wait)
        ++from;
    return from;
}

size_t index_of(const std::vector<step> &v, step::kind k, int tag)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].what == k && v[i].tag == tag)
            return i;
    return v.size();
}

TEST(InetWake, LoopThreadTimersAreServedOnTimeWithoutDatagram)
{
    EXPECT_ISOLATED([] {
        start_recorded_loop();
        trigger t(start_chain);
        // With nothing due the loop waits a whole second; the socket is
        // watched from the cycle after that wait at the latest.
        t.poke();
        ASSERT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return index_of(v, step::timer, 2) < v.size();
        }));
        auto v = steps.snapshot();
        const size_t handler = index_of(v, step::hook, 0);
        const size_t first = index_of(v, step::timer, 1);
        const size_t second = index_of(v, step::timer, 2);
        ASSERT_LT(handler, first);
        ASSERT_LT(first, second);
        // Timer 1, added by a socket handler, was met by the timer walk of
        // the same cycle: no wait after it was longer than its millisecond.
        expect_short_waits(v, handler, first);
        // Timer 2, added during the timer walk, is behind the walk: the
        // very next wait ends at once, and none until it ran is longer than
        // its millisecond.
        const size_t after = next_wait(v, first);
        ASSERT_LT(after, second);
        EXPECT_EQ(v[after].timeout_us, 0u);
        expect_short_waits(v, after, second);
        // Nothing here came from another thread: no wait ever ended on a
        // wake-up datagram.
        EXPECT_TRUE(std::none_of(v.begin(), v.end(),
                                 [](const step &s) { return s.what == step::wait && s.woken; }));
        end_recorded_loop();
    });
}

// A prepare hook that adds a timer once armed: the wait of that same cycle
// was worked out before the timer existed, so it must end at once.
std::atomic<bool> armed{false};
int adding_prepare(int max_fd, fd_set *, fd_set *)
{
    if (armed.exchange(false)) {
        steps.push({step::hook, 0, false, 3});
        inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(3), 1,
                                      INET_TIMER_ONESHOT);
    }
    return max_fd;
}

int arming_handler(int fd, int)
{
    drain(fd);
    armed = true;
    return 0;
}

TEST(InetWake, TimerAddedWhileCollectingEndsThatWaitAtOnce)
{
    EXPECT_ISOLATED([] {
        start_recorded_loop();
        trigger t(arming_handler, adding_prepare);
        t.poke();
        ASSERT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return index_of(v, step::timer, 3) < v.size();
        }));
        auto v = steps.snapshot();
        const size_t added = index_of(v, step::hook, 3);
        const size_t served = index_of(v, step::timer, 3);
        ASSERT_LT(added, served);
        const size_t after = next_wait(v, added);
        ASSERT_LT(after, served);
        EXPECT_EQ(v[after].timeout_us, 0u);
        EXPECT_FALSE(v[after].woken) << "the loop thread sent itself a datagram";
        expect_short_waits(v, after, served);
        end_recorded_loop();
    });
}

// Lets the loop reach its idle one-second waits (a wait that ends by its
// limit is recorded with that limit), then forgets what came before.
void await_idle_loop()
{
    ASSERT_TRUE(steps.wait_until([](const std::vector<step> &v) {
        return std::any_of(v.begin(), v.end(), [](const step &s) {
            return s.what == step::wait && s.timeout_us == 1000000u;
        });
    }));
    steps.clear();
}

TEST(InetWake, TimerFromAnotherThreadWakesTheWaitWithADatagram)
{
    EXPECT_ISOLATED([] {
        start_recorded_loop();
        ASSERT_NO_FATAL_FAILURE(await_idle_loop());
        // Registered while the loop waits, or just before or after a wait
        // (the loop releases its lock only around them): the datagram
        // ends that wait or the next one, before or after the timer is
        // served, as the machine's speed has it.
        ASSERT_GE(inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(4), 1,
                                                INET_TIMER_ONESHOT),
                  0);
        EXPECT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return index_of(v, step::timer, 4) < v.size() &&
                   std::any_of(v.begin(), v.end(),
                               [](const step &s) { return s.what == step::wait && s.woken; });
        })) << "no wait ended with the wake-up socket readable";
        end_recorded_loop();
    });
}

// Wake-up datagrams queued on the wake-up socket, taken off it; each must
// be the one-byte space. Only for a process whose loop does not run.
int take_queued_wakes()
{
    int n = 0;
    char b[32];
    ssize_t got;
    while ((got = recv(sysutil::inetd::wake_fd, b, sizeof b, MSG_DONTWAIT)) > 0) {
        EXPECT_EQ(got, 1);
        EXPECT_EQ(b[0], ' ');
        ++n;
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
}

// Whether a select on the wake-up socket would return at once.
bool wake_readable()
{
    struct pollfd p = {sysutil::inetd::wake_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void init_without_loop()
{
    testsupport::output_capture quiet;
    ASSERT_EQ(inet_init(), 0);
    quiet.finish();
    ASSERT_GT(sysutil::inetd::wake_fd, 0);
}

int ignore_reply(int, int)
{
    return 0;
}

void ignore_address(uint32_t, void *) {}
void ignore_failure(void *, int) {}

int unanswered_server(uint32_t *first, uint32_t *, uint32_t *)
{
    // Nothing listens there in this test: the query is only sent.
    inet_pton(AF_INET, "127.53.7.9", first);
    return 0;
}

TEST(InetWake, EveryTimerOfAnotherThreadLeavesTheWaitToEndAtOnce)
{
    // No loop runs, so this thread is another thread to the loop, and
    // whatever it sends stays queued: after each timer it registers, a
    // select on the wake-up socket would return at once. Sockets and
    // deletions send nothing, and while a byte waits to be taken, timers
    // add none: one byte is there, however many timers came.
    EXPECT_ISOLATED([] {
        init_without_loop();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
        const int sid = inet_add_socket(pair[0], ignore_reply, nullptr, nullptr);
        ASSERT_GE(sid, 0);
        EXPECT_EQ(inet_del_socket(sid), 0);
        EXPECT_FALSE(wake_readable()) << "a socket or a deletion sent a wake-up";

        ASSERT_GE(inet_add_high_precision_timer(recording_timer, nullptr, 60000,
                                                INET_TIMER_ONESHOT),
                  0);
        EXPECT_TRUE(wake_readable());

        // Inside a longer hold of the loop's lock, as a lookup start or a
        // callback keeps one.
        pthread_mutex_lock(&sysutil::inetd::lock);
        const int a = inet_add_high_precision_timer(recording_timer, nullptr, 60000,
                                                    INET_TIMER_PERIODIC);
        ASSERT_GE(a, 0);
        EXPECT_TRUE(wake_readable());
        ASSERT_GE(inet_add_timer(recording_timer, nullptr, 60, INET_TIMER_ONESHOT), 0);
        EXPECT_TRUE(wake_readable());
        EXPECT_EQ(inet_del_timer(a), 0);
        pthread_mutex_unlock(&sysutil::inetd::lock);
        EXPECT_TRUE(wake_readable());

        // A lookup start registers its attempt's timer: the wait still
        // ends at once.
        ASSERT_EQ(dns_list_init(), 0);
        sysutil::dns::set_fallbacks(nullptr, 0);
        register_get_dns_server_handle(unanswered_server);
        dns_query_start("wake.test", ignore_address, ignore_failure, nullptr);
        {
            sysutil::dns::resolver_guard g;
            const sysutil::dns::dns_lookup *l =
                sysutil::dns::find_lookup("wake.test", ignore_address, ignore_failure, nullptr);
            ASSERT_NE(l, nullptr);
            EXPECT_GE(l->timer_id, 0) << "the start did not register its timer";
        }
        EXPECT_TRUE(wake_readable());
        EXPECT_EQ(take_queued_wakes(), 1) << "more than one wake-up waiting at a time";
        end_recorded_loop();
    });
}

// Timers 5 and 6, added from this thread inside one longer hold of the
// loop's lock, while the loop waits: the wait ends on the wake-up socket
// and both timers are served.
TEST(InetWake, TimersFromAnotherThreadInsideALongHoldWakeTheWait)
{
    EXPECT_ISOLATED([] {
        start_recorded_loop();
        ASSERT_NO_FATAL_FAILURE(await_idle_loop());
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
        pthread_mutex_lock(&sysutil::inetd::lock);
        ASSERT_GE(inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(5), 1,
                                                INET_TIMER_ONESHOT),
                  0);
        ASSERT_GE(inet_add_socket(pair[0], ignore_reply, nullptr, nullptr), 0);
        ASSERT_GE(inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(6), 2,
                                                INET_TIMER_ONESHOT),
                  0);
        pthread_mutex_unlock(&sysutil::inetd::lock);
        EXPECT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return index_of(v, step::timer, 5) < v.size() &&
                   index_of(v, step::timer, 6) < v.size() &&
                   std::any_of(v.begin(), v.end(),
                               [](const step &s) { return s.what == step::wait && s.woken; });
        })) << "the timers were not served, or no wait ended with the wake-up socket readable";
        end_recorded_loop();
    });
}

// Once the loop has taken the wake-up byte, the next timer from another
// thread writes one again: each of two timers, each added while
// the loop idles, ends a wait on the wake-up socket. A burst added in one
// go is served whole.
std::atomic<int> burst_served{0};
void burst_timer(void *, int)
{
    ++burst_served;
}

TEST(InetWake, EachLaterTimerFromAnotherThreadWakesTheWaitAgain)
{
    EXPECT_ISOLATED([] {
        start_recorded_loop();
        for (int tag = 10; tag < 12; ++tag) {
            ASSERT_NO_FATAL_FAILURE(await_idle_loop());
            ASSERT_GE(inet_add_high_precision_timer(recording_timer,
                                                    reinterpret_cast<void *>(tag), 1,
                                                    INET_TIMER_ONESHOT),
                      0);
            EXPECT_TRUE(steps.wait_until([tag](const std::vector<step> &v) {
                return index_of(v, step::timer, tag) < v.size() &&
                       std::any_of(v.begin(), v.end(), [](const step &s) {
                           return s.what == step::wait && s.woken;
                       });
            })) << "timer " << tag << ": no wait ended on the wake-up socket";
        }
        ASSERT_NO_FATAL_FAILURE(await_idle_loop());
        for (int i = 0; i < 100; ++i)
            ASSERT_GE(inet_add_high_precision_timer(burst_timer, nullptr, 1, INET_TIMER_ONESHOT),
                      0);
        EXPECT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return burst_served.load() == 100 &&
                   std::any_of(v.begin(), v.end(),
                               [](const step &s) { return s.what == step::wait && s.woken; });
        })) << burst_served.load() << " of 100 timers served";
        end_recorded_loop();
    });
}

// A lookup started from this thread while the loop waits: its socket is
// watched only from the cycle after that wait, which the start's datagram
// ends; the reply comes from a real dnsmasq.
std::atomic<uint32_t> resolved{0};
std::atomic<int> resolve_failed{0};
void note_address(uint32_t addr, void *)
{
    resolved = addr;
    steps.push({step::hook, 0, false, 7});
}
void note_failure(void *, int code)
{
    resolve_failed = code;
    steps.push({step::hook, 0, false, 8});
}

uint32_t lookup_server_ip;
int lookup_server(uint32_t *first, uint32_t *, uint32_t *)
{
    *first = lookup_server_ip;
    return 0;
}

TEST(InetWake, LookupStartedFromAnotherThreadWakesTheWait)
{
    testsupport::dnsmasq server;
    testsupport::dnsmasq_config c;
    c.listen = {"127.53.7.1"};
    c.a_records = {{"woken.test", "10.7.0.1"}};
    const std::string why = server.start(c);
    if (!why.empty())
        GTEST_SKIP() << "cannot run dnsmasq on loopback: " << why;
    EXPECT_ISOLATED([] {
        start_recorded_loop();
        inet_pton(AF_INET, "127.53.7.1", &lookup_server_ip);
        ASSERT_EQ(dns_list_init(), 0);
        sysutil::dns::set_fallbacks(nullptr, 0);
        register_get_dns_server_handle(lookup_server);
        ASSERT_NO_FATAL_FAILURE(await_idle_loop());
        dns_query_start("woken.test", note_address, note_failure, nullptr);
        ASSERT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return index_of(v, step::hook, 7) < v.size() || index_of(v, step::hook, 8) < v.size();
        }));
        EXPECT_EQ(resolve_failed.load(), 0);
        uint32_t want;
        inet_pton(AF_INET, "10.7.0.1", &want);
        EXPECT_EQ(resolved.load(), want);
        // The start's datagram ends the wait it came in (or the next one,
        // as the machine's speed has it); without it the loop would first
        // watch the socket when that one-second wait ran out.
        EXPECT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return std::any_of(v.begin(), v.end(),
                               [](const step &s) { return s.what == step::wait && s.woken; });
        })) << "no wait ended on the start's datagram";
        end_recorded_loop();
    });
    server.stop();
}

} // namespace
