// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Cost of the dispatch cycle against libev and libevent, both forced onto
// their select backends.
//
// The libsysutil loop can always be woken by other threads: its wake-up
// socket, set up by inet_init before any registration, is in every
// select. libev can only be woken so through an ev_async watcher, which
// puts an eventfd of its own into its select; "libevwake" is libev with one
// started before its descriptors are registered, the same work as ours.
// Plain libev and libevent have no such descriptor.
//
//  - socket/N: N registered eventfds of which one is active; its handler
//    re-arms it, so every cycle dispatches exactly one event.
//  - timer/N:  N periodic 1 ms timers; every call is one served timer.
//
// The figure is CPU time of the thread that runs the loop per event (the
// waits inside select do not count), so the three loops are compared on
// the work they do, not on how long they sleep. With --count the program
// instead runs one configuration under callgrind's control for an exact
// instruction count per event (see instructions.sh).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <ev.h>
// libevent redefines EV_READ and EV_WRITE as macros with other values, so
// libev's are taken before its header comes in.
constexpr int libev_read = EV_READ;
#include <event2/event.h>

#include "inetd.h"
#include "measured.h"

namespace {

enum class mode { socket, timer };

double thread_cpu_seconds(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void rearm(int fd)
{
    uint64_t v;
    if (read(fd, &v, sizeof v) != sizeof v)
        std::abort();
    v = 1;
    if (write(fd, &v, sizeof v) != sizeof v)
        std::abort();
}

std::vector<int> make_eventfds(int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = eventfd(0, EFD_NONBLOCK);
        if (fd < 0 || fd >= FD_SETSIZE)
            std::abort();
        fds.push_back(fd);
    }
    return fds;
}

void close_all(const std::vector<int> &fds)
{
    for (int fd : fds)
        close(fd);
}

// The library never removes its wake-up socket's file, and a file left
// under this pid would make inet_init fail in a later process that gets
// the same pid: the bench removes its own before it ends.
void remove_wake_socket_file()
{
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
}

// ---- libsysutil: the loop runs on its own thread for the whole program.

std::atomic<long> sys_count{0};
std::atomic<long> sys_target{0};
std::mutex sys_m;
std::condition_variable sys_cv;
int sys_active_fd = -1;
clockid_t sys_loop_clock;

// Counts one event; true while the current run wants more.
bool sys_note_event()
{
    const long c = sys_count.fetch_add(1) + 1;
    const long target = sys_target.load();
    if (c == target) {
        std::lock_guard<std::mutex> g(sys_m);
        sys_cv.notify_all();
    }
    return c < target;
}

// The active descriptor is re-armed only while the run wants more events:
// at the target the loop goes idle, as libev and libevent stop at theirs,
// instead of spinning on (and being charged for) events past it until the
// bench thread has taken the time.
int sys_socket_handler(int fd, int)
{
    uint64_t v;
    if (read(fd, &v, sizeof v) != sizeof v)
        std::abort();
    if (sys_note_event()) {
        v = 1;
        if (write(fd, &v, sizeof v) != sizeof v)
            std::abort();
    }
    return 0;
}

void sys_timer_handler(void *, int)
{
    (void)sys_note_event();
}

std::atomic<int> sys_oneshot_done{0};
void sys_oneshot(void *, int)
{
    std::lock_guard<std::mutex> g(sys_m);
    sys_oneshot_done = 1;
    sys_cv.notify_all();
}

void sys_wait_timer()
{
    // Added before taking sys_m: the loop calls handlers under its own lock,
    // which therefore comes first.
    sys_oneshot_done = 0;
    inet_add_high_precision_timer(sys_oneshot, nullptr, 1, INET_TIMER_ONESHOT);
    std::unique_lock<std::mutex> g(sys_m);
    sys_cv.wait(g, [] { return sys_oneshot_done.load() != 0; });
}

void sys_start_loop_once()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    inet_init();
    std::thread t(inet_start_loop);
    pthread_getcpuclockid(t.native_handle(), &sys_loop_clock);
    t.detach();
}

struct sys_setup {
    std::vector<int> fds, socket_ids, timer_ids;
    sys_setup(mode m, int n)
    {
        sys_start_loop_once();
        if (m == mode::socket) {
            fds = make_eventfds(n);
            sys_active_fd = fds.back();
            for (int fd : fds)
                socket_ids.push_back(inet_add_socket(fd, sys_socket_handler, nullptr, nullptr));
        } else {
            for (int i = 0; i < n; ++i)
                timer_ids.push_back(inet_add_high_precision_timer(sys_timer_handler, nullptr, 1,
                                                                  INET_TIMER_PERIODIC));
        }
    }
    ~sys_setup()
    {
        for (int id : socket_ids)
            inet_del_socket(id);
        for (int id : timer_ids)
            inet_del_timer(id);
        // Let the loop reclaim the deleted entries before the descriptors
        // are closed and reused: two one-shot timers served one after the
        // other mean a collecting walk has run in between.
        sys_wait_timer();
        sys_wait_timer();
        close_all(fds);
    }
    // Waits until `events` more events were dispatched.
    void run(long events)
    {
        std::unique_lock<std::mutex> g(sys_m);
        sys_target = sys_count.load() + events;
        // The loop is idle (the last run left the descriptor drained):
        // arm it for this run.
        if (!fds.empty()) {
            uint64_t one = 1;
            if (write(sys_active_fd, &one, sizeof one) != sizeof one)
                std::abort();
        }
        sys_cv.wait(g, [] { return sys_count.load() >= sys_target.load(); });
    }
};

// ---- libev.

struct ev_setup {
    struct ev_loop *loop;
    std::vector<int> fds;
    std::vector<ev_io> ios;
    std::vector<ev_timer> timers;
    long count = 0, target = 0;
    int active = -1;

    static void io_cb(struct ev_loop *l, ev_io *w, int)
    {
        auto *self = static_cast<ev_setup *>(w->data);
        if (w->fd == self->active)
            rearm(w->fd);
        if (++self->count >= self->target)
            ev_break(l, EVBREAK_ALL);
    }
    static void timer_cb(struct ev_loop *l, ev_timer *w, int)
    {
        auto *self = static_cast<ev_setup *>(w->data);
        if (++self->count >= self->target)
            ev_break(l, EVBREAK_ALL);
    }
    ev_async wake;
    static void wake_cb(struct ev_loop *, ev_async *, int) {}

    ev_setup(mode m, int n, bool wakeable = false) : loop(ev_loop_new(EVBACKEND_SELECT))
    {
        if (!loop || ev_backend(loop) != EVBACKEND_SELECT)
            std::abort();
        if (wakeable) {
            ev_async_init(&wake, wake_cb);
            ev_async_start(loop, &wake);
        }
        if (m == mode::socket) {
            fds = make_eventfds(n);
            active = fds.back();
            ios.resize(n);
            for (int i = 0; i < n; ++i) {
                ev_io_init(&ios[i], io_cb, fds[i], libev_read);
                ios[i].data = this;
                ev_io_start(loop, &ios[i]);
            }
            uint64_t one = 1;
            if (write(active, &one, sizeof one) != sizeof one)
                std::abort();
        } else {
            timers.resize(n);
            for (int i = 0; i < n; ++i) {
                ev_timer_init(&timers[i], timer_cb, 0.001, 0.001);
                timers[i].data = this;
                ev_timer_start(loop, &timers[i]);
            }
        }
    }
    ~ev_setup()
    {
        ev_loop_destroy(loop);
        close_all(fds);
    }
    void run(long events)
    {
        target = count + events;
        ev_run(loop, 0);
    }
};

// libev with a watcher through which other threads can wake it.
struct ev_wake_setup : ev_setup {
    ev_wake_setup(mode m, int n) : ev_setup(m, n, true) {}
};

// ---- libevent.

struct event_setup {
    event_base *base;
    std::vector<int> fds;
    std::vector<event *> events;
    long count = 0, target = 0;
    int active = -1;

    static void io_cb(evutil_socket_t fd, short, void *arg)
    {
        auto *self = static_cast<event_setup *>(arg);
        if (fd == self->active)
            rearm(fd);
        if (++self->count >= self->target)
            event_base_loopbreak(self->base);
    }
    static void timer_cb(evutil_socket_t, short, void *arg)
    {
        auto *self = static_cast<event_setup *>(arg);
        if (++self->count >= self->target)
            event_base_loopbreak(self->base);
    }
    event_setup(mode m, int n)
    {
        event_config *cfg = event_config_new();
        event_config_avoid_method(cfg, "epoll");
        event_config_avoid_method(cfg, "poll");
        base = event_base_new_with_config(cfg);
        event_config_free(cfg);
        if (!base || std::strcmp(event_base_get_method(base), "select") != 0)
            std::abort();
        if (m == mode::socket) {
            fds = make_eventfds(n);
            active = fds.back();
            for (int fd : fds) {
                event *e = event_new(base, fd, EV_READ | EV_PERSIST, io_cb, this);
                event_add(e, nullptr);
                events.push_back(e);
            }
            uint64_t one = 1;
            if (write(active, &one, sizeof one) != sizeof one)
                std::abort();
        } else {
            struct timeval tv = {0, 1000};
            for (int i = 0; i < n; ++i) {
                event *e = event_new(base, -1, EV_PERSIST, timer_cb, this);
                event_add(e, &tv);
                events.push_back(e);
            }
        }
    }
    ~event_setup()
    {
        for (event *e : events)
            event_free(e);
        event_base_free(base);
        close_all(fds);
    }
    void run(long events_wanted)
    {
        target = count + events_wanted;
        event_base_loop(base, 0);
    }
};

// Events per measured iteration: enough loop cycles that per-cycle noise
// averages out, few enough that the timer runs stay short in wall time.
long events_per_iteration(mode m, int n)
{
    if (m == mode::socket)
        return n >= 1000 ? 200 : n >= 100 ? 500 : 2000;
    return n == 1 ? 200 : 20L * n;
}

template <typename Setup>
void run_bench(benchmark::State &state, mode m, bool own_thread_clock)
{
    const int n = static_cast<int>(state.range(0));
    Setup s(m, n);
    const long k = events_per_iteration(m, n);
    s.run(k / 4); // warm-up
    clockid_t clock = own_thread_clock ? CLOCK_THREAD_CPUTIME_ID : sys_loop_clock;
    for (auto _ : state) {
        double t0 = thread_cpu_seconds(clock);
        s.run(k);
        state.SetIterationTime(thread_cpu_seconds(clock) - t0);
    }
    state.SetItemsProcessed(state.iterations() * k);
}

void BM_sysutil_socket(benchmark::State &s) { run_bench<sys_setup>(s, mode::socket, false); }
void BM_libev_socket(benchmark::State &s) { run_bench<ev_setup>(s, mode::socket, true); }
void BM_libevwake_socket(benchmark::State &s) { run_bench<ev_wake_setup>(s, mode::socket, true); }
void BM_libevent_socket(benchmark::State &s) { run_bench<event_setup>(s, mode::socket, true); }
void BM_sysutil_timer(benchmark::State &s) { run_bench<sys_setup>(s, mode::timer, false); }
void BM_libev_timer(benchmark::State &s) { run_bench<ev_setup>(s, mode::timer, true); }
void BM_libevent_timer(benchmark::State &s) { run_bench<event_setup>(s, mode::timer, true); }

#define SOCKET_SIZES \
    ->Arg(1)->Arg(10)->Arg(100)->Arg(400)->Arg(1000)->UseManualTime()->Iterations(20)
#define TIMER_SIZES ->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(5)
BENCHMARK(BM_sysutil_socket) SOCKET_SIZES;
BENCHMARK(BM_libev_socket) SOCKET_SIZES;
BENCHMARK(BM_libevwake_socket) SOCKET_SIZES;
BENCHMARK(BM_libevent_socket) SOCKET_SIZES;
BENCHMARK(BM_sysutil_timer) TIMER_SIZES;
BENCHMARK(BM_libev_timer) TIMER_SIZES;
BENCHMARK(BM_libevent_timer) TIMER_SIZES;

// --count LIB MODE N EVENTS: one configuration with callgrind's
// instrumentation switched on for exactly EVENTS events after a warm-up.
template <typename Setup>
int count_mode(mode m, int n, long events)
{
    Setup s(m, n);
    s.run(events_per_iteration(m, n) / 4);
    callgrind_measured([&] { s.run(events); });
    std::fprintf(stderr, "counted %ld events\n", events);
    remove_wake_socket_file();
    std::_Exit(0); // the libsysutil loop never returns: end here
}

} // namespace

int main(int argc, char **argv)
{
    // The libsysutil loop runs on a thread of its own, and in a process
    // with more than one thread the kernel takes a reference on every file
    // select() looks at (about 30 ns per descriptor). An idle thread makes
    // every loop here pay that, as they would in a device daemon.
    std::thread([] {
        for (;;)
            pause();
    }).detach();
    if (argc == 6 && std::strcmp(argv[1], "--count") == 0) {
        const std::string lib = argv[2];
        const mode m = std::strcmp(argv[3], "timer") == 0 ? mode::timer : mode::socket;
        const int n = std::atoi(argv[4]);
        const long events = std::atol(argv[5]);
        if (lib == "sysutil")
            return count_mode<sys_setup>(m, n, events);
        if (lib == "libev")
            return count_mode<ev_setup>(m, n, events);
        if (lib == "libevwake")
            return count_mode<ev_wake_setup>(m, n, events);
        if (lib == "libevent")
            return count_mode<event_setup>(m, n, events);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_wake_socket_file();
    std::_Exit(0);
}
