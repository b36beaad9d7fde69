// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The dispatch cycle with real sockets and a running loop thread. The
// loop's clock is the real monotonic clock plus an offset that tests move
// forward, so that late timers can be produced without waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "inetd.h"
#include "support/capture.h"
#include "support/event_log.h"
#include "inetd/inetd_internal.h"
#include "sys/clock_internal.h"
#include "sysclock.h"

namespace {

std::atomic<int32_t> offset_ms{0};

int shifted_clock(clockid_t id, struct timespec *ts)
{
    int rc = ::clock_gettime(id, ts);
    int32_t off = offset_ms.load();
    ts->tv_sec += off / 1000;
    ts->tv_nsec += static_cast<long>(off % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec += 1;
    }
    return rc;
}

void noop_timer(void *, int) {}

// Moves the loop's clock forward and wakes the loop (adding a timer sends
// the wake-up datagram), so that the next timer walk sees the new time.
void advance_ms(int32_t ms)
{
    offset_ms += ms;
    ASSERT_GE(inet_add_high_precision_timer(noop_timer, nullptr, 1, INET_TIMER_ONESHOT), 0);
}

// Never destroyed: the loop thread may still use it while the process exits.
auto &started = *new testsupport::event_log<int>;
void started_timer(void *, int)
{
    started.push(1);
}

class LoopEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        sysutil::set_clock_gettime(shifted_clock);
        testsupport::output_capture quiet;
        ASSERT_EQ(inet_init(), 0);
        quiet.finish();
        std::thread(inet_start_loop).detach();
        // The loop runs once it has served a timer.
        ASSERT_GE(inet_add_high_precision_timer(started_timer, nullptr, 1, INET_TIMER_ONESHOT), 0);
        ASSERT_TRUE(started.wait_count(1));
    }
    void TearDown() override
    {
        // The wake-up socket's file is never removed by the library.
        unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
    }
};

const auto *env = ::testing::AddGlobalTestEnvironment(new LoopEnvironment);

// A socket pair whose first end is watched by the loop.
struct watched_pair {
    int fd[2] = {-1, -1};
    int id = -1;
    explicit watched_pair(int type = SOCK_DGRAM)
    {
        EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, fd), 0);
    }
    ~watched_pair()
    {
        if (id >= 0)
            inet_del_socket(id);
        close(fd[0]);
        close(fd[1]);
    }
    void poke() const { EXPECT_EQ(write(fd[1], "x", 1), 1); }
    void drain() const
    {
        char b[64];
        while (read(fd[0], b, sizeof b) > 0) {
        }
    }
};

struct call {
    int fd;
    int readable;
};

// Handlers are plain functions; what they see goes through globals that
// each test resets.
// Never destroyed: the loop thread may still use it while the process exits.
auto &calls = *new testsupport::event_log<call>;

int recording_handler(int fd, int readable)
{
    calls.push({fd, readable});
    char b[64];
    while (read(fd, b, sizeof b) > 0) {
    }
    return 0;
}

TEST(InetLoop, StartWhileRunningReturnsAtOnce)
{
    inet_start_loop();
    SUCCEED();
}

TEST(InetLoop, ReadableSocketHandlerGetsOne)
{
    calls.clear();
    watched_pair p;
    p.id = inet_add_socket(p.fd[0], recording_handler, nullptr, nullptr);
    ASSERT_GE(p.id, 0);
    p.poke();
    ASSERT_TRUE(calls.wait_count(1));
    auto v = calls.snapshot();
    EXPECT_EQ(v[0].fd, p.fd[0]);
    EXPECT_EQ(v[0].readable, 1);
}

// A prepare hook that watches its entry's own descriptor for writing, once:
// a socket that is always writable would otherwise be handled in every cycle.
std::atomic<int> write_watch_fd{-1};
std::atomic<bool> want_write{false};
int watch_for_write(int max_fd, fd_set *, fd_set *w)
{
    if (!want_write.load())
        return max_fd;
    int fd = write_watch_fd.load();
    FD_SET(fd, w);
    return std::max(max_fd, fd);
}

int write_once_handler(int fd, int readable)
{
    want_write = false;
    return recording_handler(fd, readable);
}

TEST(InetLoop, WriteSetFromPrepareHookGivesReadableZero)
{
    calls.clear();
    watched_pair p(SOCK_STREAM);
    write_watch_fd = p.fd[0];
    want_write = true;
    p.id = inet_add_socket(p.fd[0], write_once_handler, watch_for_write, nullptr);
    ASSERT_GE(p.id, 0);
    // Writable and not readable: readable 0.
    ASSERT_TRUE(calls.wait_count(1));
    EXPECT_EQ(calls.snapshot()[0].readable, 0);
    // Readable and writable from its first cycle on: readable 1.
    ASSERT_EQ(inet_del_socket(p.id), 0);
    calls.clear();
    p.poke();
    want_write = true;
    p.id = inet_add_socket(p.fd[0], write_once_handler, watch_for_write, nullptr);
    ASSERT_GE(p.id, 0);
    ASSERT_TRUE(calls.wait_count(1));
    EXPECT_EQ(calls.snapshot()[0].readable, 1);
}

// Ready hooks and handlers of two sockets, of which only one gets data.
struct ready_seen {
    int who;
    bool extra_set;
};
// Never destroyed: the loop thread may still use it while the process exits.
auto &readies = *new testsupport::event_log<ready_seen>;
std::atomic<int> extra_fd{-1};
std::atomic<int> self_delete_id{-1};

void ready_a(fd_set *r)
{
    int e = extra_fd.load();
    readies.push({1, e >= 0 && FD_ISSET(e, r)});
}
void ready_b(fd_set *r)
{
    int e = extra_fd.load();
    readies.push({2, e >= 0 && FD_ISSET(e, r)});
}

int deleting_handler(int fd, int readable)
{
    recording_handler(fd, readable);
    inet_del_socket(self_delete_id.load());
    return 0;
}

TEST(InetLoop, ReadyHookRunsForEveryLiveEntryAlsoAfterSelfDelete)
{
    calls.clear();
    readies.clear();
    watched_pair a, b;
    self_delete_id = -1;
    b.id = inet_add_socket(b.fd[0], recording_handler, nullptr, ready_b);
    a.id = inet_add_socket(a.fd[0], deleting_handler, nullptr, ready_a);
    self_delete_id = a.id;
    ASSERT_GE(a.id, 0);
    ASSERT_GE(b.id, 0);
    a.poke();
    // a's handler deletes a; a's ready hook still runs in that walk, and
    // b's runs although b's descriptor was not ready.
    ASSERT_TRUE(readies.wait_until([](const std::vector<ready_seen> &v) {
        bool one = false, two = false;
        for (const auto &r : v) {
            one |= r.who == 1;
            two |= r.who == 2;
        }
        return one && two;
    }));
    auto v = calls.snapshot();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].fd, a.fd[0]);
    // a is gone: more data reaches neither its handler nor its ready hook.
    readies.clear();
    a.poke();
    b.poke();
    ASSERT_TRUE(calls.wait_count(2));
    ASSERT_TRUE(readies.wait_count(1));
    for (const auto &r : readies.snapshot())
        EXPECT_EQ(r.who, 2);
    EXPECT_EQ(calls.snapshot()[1].fd, b.fd[0]);
    a.id = -1; // already deleted by its handler
}

int add_extra(int max_fd, fd_set *r, fd_set *)
{
    int e = extra_fd.load();
    FD_SET(e, r);
    return std::max(max_fd, e);
}

TEST(InetLoop, DescriptorAddedByHookReachesOnlyTheReadyHook)
{
    calls.clear();
    readies.clear();
    watched_pair a, extra;
    extra_fd = extra.fd[0];
    a.id = inet_add_socket(a.fd[0], recording_handler, add_extra, ready_a);
    ASSERT_GE(a.id, 0);
    extra.poke();
    ASSERT_TRUE(readies.wait_until([](const std::vector<ready_seen> &v) {
        return std::any_of(v.begin(), v.end(), [](const ready_seen &r) { return r.extra_set; });
    }));
    inet_del_socket(a.id);
    a.id = -1;
    EXPECT_TRUE(calls.snapshot().empty()) << "no handler may get the hook's descriptor";
    extra_fd = -1;
}

TEST(InetRegistry, DuplicateDescriptorRefusedUntilDeleted)
{
    watched_pair p;
    p.id = inet_add_socket(p.fd[0], recording_handler, nullptr, nullptr);
    ASSERT_GE(p.id, 0);
    testsupport::output_capture out;
    EXPECT_EQ(inet_add_socket(p.fd[0], recording_handler, nullptr, nullptr), -1);
    EXPECT_EQ(out.finish(),
              "inet_add_socket():sock " + std::to_string(p.fd[0]) + " add failed, duplicate.\n");
    // Deleted but not yet reclaimed: the descriptor is free again at once.
    ASSERT_EQ(inet_del_socket(p.id), 0);
    EXPECT_EQ(inet_del_socket(p.id), 0) << "a marked entry still has its id";
    p.id = inet_add_socket(p.fd[0], recording_handler, nullptr, nullptr);
    EXPECT_GE(p.id, 0);
}

// Never destroyed: the loop thread may still use it while the process exits.
auto &marks = *new testsupport::event_log<int>;
void marking_timer(void *, int)
{
    marks.push(1);
}

TEST(InetRegistry, ReclaimedIdsAreGone)
{
    marks.clear();
    watched_pair p;
    const int sid = inet_add_socket(p.fd[0], recording_handler, nullptr, nullptr);
    ASSERT_GE(sid, 0);
    const int tid = inet_add_timer(noop_timer, nullptr, 3600, INET_TIMER_PERIODIC);
    ASSERT_GE(tid, 0);
    {
        // Holding the loop's lock keeps its walks from reclaiming meanwhile.
        pthread_mutex_lock(&sysutil::inetd::lock);
        EXPECT_EQ(inet_del_socket(sid), 0);
        EXPECT_EQ(inet_del_timer(tid), 0);
        // Marked, not yet reclaimed: both ids still answer.
        EXPECT_EQ(inet_del_socket(sid), 0);
        EXPECT_EQ(inet_del_timer(tid), 0);
        pthread_mutex_unlock(&sysutil::inetd::lock);
    }
    // Two one-shot timers served one after the other: the timer walk that
    // served the first has met the deleted timer, and a collecting walk
    // has run before the walk that served the second.
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_GE(inet_add_high_precision_timer(marking_timer, nullptr, 1, INET_TIMER_ONESHOT), 0);
        ASSERT_TRUE(marks.wait_count(n));
    }
    EXPECT_EQ(inet_del_socket(sid), -1);
    EXPECT_EQ(inet_del_timer(tid), -1);
}

TEST(InetRegistry, InvalidArgumentsRefused)
{
    watched_pair p;
    const struct {
        const char *what;
        int fd;
        inet_socket_handler h;
    } sockets[] = {
        {"negative fd", -1, recording_handler},
        {"fd at FD_SETSIZE", FD_SETSIZE, recording_handler},
        {"fd far above FD_SETSIZE", 5000, recording_handler},
        {"null handler", p.fd[0], nullptr},
    };
    for (const auto &c : sockets) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inet_add_socket(c.fd, c.h, nullptr, nullptr), -1);
    }
    const struct {
        const char *what;
        inet_timer_handler h;
        uint64_t ms;
        int repeat;
    } timers[] = {
        {"null handler", nullptr, 10, INET_TIMER_ONESHOT},
        {"zero interval", noop_timer, 0, INET_TIMER_ONESHOT},
        {"repeat 0", noop_timer, 10, 0},
        {"repeat 2", noop_timer, 10, 2},
        {"repeat -2", noop_timer, 10, -2},
    };
    for (const auto &c : timers) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inet_add_high_precision_timer(c.h, nullptr, c.ms, c.repeat), -1);
    }
    EXPECT_EQ(inet_add_timer(noop_timer, nullptr, 0, INET_TIMER_PERIODIC), -1);
    EXPECT_EQ(inet_del_socket(-1), -1);
    EXPECT_EQ(inet_del_timer(-1), -1);
}

TEST(InetRegistry, IdsAreUniqueAndNeverNegative)
{
    std::vector<int> fds;
    std::set<int> socket_ids, timer_ids;
    for (int i = 0; i < 300; ++i) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_LT(fd, FD_SETSIZE);
        fds.push_back(fd);
        int id = inet_add_socket(fd, recording_handler, nullptr, nullptr);
        ASSERT_GE(id, 0);
        EXPECT_TRUE(socket_ids.insert(id).second) << "socket id " << id << " handed out twice";
        int tid = inet_add_timer(noop_timer, nullptr, 3600, INET_TIMER_PERIODIC);
        ASSERT_GE(tid, 0);
        EXPECT_TRUE(timer_ids.insert(tid).second) << "timer id " << tid << " handed out twice";
    }
    for (int id : socket_ids)
        EXPECT_EQ(inet_del_socket(id), 0);
    for (int id : timer_ids)
        EXPECT_EQ(inet_del_timer(id), 0);
    for (int fd : fds)
        close(fd);
}

struct tick {
    int tag;
    int count;
    int64_t at_us;
};
// Never destroyed: the loop thread may still use it while the process exits.
auto &ticks = *new testsupport::event_log<tick>;
std::atomic<int> self_delete_timer{-1};
std::atomic<int> delete_after_calls{0};

void recording_timer(void *arg, int count)
{
    ticks.push({static_cast<int>(reinterpret_cast<intptr_t>(arg)), count, orvo_get_us()});
}

void deleting_timer(void *arg, int count)
{
    recording_timer(arg, count);
    if (--delete_after_calls == 0)
        inet_del_timer(self_delete_timer.load());
}

TEST(InetTimer, OneShotIsServedOnceThenFreed)
{
    ticks.clear();
    int id = inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(7), 1500,
                                           INET_TIMER_ONESHOT);
    ASSERT_GE(id, 0);
    int64_t added = orvo_get_us();
    advance_ms(5000); // very late: still one call, with count 1
    ASSERT_TRUE(ticks.wait_count(1));
    // The timer walk that served it has freed it before releasing the lock.
    EXPECT_EQ(inet_del_timer(id), -1);
    auto v = ticks.snapshot();
    EXPECT_EQ(v[0].tag, 7);
    EXPECT_EQ(v[0].count, 1);
    EXPECT_GE(v[0].at_us - added, 1500000);
    advance_ms(5000);
    ASSERT_FALSE(ticks.wait_count(2, std::chrono::milliseconds(300)));
}

TEST(InetTimer, LatePeriodicTimerCatchesUpAndKeepsPhase)
{
    ticks.clear();
    const int64_t start = orvo_get_us();
    int id = inet_add_timer(recording_timer, reinterpret_cast<void *>(1), 1, INET_TIMER_PERIODIC);
    ASSERT_GE(id, 0);
    const int64_t first_deadline = start + 1000000; // within a few us of the real one
    // 3.5 s past the first deadline: four calls in a row, each with count 4.
    advance_ms(4500);
    ASSERT_TRUE(ticks.wait_count(4));
    auto v = ticks.snapshot();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(v[i].count, 4) << "call " << i;
    // The next call comes on the grid of the first deadline, 5 s after
    // it was registered, not one period after the late walk.
    ASSERT_TRUE(ticks.wait_count(5, std::chrono::seconds(10)));
    v = ticks.snapshot();
    EXPECT_EQ(v[4].count, 1);
    const int64_t grid = first_deadline + 4000000;
    EXPECT_GE(v[4].at_us, grid - 1000);
    EXPECT_LT(v[4].at_us, grid + 400000) << "phase lost: called " << (v[4].at_us - grid) << " us after its grid point";
    EXPECT_EQ(inet_del_timer(id), 0);
}

TEST(InetTimer, PeriodicTimerDeletedDuringItsRunGetsNoFurtherCall)
{
    ticks.clear();
    delete_after_calls = 2;
    int id = inet_add_timer(deleting_timer, reinterpret_cast<void *>(2), 1, INET_TIMER_PERIODIC);
    ASSERT_GE(id, 0);
    self_delete_timer = id;
    advance_ms(6500); // count would be 6
    ASSERT_TRUE(ticks.wait_count(2));
    advance_ms(3000);
    EXPECT_FALSE(ticks.wait_count(3, std::chrono::milliseconds(300)));
    auto v = ticks.snapshot();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].count, 6);
    EXPECT_EQ(v[1].count, 6);
    EXPECT_EQ(inet_del_timer(id), -1) << "the deleted timer is reclaimed by the next walk";
}

TEST(InetTimer, TimerFromAnotherThreadWakesTheWait)
{
    // With nothing due, the loop waits a full second in select. A timer
    // added from this thread must wake it through the wake-up socket, so
    // that a 1 ms timer runs long before that second is over. Several
    // rounds, so that a loop that merely happened to be near the end of
    // its wait cannot pass by luck.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ticks.clear();
        // Let the loop settle into its idle one-second wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_GE(inet_add_high_precision_timer(recording_timer, nullptr, 1, INET_TIMER_ONESHOT), 0);
        ASSERT_TRUE(ticks.wait_count(1));
        auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(waited, std::chrono::milliseconds(400))
            << "woken after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    }
}

TEST(InetLoop, ClosedRegisteredDescriptorKeepsTimersRunning)
{
    ticks.clear();
    calls.clear();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    int sid = inet_add_socket(fds[0], recording_handler, nullptr, nullptr);
    ASSERT_GE(sid, 0);
    close(fds[0]); // select now fails with EBADF in every cycle
    int tid = inet_add_high_precision_timer(recording_timer, nullptr, 10, INET_TIMER_PERIODIC);
    ASSERT_GE(tid, 0);
    EXPECT_TRUE(ticks.wait_count(5));
    EXPECT_TRUE(calls.snapshot().empty());
    EXPECT_EQ(inet_del_timer(tid), 0);
    EXPECT_EQ(inet_del_socket(sid), 0);
    close(fds[1]);
}

// Registration from inside callbacks: a timer handler adds a socket and a
// timer and deletes another timer; everything it did takes effect.
std::atomic<int> victim_timer{-1};
std::atomic<int> spawned_socket{-1};
std::atomic<int> spawned_fd{-1};
void registering_timer(void *, int)
{
    inet_del_timer(victim_timer.load());
    spawned_socket = inet_add_socket(spawned_fd.load(), recording_handler, nullptr, nullptr);
    inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(9), 1, INET_TIMER_ONESHOT);
}

TEST(InetLoop, CallbacksMayRegisterAndDelete)
{
    ticks.clear();
    calls.clear();
    watched_pair p;
    spawned_fd = p.fd[0];
    spawned_socket = -1;
    victim_timer = inet_add_high_precision_timer(recording_timer, reinterpret_cast<void *>(3), 200,
                                                 INET_TIMER_ONESHOT);
    ASSERT_GE(victim_timer.load(), 0);
    ASSERT_GE(inet_add_high_precision_timer(registering_timer, nullptr, 1, INET_TIMER_ONESHOT), 0);
    ASSERT_TRUE(ticks.wait_count(1));
    EXPECT_EQ(ticks.snapshot()[0].tag, 9);
    ASSERT_GE(spawned_socket.load(), 0);
    p.id = spawned_socket;
    p.poke();
    ASSERT_TRUE(calls.wait_count(1));
    advance_ms(1000); // past the victim's deadline: it must stay silent
    EXPECT_FALSE(ticks.wait_count(2, std::chrono::milliseconds(300)));
}

} // namespace

namespace {

// Registers entries while holding the loop's lock, so that the loop sees
// all of them from the same cycle on.
struct hold_loop {
    hold_loop() { pthread_mutex_lock(&sysutil::inetd::lock); }
    ~hold_loop() { pthread_mutex_unlock(&sysutil::inetd::lock); }
};

// Returns once the loop has collected its descriptors after the call and
// waits with that set (two one-shot timers served one after the other
// have a collecting walk between them). A select still running with a set
// collected earlier may hold the number of a descriptor deleted and closed
// since, which a new socket can get again: it would report that socket in
// the old cycle, before the ones registered with it.
void wait_for_fresh_set()
{
    for (int i = 0; i < 2; ++i) {
        const size_t before = marks.snapshot().size();
        ASSERT_GE(inet_add_high_precision_timer(marking_timer, nullptr, 1, INET_TIMER_ONESHOT), 0);
        ASSERT_TRUE(marks.wait_count(before + 1));
    }
}

void no_ready(fd_set *) {}

std::atomic<int> victim_socket{-1};
int deleting_other_handler(int fd, int readable)
{
    recording_handler(fd, readable);
    inet_del_socket(victim_socket.load());
    return 0;
}

TEST(InetLoop, ReadySocketsAreHandledNewestFirst)
{
    // Without ready hooks the cycle looks only at the ready entries; with
    // one it walks them all. The order is the same either way.
    for (inet_ready_hook hook : {static_cast<inet_ready_hook>(nullptr), no_ready}) {
        SCOPED_TRACE(hook ? "full walk" : "ready entries only");
        calls.clear();
        wait_for_fresh_set();
        watched_pair older, newer, idle;
        older.poke();
        newer.poke();
        {
            hold_loop hold;
            older.id = inet_add_socket(older.fd[0], recording_handler, nullptr, hook);
            idle.id = inet_add_socket(idle.fd[0], recording_handler, nullptr, hook);
            newer.id = inet_add_socket(newer.fd[0], recording_handler, nullptr, hook);
        }
        ASSERT_TRUE(calls.wait_count(2));
        auto v = calls.snapshot();
        EXPECT_EQ(v[0].fd, newer.fd[0]);
        EXPECT_EQ(v[1].fd, older.fd[0]);
    }
}

TEST(InetLoop, EntryDeletedByAnEarlierHandlerIsNotCalled)
{
    for (inet_ready_hook hook : {static_cast<inet_ready_hook>(nullptr), no_ready}) {
        SCOPED_TRACE(hook ? "full walk" : "ready entries only");
        calls.clear();
        wait_for_fresh_set();
        watched_pair older, newer;
        older.poke();
        newer.poke();
        {
            hold_loop hold;
            older.id = inet_add_socket(older.fd[0], recording_handler, nullptr, hook);
            victim_socket = older.id;
            newer.id = inet_add_socket(newer.fd[0], deleting_other_handler, nullptr, hook);
        }
        ASSERT_TRUE(calls.wait_count(1));
        // The older entry's data stays unread; give the loop a few more
        // cycles to make sure it is never handed over.
        ASSERT_GE(inet_add_high_precision_timer(noop_timer, nullptr, 1, INET_TIMER_ONESHOT), 0);
        EXPECT_FALSE(calls.wait_count(2, std::chrono::milliseconds(200)));
        EXPECT_EQ(calls.snapshot()[0].fd, newer.fd[0]);
        older.id = -1;
    }
}

} // namespace
