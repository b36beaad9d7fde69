// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The resolver against c-ares, both asking the same dnsmasq on loopback
// (127.53.9.1, local records only, no upstream):
//   - one uncached name, start to first address (the starting thread
//     sleeping on a condition variable, or spinning), and chains of them
//     started from the loop thread;
//   - 200 distinct names started together, until all have an address,
//     from another thread and from the loop thread;
//   - a cached start (the resolver's hand-out) against the same query
//     through c-ares (which keeps no cache);
//   - the same uncached work done bare, one socket per query with no
//     resolver around it: the floor for any resolver that, like this one,
//     opens a socket per attempt (c-ares shares one among its queries).
// Uncached lookups free themselves in their callback, so that every start
// is uncached; c-ares keeps no cache anyway.
// With --count the program instead runs one case for a fixed number of
// lookups, for callgrind's instruction count and strace's system call
// count per lookup (see counts.sh); bench/compare.sh gives the time ratios.
// The resolver gets the dnsmasq address from its provider and no fallback
// servers, so that both send one query per name to one server.
// Needs root (port 53) and dnsmasq; otherwise every benchmark reports an
// error. Nothing is ever sent off the machine: both clients are checked to
// know only loopback servers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ares.h>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <sched.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dns.h"
#include "dns/resolver_internal.h"
#include "inetd.h"
#include "measured.h"
#include "support/dnsmasq.h"

namespace {

constexpr const char *server_addr = "127.53.9.1";
constexpr int batch = 200;

testsupport::dnsmasq server;
std::string setup_error;
uint32_t server_ip;

int provider(uint32_t *first, uint32_t *, uint32_t *)
{
    *first = server_ip;
    return 0;
}

std::string bench_name(int i)
{
    std::string s = "n";
    s += std::to_string(i);
    s += ".bench";
    return s;
}

// The library never removes its wake-up socket's file, and a file left
// under this pid would make inet_init fail in a later process that gets
// the same pid: the bench removes its own before it ends.
void remove_wake_socket_file()
{
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
}

// Poked to start a batch on the loop thread; registered in setup, so
// that every case sees the same set of descriptors.
int loop_trigger[2] = {-1, -1};
int start_loop_batch(int fd, int);

bool setup()
{
    static bool done = false;
    if (done)
        return setup_error.empty();
    done = true;
    testsupport::dnsmasq_config c;
    c.listen = {server_addr};
    c.domain = "bench";
    c.local_ttl = 0;
    for (int i = 0; i < batch; ++i)
        c.a_records.push_back({bench_name(i), "10.9." + std::to_string(i / 250) + "." +
                                                 std::to_string(i % 250 + 1)});
    for (int i = 1; i <= 8; ++i)
        c.a_records.push_back({"eight.bench", "10.8.0." + std::to_string(i)});
    setup_error = server.start(c);
    if (!setup_error.empty())
        return false;
    // BENCH_DNSMASQ_CPU=N runs the server on CPU N, away from the clients,
    // which may be pinned to another CPU (the server inherits their mask).
    if (const char *cpu = std::getenv("BENCH_DNSMASQ_CPU")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(std::atoi(cpu), &set);
        if (sched_setaffinity(server.pid(), sizeof set, &set) != 0) {
            setup_error = "BENCH_DNSMASQ_CPU: cannot move dnsmasq";
            return false;
        }
    }
    inet_pton(AF_INET, server_addr, &server_ip);
    inet_init();
    dns_list_init();
    register_get_dns_server_handle(provider);
    sysutil::dns::set_fallbacks(nullptr, 0);
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, loop_trigger) != 0 ||
        inet_add_socket(loop_trigger[0], start_loop_batch, nullptr, nullptr) < 0) {
        setup_error = "no trigger socket";
        return false;
    }
    std::thread([] { inet_start_loop(); }).detach();
    return true;
}

// Completion counting for the resolver's callbacks (on the loop thread).
// The waiting thread is woken once, when the count it waits for is
// reached: a wake-up per lookup would cost the bench more than a lookup.
struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<int> want{0};
    void reset()
    {
        done = 0;
        failed = 0;
    }
    void finish(bool ok)
    {
        if (!ok)
            ++failed;
        // Either this sees the waiter's `want` or the waiter sees `done`.
        if (++done == want.load()) {
            { std::lock_guard<std::mutex> g(mu); }
            cv.notify_all();
        }
    }
    void wait(int n)
    {
        std::unique_lock<std::mutex> g(mu);
        want = n;
        cv.wait(g, [&] { return done.load() >= n; });
    }
};

waiter resolver_wait;
std::atomic<uint32_t> last_addr{0};

void on_success(uint32_t addr, void *)
{
    last_addr.store(addr, std::memory_order_relaxed);
    resolver_wait.finish(true);
}

void on_failure(void *, int)
{
    resolver_wait.finish(false);
}

// Uncached lookups free themselves in their callback (on the loop thread,
// under the resolver's lock, as a callback may), so that the next start of
// the name finds no cache; the user data is the name.
void on_fresh_failure(void *name, int code);
void on_fresh_success(uint32_t addr, void *name)
{
    last_addr.store(addr, std::memory_order_relaxed);
    dns_query_free(static_cast<const char *>(name), on_fresh_success, on_fresh_failure, name);
    resolver_wait.finish(true);
}

void on_fresh_failure(void *name, int)
{
    dns_query_free(static_cast<const char *>(name), on_fresh_success, on_fresh_failure, name);
    resolver_wait.finish(false);
}

void start_fresh(const std::string &name)
{
    dns_query_start(name.c_str(), on_fresh_success, on_fresh_failure,
                    const_cast<char *>(name.c_str()));
}

// ---- c-ares ----

struct cares_client {
    ares_channel channel = nullptr;
    int done = 0;
    int failed = 0;

    bool open()
    {
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
            return false;
        struct ares_options opts;
        std::memset(&opts, 0, sizeof opts);
        opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        opts.lookups = const_cast<char *>("b");
        opts.timeout = 5000;
        opts.tries = 1;
        int mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS)
            return false;
        std::string csv = std::string(server_addr) + ":53";
        if (ares_set_servers_ports_csv(channel, csv.c_str()) != ARES_SUCCESS)
            return false;
        // Only the loopback server may be known to the channel.
        struct ares_addr_port_node *servers = nullptr;
        if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS)
            return false;
        bool only_loopback = servers != nullptr;
        for (auto *s = servers; s; s = s->next)
            if (s->family != AF_INET || (ntohl(s->addr.addr4.s_addr) >> 24) != 127)
                only_loopback = false;
        ares_free_data(servers);
        return only_loopback;
    }

    static void callback(void *arg, int status, int, unsigned char *abuf, int alen)
    {
        auto *self = static_cast<cares_client *>(arg);
        ++self->done;
        struct ares_addrttl addrs[8];
        int naddrs = 8;
        if (status != ARES_SUCCESS || ares_parse_a_reply(abuf, alen, nullptr, addrs, &naddrs) !=
                                          ARES_SUCCESS || naddrs == 0)
            ++self->failed;
        else
            last_addr.store(addrs[0].ipaddr.s_addr, std::memory_order_relaxed);
    }

    void query(const char *name) { ares_query(channel, name, 1 /* IN */, 1 /* A */, callback, this); }

    void run_until(int n)
    {
        while (done < n) {
            fd_set r, w;
            FD_ZERO(&r);
            FD_ZERO(&w);
            int nfds = ares_fds(channel, &r, &w);
            struct timeval tv, *tvp = ares_timeout(channel, nullptr, &tv);
            select(nfds, &r, &w, nullptr, tvp);
            ares_process(channel, &r, &w);
        }
    }
};

cares_client *cares()
{
    static cares_client *c = nullptr;
    if (!c) {
        c = new cares_client;
        if (!c->open())
            setup_error = "c-ares could not be pointed at the loopback server";
    }
    return setup_error.empty() ? c : nullptr;
}

#define SETUP_OR_SKIP(state)                                  \
    if (!setup() || !cares()) {                               \
        (state).SkipWithError(("setup: " + setup_error).c_str()); \
        return;                                               \
    }

void BM_Uncached_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    static const std::string name = bench_name(0);
    for (auto _ : state) {
        resolver_wait.reset();
        start_fresh(name);
        resolver_wait.wait(1);
    }
    if (resolver_wait.failed)
        state.SkipWithError("a lookup failed");
}

// The same, with the starting thread spinning on the completion count
// instead of sleeping on a condition variable: the difference to the
// above is the cost of waking the waiting thread, not of the resolver.
std::atomic<int> spin_done{0};
void on_spin_failure(void *name, int);
void on_spin_success(uint32_t, void *name)
{
    dns_query_free(static_cast<const char *>(name), on_spin_success, on_spin_failure, name);
    spin_done.fetch_add(1, std::memory_order_release);
}
void on_spin_failure(void *name, int)
{
    dns_query_free(static_cast<const char *>(name), on_spin_success, on_spin_failure, name);
    spin_done.fetch_add(1000000, std::memory_order_release);
}

void BM_UncachedSpin_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    static const std::string name = bench_name(2);
    int want = 0;
    spin_done = 0;
    for (auto _ : state) {
        ++want;
        dns_query_start(name.c_str(), on_spin_success, on_spin_failure,
                        const_cast<char *>(name.c_str()));
        while (spin_done.load(std::memory_order_acquire) < want)
            ;
    }
    if (spin_done.load() >= 1000000)
        state.SkipWithError("a lookup failed");
}

void BM_Uncached_cares(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    cares_client *c = cares();
    const std::string name = bench_name(0);
    for (auto _ : state) {
        c->done = c->failed = 0;
        c->query(name.c_str());
        c->run_until(1);
    }
    if (c->failed)
        state.SkipWithError("a query failed");
}

// Sequential uncached lookups started from the loop thread: each success
// callback frees its lookup and starts the next, as a daemon that runs on
// the loop does. One iteration is a chain of `chain` lookups; the bench
// thread hands over only once per chain.
constexpr int chain = 64;
std::atomic<int> chain_left{0};
const char *chain_name = "n1.bench";

void on_chain_failure(void *, int);
void on_chain_success(uint32_t, void *)
{
    dns_query_free(chain_name, on_chain_success, on_chain_failure, nullptr);
    if (chain_left.fetch_sub(1) > 1) {
        dns_query_start(chain_name, on_chain_success, on_chain_failure, nullptr);
        return;
    }
    resolver_wait.finish(true);
}

void on_chain_failure(void *, int)
{
    resolver_wait.finish(false);
}

void BM_UncachedChain_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    for (auto _ : state) {
        resolver_wait.reset();
        chain_left = chain;
        dns_query_start(chain_name, on_chain_success, on_chain_failure, nullptr);
        resolver_wait.wait(1);
    }
    state.counters["per_lookup"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * chain,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (resolver_wait.failed)
        state.SkipWithError("a lookup failed");
}

void BM_UncachedChain_cares(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    cares_client *c = cares();
    for (auto _ : state) {
        c->done = c->failed = 0;
        for (int i = 0; i < chain; ++i) {
            c->query(chain_name);
            c->run_until(i + 1);
        }
    }
    state.counters["per_lookup"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * chain,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (c->failed)
        state.SkipWithError("a query failed");
}

std::vector<std::string> batch_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < batch; ++i)
        names.push_back(bench_name(i));
    return names;
}

void BM_Batch200_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    static const std::vector<std::string> names = batch_names();
    for (auto _ : state) {
        resolver_wait.reset();
        for (const auto &n : names)
            start_fresh(n);
        resolver_wait.wait(batch);
    }
    if (resolver_wait.failed)
        state.SkipWithError("a lookup failed");
}

// The same 200 names, started on the loop thread by the handler of a
// socket that this thread pokes (a socket is watched without delay, where
// a timer would first be due a millisecond later), as a daemon that runs
// on the loop starts its lookups.
const std::vector<std::string> *loop_batch_names;

int start_loop_batch(int fd, int)
{
    char b[16];
    while (read(fd, b, sizeof b) > 0) {
    }
    for (const auto &n : *loop_batch_names)
        start_fresh(n);
    return 0;
}

void run_loop_batch(const std::vector<std::string> &names)
{
    loop_batch_names = &names;
    resolver_wait.reset();
    if (write(loop_trigger[1], "x", 1) != 1)
        std::abort();
    resolver_wait.wait(batch);
}

void BM_Batch200Loop_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    static const std::vector<std::string> names = batch_names();
    for (auto _ : state)
        run_loop_batch(names);
    if (resolver_wait.failed)
        state.SkipWithError("a lookup failed");
}

// The least that any resolver with a socket of its own per attempt does
// (the resolver's rule; c-ares shares one socket among its queries): for
// every name a new non-blocking socket and one query (dns_query_async),
// select until each reply is read, then close. No lookups, no cache, no
// loop: what the resolver costs beyond this is its own.
void raw_lookups(const std::vector<std::string> &names)
{
    std::vector<int> open_fds;
    for (const auto &n : names) {
        int fd = -1;
        if (dns_query_async(n.c_str(), server_ip, &fd) != 0)
            std::abort();
        open_fds.push_back(fd);
    }
    uint8_t reply[DNS_PACKET_SIZE];
    size_t left = open_fds.size();
    while (left > 0) {
        fd_set r;
        FD_ZERO(&r);
        int max_fd = -1;
        for (int fd : open_fds)
            if (fd >= 0) {
                FD_SET(fd, &r);
                max_fd = std::max(max_fd, fd);
            }
        if (select(max_fd + 1, &r, nullptr, nullptr, nullptr) <= 0)
            continue;
        for (int &fd : open_fds) {
            if (fd < 0 || !FD_ISSET(fd, &r))
                continue;
            if (recv(fd, reply, sizeof reply, 0) > 0) {
                close(fd);
                fd = -1;
                --left;
            }
        }
    }
}

void BM_Uncached_raw(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    static const std::vector<std::string> one = {bench_name(0)};
    for (auto _ : state)
        raw_lookups(one);
}

void BM_Batch200_raw(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    static const std::vector<std::string> names = batch_names();
    for (auto _ : state)
        raw_lookups(names);
}

void BM_Batch200_cares(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    cares_client *c = cares();
    std::vector<std::string> names;
    for (int i = 0; i < batch; ++i)
        names.push_back(bench_name(i));
    for (auto _ : state) {
        c->done = c->failed = 0;
        for (const auto &n : names)
            c->query(n.c_str());
        c->run_until(batch);
    }
    if (c->failed)
        state.SkipWithError("a query failed");
}

// Cached starts: keys (distinct user data) whose caches hold 8 addresses,
// each handed out 8 times, all on this thread under the resolver's lock.
void BM_CachedStart_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    constexpr int keys = 64;
    static bool filled = false;
    const char *name = "eight.bench";
    auto fill = [&] {
        resolver_wait.reset();
        for (intptr_t k = 1; k <= keys; ++k)
            dns_query_start(name, on_success, on_failure, reinterpret_cast<void *>(k));
        resolver_wait.wait(keys);
        // The first address of each went out with the reply.
    };
    if (!filled) {
        fill();
        filled = true;
    }
    intptr_t k = 1;
    int handed = 1;
    for (auto _ : state) {
        dns_query_start(name, on_success, on_failure, reinterpret_cast<void *>(k));
        if (++k > keys) {
            k = 1;
            if (++handed == DNS_MAX_ADDRS) {
                state.PauseTiming();
                for (intptr_t j = 1; j <= keys; ++j)
                    dns_query_free(name, on_success, on_failure, reinterpret_cast<void *>(j));
                fill();
                handed = 1;
                state.ResumeTiming();
            }
        }
    }
}

void BM_CachedStart_cares(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    cares_client *c = cares();
    for (auto _ : state) {
        c->done = c->failed = 0;
        c->query("eight.bench");
        c->run_until(1);
    }
    if (c->failed)
        state.SkipWithError("a query failed");
}

BENCHMARK(BM_Uncached_sysutil)->UseRealTime();
BENCHMARK(BM_UncachedSpin_sysutil)->UseRealTime();
BENCHMARK(BM_Uncached_cares)->UseRealTime();
BENCHMARK(BM_UncachedChain_sysutil)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncachedChain_cares)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch200_sysutil)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch200Loop_sysutil)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch200_cares)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uncached_raw)->UseRealTime();
BENCHMARK(BM_Batch200_raw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedStart_sysutil)->UseRealTime();
BENCHMARK(BM_CachedStart_cares)->UseRealTime();

// ---- --count WHO CASE N: N lookups of one case, one at a time
// ("uncached") or 200 together ("batch"), between two getppid() calls
// that mark the measured window for strace and with callgrind's
// instrumentation on for exactly that window. WHO is sysutil-thread
// (started from this thread), sysutil-loop (started on the loop thread)
// or cares.
void mark_window() { syscall(SYS_getppid); }

// Context switches of every thread of this process so far (dnsmasq is a
// process of its own and not counted), from /proc: voluntary ones (a
// thread that blocks: on a lock, a wait, select) and involuntary ones (a
// thread preempted, for instance by a thread that it woke).
struct switches {
    long voluntary = 0;
    long involuntary = 0;
};

switches count_switches()
{
    switches s;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return s;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f)
            continue;
        char line[128];
        long v;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1)
                s.voluntary += v;
            else if (std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1)
                s.involuntary += v;
        }
        std::fclose(f);
    }
    closedir(d);
    return s;
}

int count_mode(const std::string &who, const std::string &what, int n)
{
    if (!setup() || !cares()) {
        std::fprintf(stderr, "setup: %s\n", setup_error.c_str());
        remove_wake_socket_file();
        return 1;
    }
    const bool batched = what == "batch";
    if ((what != "uncached" && !batched) || n <= 0 || (batched && n % batch != 0))
        return 2;
    static const std::vector<std::string> names = batch_names();
    static const std::string one = bench_name(0);
    cares_client *c = cares();
    std::function<void()> run_one;
    if (who == "sysutil-thread" && !batched) {
        run_one = [&] {
            resolver_wait.reset();
            start_fresh(one);
            resolver_wait.wait(1);
        };
    } else if (who == "sysutil-thread") {
        run_one = [&] {
            resolver_wait.reset();
            for (const auto &name : names)
                start_fresh(name);
            resolver_wait.wait(batch);
        };
    } else if (who == "sysutil-loop" && batched) {
        run_one = [&] { run_loop_batch(names); };
    } else if (who == "cares" && !batched) {
        run_one = [&] {
            c->done = c->failed = 0;
            c->query(one.c_str());
            c->run_until(1);
        };
    } else if (who == "cares") {
        run_one = [&] {
            c->done = c->failed = 0;
            for (const auto &name : names)
                c->query(name.c_str());
            c->run_until(batch);
        };
    } else if (who != "sysutil-loop") {
        return 2;
    }
    // sysutil-loop, one at a time: one chain of n lookups, each started by
    // the previous one's success callback.
    auto chain_of = [](int len) {
        resolver_wait.reset();
        chain_left = len;
        dns_query_start(chain_name, on_chain_success, on_chain_failure, nullptr);
        resolver_wait.wait(1);
    };
    const int rounds = batched ? n / batch : n;
    // Warm-up: the same work once, so that every path has run before.
    if (run_one) {
        for (int i = 0; i < (batched ? 1 : 20); ++i)
            run_one();
    } else {
        chain_of(20);
    }
    const switches before = count_switches();
    mark_window();
    callgrind_measured([&] {
        if (run_one) {
            for (int i = 0; i < rounds; ++i)
                run_one();
        } else {
            chain_of(n);
        }
    });
    mark_window();
    const switches after = count_switches();
    const bool failed = resolver_wait.failed.load() != 0 || c->failed != 0;
    std::fprintf(stderr, "counted %d lookups%s\n", n, failed ? ", some failed" : "");
    std::printf("context switches per lookup: %.2f voluntary, %.2f involuntary\n",
                static_cast<double>(after.voluntary - before.voluntary) / n,
                static_cast<double>(after.involuntary - before.involuntary) / n);
    std::fflush(stdout); // _Exit flushes nothing
    server.stop();
    remove_wake_socket_file();
    std::_Exit(failed ? 1 : 0); // the loop thread never returns: end here
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--count") == 0)
        return count_mode(argv[2], argv[3], std::atoi(argv[4]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.stop();
    remove_wake_socket_file();
    return 0;
}
