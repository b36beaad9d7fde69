// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The dispatch cycle: collect the registered descriptors, wait in select,
// call the ready sockets' handlers, serve the due timers, work out the
// next wait. The cycle allocates nothing; it only frees reclaimed entries.
//
// Cost: the socket walks are linear in the number of registrations, but a
// cycle with nothing to reclaim and no prepare or ready hook skips them:
// the read set comes from an index kept by registration and deletion, and
// only the ready descriptors' entries are looked at. The timer walk is
// linear in the number of timers and reads the clock once, and again after
// each timer it calls. Timers are kept unsorted, so adding one is O(1) and
// finding the next expiry is O(n); with the few dozen timers a device
// daemon holds, a heap would cost more than it saves.
//
// Wake-ups: a timer added by another thread sends the wake-up datagram,
// which ends a wait in select, unless one is already waiting to be taken.
// On a single core the loop so woken lets a registering thread that still
// holds the lock finish first (see inet_start_loop). A timer that the loop
// thread adds from its own callbacks sends none: added while collecting or
// during the timer walk, it makes the next select end at once instead (the
// wait worked out before does not allow for it); added while dispatching,
// it is met by the timer walk of the same cycle.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "inetd/messages.h"
#include "sock.h"
#include "sysclock.h"

namespace sysutil::inetd {
namespace {

std::atomic<select_fn> select_call{::select};
std::atomic<usleep_fn> usleep_call{::usleep};
std::atomic<int> loop_running{0};

// Set on the thread that runs the loop, and only there.
thread_local bool is_loop_thread = false;
// The loop thread added a timer that the next wait does not allow for
// yet: during collecting (before this cycle's select) or during the timer
// walk (behind the walk's position). The next select then ends at once,
// as the wake-up datagram that another thread's registration sends makes
// it. Touched by the loop thread only.
bool wake_now = false;

constexpr uint64_t min_wait_floor_us = 1000;
constexpr uint64_t min_wait_ceiling_us = 1000000;

// A prepare hook's result is used as select's highest descriptor; it may
// never make select look past the sets' bits.
int clamp_max_fd(int max_fd) noexcept
{
    return max_fd >= FD_SETSIZE ? FD_SETSIZE - 1 : max_fd;
}

// Frees a deleted entry met by a walk.
void reclaim(socket_entry *e) noexcept
{
    free_socket_entry(e);
    --sock_index.marked;
}

// Walks the socket list in list order, reclaiming the deleted entries
// and calling f for each live one. A deletion only marks an entry, so f
// may delete any entry, its own too; an entry deleted before the walk
// reaches it is reclaimed instead of called.
template <typename F>
void for_each_live_socket(F f) noexcept
{
    list_head *p, *n;
    list_for_each_safe(p, n, &sockets) {
        auto *e = list_entry(p, socket_entry, node);
        if (e->handler == nullptr)
            reclaim(e);
        else
            f(e);
    }
}

// The three walks below run with the loop's lock held (see
// inet_start_loop).

// Fills the read set (and, through prepare hooks, the write set); sets
// `hooked` when a prepare hook ran, as only hooks write into write_set.
int collect(fd_set *read_set, fd_set *write_set, bool *hooked) noexcept
{
    int max_fd = -1;
    *hooked = sock_index.with_prepare != 0;
    // Nothing to reclaim and no hook to call: the walk would only rebuild
    // the index's read set.
    if (sock_index.marked == 0 && sock_index.with_prepare == 0) {
        *read_set = sock_index.read_set;
        return sock_index.max_fd;
    }
    for_each_live_socket([&](socket_entry *e) {
        max_fd = sock_fd_add(e->fd, max_fd, read_set);
        if (e->prepare)
            max_fd = clamp_max_fd(e->prepare(max_fd, read_set, write_set));
    });
    return max_fd;
}

// The ready descriptors of both sets, lowest first, found a word at a
// time. fd_set is an array of long with bit (fd mod bits) of word
// (fd / bits) standing for fd, as FD_SET writes it.
template <typename F>
void for_each_ready(const fd_set *read_set, const fd_set *write_set, int max_fd, F f) noexcept
{
    constexpr int bits = static_cast<int>(8 * sizeof(unsigned long));
    constexpr int words = FD_SETSIZE / bits;
    static_assert(sizeof(fd_set) == words * sizeof(unsigned long), "fd_set is a bit array of longs");
    unsigned long r[words], w[words];
    std::memcpy(r, read_set, sizeof r);
    std::memcpy(w, write_set, sizeof w);
    const int last = max_fd / bits;
    for (int i = 0; i <= last && i < words; ++i) {
        unsigned long any = r[i] | w[i];
        while (any) {
            const int bit = __builtin_ctzl(any);
            any &= any - 1;
            f(i * bits + bit, (r[i] >> bit) & 1u);
        }
    }
}

// Calls the handlers of the ready entries in list order (newest first)
// without walking the others; used when no entry has a ready hook, which
// is the only call the full walk makes for an entry that is not ready.
// Entries registered by a handler are not called in this cycle, and an
// entry deleted by an earlier handler is skipped, as in the full walk.
void dispatch_ready_only(fd_set *read_set, fd_set *write_set, int max_fd) noexcept
{
    struct ready_entry {
        socket_entry *e;
        int readable;
    } ready[FD_SETSIZE];
    int n = 0;
    for_each_ready(read_set, write_set, max_fd, [&](int fd, unsigned long readable) {
        if (socket_entry *e = sock_index.by_fd[fd])
            ready[n++] = {e, static_cast<int>(readable)};
    });
    // Newest registration first; the difference keeps the order across a
    // wrap of the 32-bit sequence.
    std::sort(ready, ready + n, [](const ready_entry &a, const ready_entry &b) {
        return static_cast<int32_t>(a.e->seq - b.e->seq) > 0;
    });
    for (int i = 0; i < n; ++i) {
        socket_entry *e = ready[i].e;
        if (e->handler != nullptr)
            e->handler(e->fd, ready[i].readable);
    }
}

void dispatch(fd_set *read_set, fd_set *write_set, int max_fd) noexcept
{
    if (sock_index.with_ready == 0) {
        dispatch_ready_only(read_set, write_set, max_fd);
        return;
    }
    for_each_live_socket([&](socket_entry *e) {
        const int fd = e->fd;
        if (FD_ISSET(fd, read_set))
            e->handler(fd, 1);
        else if (FD_ISSET(fd, write_set))
            e->handler(fd, 0);
        // Called for every live entry, also when the handler has just
        // deleted its own registration.
        if (e->ready)
            e->ready(read_set);
    });
}

// The clock is read when the walk meets its first live timer and again
// after every call out of the walk. Between two entries without a call the
// walk takes a few instructions, so a timer is judged on a reading as
// fresh as one of its own would be, at one read per call instead of one
// per timer (a system call on a kernel without a vDSO clock).
uint64_t serve_timers() noexcept
{
    wake_now = false; // this walk meets every timer added before it began
    uint64_t min_wait = min_wait_ceiling_us;
    uint64_t now = 0;
    bool fresh = false;
    list_head *p, *n;
    list_for_each_safe(p, n, &timers) {
        auto *e = list_entry(p, timer_entry, node);
        if (e->handler == nullptr) {
            free_timer_entry(e);
            continue;
        }
        if (!fresh) {
            now = static_cast<uint64_t>(orvo_get_us());
            fresh = true;
        }
        if (now < e->deadline_us) {
            if (e->deadline_us - now < min_wait)
                min_wait = e->deadline_us - now;
            continue;
        }
        int count = 1;
        if (e->repeat == INET_TIMER_PERIODIC) {
            // Keep the timer on its grid: the next deadline is the first
            // point after now that lies whole periods after the old one.
            const uint64_t late = now - e->deadline_us;
            const uint64_t period = e->interval_ms * 1000u;
            count = static_cast<int>(late / period + 1);
            const uint64_t wait = period - late % period;
            if (wait < min_wait)
                min_wait = wait;
            e->deadline_us = now + wait;
        }
        for (int i = 0; i < count; ++i) {
            // Re-read before every call: a call may delete the timer.
            inet_timer_handler h = e->handler;
            if (h == nullptr)
                break;
            h(e->arg, count);
        }
        fresh = false;
        if (e->repeat == INET_TIMER_ONESHOT)
            free_timer_entry(e);
    }
    return min_wait < min_wait_floor_us ? min_wait_floor_us : min_wait;
}

// Whether the loop thread may run on one core only (the whole system has
// one, or the thread is bound to one).
bool runs_on_one_core() noexcept
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set) == 1;
    return sysconf(_SC_NPROCESSORS_ONLN) == 1;
}

} // namespace

bool on_loop_thread() noexcept
{
    return is_loop_thread;
}

void note_loop_thread_timer() noexcept
{
    // The datagram ends a wait only when select watches the wake-up
    // socket, and descriptors of 0 or less are never put into the set.
    if (wake_fd > 0)
        wake_now = true;
}

select_fn set_select(select_fn fn) noexcept
{
    return select_call.exchange(fn ? fn : ::select);
}

usleep_fn set_usleep(usleep_fn fn) noexcept
{
    return usleep_call.exchange(fn ? fn : ::usleep);
}

} // namespace sysutil::inetd

using namespace sysutil::inetd;

extern "C" void inet_start_loop(void)
{
    if (!initialised.load(std::memory_order_acquire))
        return;
    // One loop per process: the registry and the wake-up socket are shared.
    if (loop_running.exchange(1) != 0)
        return;
    is_loop_thread = true;
    (void)prctl(PR_SET_NAME, msg::thread_name, 0, 0, 0);
    const bool one_core = runs_on_one_core();

    struct timeval wait_limit = {0, 1000};
    fd_set read_set, write_set;
    char drain[32];
    // The lock is held from the dispatch walk through the timer walk to
    // the next cycle's collecting walk, and released only to wait in
    // select or usleep: one lock and unlock per cycle instead of one per
    // walk. Other threads register and delete while the loop waits, as
    // they mostly would with a release after every walk.
    pthread_mutex_lock(&lock);
    for (;;) {
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        bool hooked;
        int max_fd = collect(&read_set, &write_set, &hooked);
        // Read under the lock: a timer added while collecting sets it.
        const bool at_once = wake_now;
        pthread_mutex_unlock(&lock);
        if (wake_fd != -1)
            max_fd = sock_fd_add(wake_fd, max_fd, &read_set);

        int ready = -1;
        if (max_fd >= 1) {
            // Without a prepare hook the write set stays empty, and
            // select need not read or write it back.
            struct timeval no_wait = {0, 0};
            ready = select_call.load(std::memory_order_relaxed)(
                max_fd + 1, &read_set, hooked ? &write_set : nullptr, nullptr,
                at_once ? &no_wait : &wait_limit);
        }
        // One datagram per cycle; more keep the socket readable.
        const bool took_wake = ready > 0 && wake_fd != -1 && FD_ISSET(wake_fd, &read_set) &&
                               recv(wake_fd, drain, sizeof drain, 0) >= 0;
        // Woken by another thread that holds the lock still, on a single
        // core: that thread is most likely registering more (a burst of
        // lookup starts, each of which holds the lock throughout) and was
        // only interrupted by this wake-up. Letting it go on first lets one
        // cycle serve the whole burst, where sleeping on the lock would
        // take the core back after each start and cost a cycle per start.
        // The price: should that thread keep the core busy after it lets
        // go of the lock, the cycle waits for the scheduler's next turn
        // (a tick at most) rather than taking the core at once. With more
        // cores the other thread runs on meanwhile anyway.
        if (took_wake && one_core) {
            if (pthread_mutex_trylock(&lock) != 0) {
                sched_yield();
                pthread_mutex_lock(&lock);
            }
        } else {
            pthread_mutex_lock(&lock);
        }
        // A registration since the receive found the byte not yet taken
        // and wrote none; its timer is met by this cycle's walk all the
        // same. From here on the next registration writes one again.
        if (took_wake)
            wake_pending = false;
        if (ready > 0)
            dispatch(&read_set, &write_set, max_fd);

        const uint64_t min_wait = serve_timers();
        wait_limit.tv_sec = static_cast<time_t>(min_wait / 1000000u);
        wait_limit.tv_usec = static_cast<suseconds_t>(min_wait % 1000000u);
        if (ready == -1) {
            pthread_mutex_unlock(&lock);
            usleep_call.load(std::memory_order_relaxed)(static_cast<useconds_t>(min_wait));
            pthread_mutex_lock(&lock);
        }
    }
}
