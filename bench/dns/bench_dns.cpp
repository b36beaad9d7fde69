// The resolver against c-ares, both asking the same dnsmasq on loopback
// (127.53.9.1, local records only, no upstream):
//   - one uncached name, start to first address (the starting thread
//     sleeping on a condition variable, or spinning), and chains of them
//     started from the loop thread;
//   - 200 distinct names started together, until all have an address;
//   - a cached start (the resolver's hand-out) against the same query
//     through c-ares (which keeps no cache).
// The resolver gets the dnsmasq address from its provider and no fallback
// servers, so that both send one query per name to one server.
// Needs root (port 53) and dnsmasq; otherwise every benchmark reports an
// error. Nothing is ever sent off the machine: both clients are checked to
// know only loopback servers.
#include <benchmark/benchmark.h>

#include <ares.h>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/select.h>
#include <thread>
#include <vector>

#include "dns.h"
#include "dns/resolver_internal.h"
#include "inetd.h"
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

std::string bench_name(int i) { return "n" + std::to_string(i) + ".bench"; }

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
    inet_pton(AF_INET, server_addr, &server_ip);
    inet_init();
    dns_list_init();
    register_get_dns_server_handle(provider);
    sysutil::dns::set_fallbacks(nullptr, 0);
    std::thread([] { inet_start_loop(); }).detach();
    return true;
}

// Completion counting for the resolver's callbacks (on the loop thread).
struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    int failed = 0;
    void reset()
    {
        std::lock_guard<std::mutex> g(mu);
        done = failed = 0;
    }
    void wait(int n)
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return done >= n; });
    }
};

waiter resolver_wait;
std::atomic<uint32_t> last_addr{0};

void on_success(uint32_t addr, void *)
{
    last_addr.store(addr, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(resolver_wait.mu);
    ++resolver_wait.done;
    resolver_wait.cv.notify_all();
}

void on_failure(void *, int)
{
    std::lock_guard<std::mutex> g(resolver_wait.mu);
    ++resolver_wait.failed;
    ++resolver_wait.done;
    resolver_wait.cv.notify_all();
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
    const std::string name = bench_name(0);
    for (auto _ : state) {
        resolver_wait.reset();
        dns_query_start(name.c_str(), on_success, on_failure, nullptr);
        resolver_wait.wait(1);
        // The next start must not find the cache.
        dns_query_free(name.c_str(), on_success, on_failure, nullptr);
    }
    if (resolver_wait.failed)
        state.SkipWithError("a lookup failed");
}

// The same, with the starting thread spinning on the completion count
// instead of sleeping on a condition variable: the difference to the
// above is the cost of waking the waiting thread, not of the resolver.
std::atomic<int> spin_done{0};
void on_spin_success(uint32_t, void *) { spin_done.fetch_add(1, std::memory_order_release); }
void on_spin_failure(void *, int) { spin_done.fetch_add(1000000, std::memory_order_release); }

void BM_UncachedSpin_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    const std::string name = bench_name(2);
    int want = 0;
    spin_done = 0;
    for (auto _ : state) {
        ++want;
        dns_query_start(name.c_str(), on_spin_success, on_spin_failure, nullptr);
        while (spin_done.load(std::memory_order_acquire) < want)
            ;
        dns_query_free(name.c_str(), on_spin_success, on_spin_failure, nullptr);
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
    std::lock_guard<std::mutex> g(resolver_wait.mu);
    ++resolver_wait.done;
    resolver_wait.cv.notify_all();
}

void on_chain_failure(void *, int)
{
    std::lock_guard<std::mutex> g(resolver_wait.mu);
    ++resolver_wait.failed;
    ++resolver_wait.done;
    resolver_wait.cv.notify_all();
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

void BM_Batch200_sysutil(benchmark::State &state)
{
    SETUP_OR_SKIP(state);
    std::vector<std::string> names;
    for (int i = 0; i < batch; ++i)
        names.push_back(bench_name(i));
    for (auto _ : state) {
        resolver_wait.reset();
        for (const auto &n : names)
            dns_query_start(n.c_str(), on_success, on_failure, nullptr);
        resolver_wait.wait(batch);
        state.PauseTiming();
        for (const auto &n : names)
            dns_query_free(n.c_str(), on_success, on_failure, nullptr);
        state.ResumeTiming();
    }
    if (resolver_wait.failed)
        state.SkipWithError("a lookup failed");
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
BENCHMARK(BM_Batch200_cares)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedStart_sysutil)->UseRealTime();
BENCHMARK(BM_CachedStart_cares)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.stop();
    return 0;
}
