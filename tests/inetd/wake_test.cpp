// Who wakes the loop's wait: a timer added by another thread sends the
// wake-up datagram; one that the loop thread adds from its own callbacks
// sends none and is served on time all the same. Each case runs in a
// fresh process with a real wake-up socket and select recorded through the
// seam, so that the tests see every wait the loop takes and whether the
// wake-up socket was readable when it ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "support/capture.h"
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

TEST(InetWake, TimerFromAnotherThreadWakesTheWaitWithADatagram)
{
    EXPECT_ISOLATED([] {
        start_recorded_loop();
        // Let the loop reach its idle one-second waits: a wait that ends by
        // its limit is recorded with that limit.
        ASSERT_TRUE(steps.wait_until([](const std::vector<step> &v) {
            return std::any_of(v.begin(), v.end(), [](const step &s) {
                return s.what == step::wait && s.timeout_us == 1000000u;
            });
        }));
        steps.clear();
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

} // namespace
