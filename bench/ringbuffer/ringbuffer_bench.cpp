// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// One writer handing units to 1 or 4 readers: the ring buffer (in place,
// no copy) against two copying peers measured in the same run:
//   spsc_pop    boost::lockfree::spsc_queue whose elements are copies of
//               the units (single reader only); the reader pops each into
//               a buffer of its own: two copies per unit;
//   spsc_inplace the same queue, but the reader consumes each element
//               where it lies (consume_one): one copy per unit;
//   mutex_copy  a mutex + condition variable queue of copied buffers: the
//               writer copies each unit once into a pooled buffer that all
//               readers share (reference counted), readers consume it in
//               place, so one copy per unit whatever the reader count.
// In every variant the writer produces each unit by writing all of its
// bytes (an 8-byte sequence number and a payload fill): the ring buffer in
// its reserved block, the peers in a staging buffer that they then copy.
// Readers check the sequence number and read the unit's last byte. Every
// variant keeps the writer at most kWindow units ahead of its slowest
// reader, so every reader receives every unit, and all queues hold
// kCapacity units. Busy waits spin briefly and then yield.
//
// One benchmark iteration is one unit published and received by every
// reader; items/s is units/s and bytes/s is units/s times the unit size.
// After the runs a table gives each variant's rate and the ring buffer's
// ratio to the best copying peer for the same unit size and reader count.
//
// With --count ring|spsc UNIT N the program instead hands N units of UNIT
// bytes from writer to reader on one thread (reserve, fill, publish, take,
// read, release; for the queue: fill, push, consume in place), with
// callgrind's instrumentation on for exactly those units after a warm-up,
// for the instructions per unit (see instructions.sh).
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "measured.h"
#include "ringbuffer.h"

namespace {

constexpr uint32_t kCapacity = 64;
constexpr uint64_t kWindow = 48;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins a little, then gives the core away.
struct backoff {
    unsigned spins = 0;
    void wait()
    {
        if (++spins < 64)
            cpu_relax();
        else
            sched_yield();
    }
};

struct alignas(64) progress {
    std::atomic<uint64_t> consumed{0};
};

inline void produce(uint8_t *dst, uint32_t len, uint64_t seq)
{
    std::memcpy(dst, &seq, sizeof seq);
    std::memset(dst + sizeof seq, static_cast<int>(seq & 0xFF), len - sizeof seq);
}

// What every reader does with a unit: check it is the expected one and
// read its end.
inline bool consume(const uint8_t *p, uint32_t len, uint64_t want)
{
    uint64_t seq;
    std::memcpy(&seq, p, sizeof seq);
    benchmark::DoNotOptimize(p[len - 1]);
    return seq == want;
}

// Smallest consumed count, refreshed only when the cached value says the
// window is full, so that the writer does not read the readers' counters
// on every unit.
struct window_guard {
    const std::vector<std::unique_ptr<progress>> &readers;
    uint64_t cached_min = 0;

    void wait_for_room(uint64_t published)
    {
        backoff b;
        while (published - cached_min >= kWindow) {
            uint64_t m = UINT64_MAX;
            for (const auto &r : readers)
                m = std::min(m, r->consumed.load(std::memory_order_acquire));
            cached_min = m;
            if (published - cached_min < kWindow)
                break;
            b.wait();
        }
    }
};

int32_t next_key()
{
    static int32_t key = 0x7B00;
    return key++;
}

void set_counters(benchmark::State &state, uint32_t unit, bool lost)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * unit);
    if (lost)
        state.SkipWithError("a reader missed a unit");
}

// ---------------------------------------------------------------- ring buffer

void BM_ringbuffer(benchmark::State &state)
{
    const auto unit = static_cast<uint32_t>(state.range(0));
    const auto nreaders = static_cast<int>(state.range(1));
    const int32_t key = next_key();
    ringbuffer *rb = ringbuffer_create(key, unit * kCapacity, kCapacity);
    if (!rb) {
        state.SkipWithError("ringbuffer_create");
        return;
    }
    // A first unit (seq 1) for the readers to start from with latest.
    ringbuffer_block blk{};
    ringbuffer_get_empty_buffer(rb, unit, &blk);
    produce(blk.data, unit, 1);
    ringbuffer_push_unit(rb, &blk);

    std::vector<std::unique_ptr<progress>> prog;
    for (int i = 0; i < nreaders; i++)
        prog.push_back(std::make_unique<progress>());
    std::atomic<uint64_t> last{UINT64_MAX};
    std::atomic<bool> lost{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < nreaders; i++) {
        threads.emplace_back([&, i] {
            ringbuffer_reader r{};
            ringbuffer_attach(key, &r);
            ringbuffer_unit_info info{};
            if (ringbuffer_get_latest_unit(&r, &info) != 0 || r.seq != 1)
                lost = true;
            else
                ringbuffer_put_unit(&r, &info);
            prog[i]->consumed.store(1, std::memory_order_release);
            ready++;
            backoff b;
            for (;;) {
                int rc = ringbuffer_get_next_unit(&r, &info);
                if (rc == 0) {
                    if (!consume(info.data, info.length, r.seq))
                        lost = true;
                    ringbuffer_put_unit(&r, &info);
                    prog[i]->consumed.store(r.seq, std::memory_order_release);
                    b.spins = 0;
                    continue;
                }
                if (rc != RB_ERR_NO_NEW_UNIT) {
                    lost = true;
                    break;
                }
                if (r.seq == last.load(std::memory_order_acquire))
                    break;
                b.wait();
            }
            ringbuffer_detach(&r);
        });
    }
    while (ready.load() < nreaders)
        sched_yield();

    window_guard win{prog};
    uint64_t seq = 1;
    for (auto _ : state) {
        win.wait_for_room(seq);
        backoff b;
        while (ringbuffer_get_empty_buffer(rb, unit, &blk) != 0)
            b.wait();
        produce(blk.data, unit, seq + 1);
        ringbuffer_push_unit(rb, &blk);
        seq++;
    }
    last.store(seq, std::memory_order_release);
    for (std::thread &t : threads)
        t.join();
    ringbuffer_destroy(rb);
    set_counters(state, unit, lost.load());
}

// ---------------------------------------------------------------- spsc_queue

// InPlace: the reader consumes the element inside the queue (consume_one),
// one copy per unit. Otherwise it pops a copy into a buffer of its own
// (pop), the queue's ordinary use: two copies per unit.
template <uint32_t Unit, bool InPlace>
void BM_spsc(benchmark::State &state)
{
    using element = std::array<uint8_t, Unit>;
    auto q = std::make_unique<boost::lockfree::spsc_queue<element>>(kCapacity);
    auto staging = std::make_unique<element>();
    auto mine = std::make_unique<element>();
    std::atomic<uint64_t> last{UINT64_MAX};
    std::atomic<bool> lost{false};
    std::thread reader([&] {
        uint64_t want = 1;
        backoff b;
        for (;;) {
            bool got, intact = true;
            if constexpr (InPlace) {
                got = q->consume_one([&](const element &e) { intact = consume(e.data(), Unit, want); });
            } else {
                got = q->pop(*mine);
                if (got)
                    intact = consume(mine->data(), Unit, want);
            }
            if (got) {
                if (!intact)
                    lost = true;
                want++;
                b.spins = 0;
                continue;
            }
            if (want - 1 == last.load(std::memory_order_acquire))
                break;
            b.wait();
        }
    });
    uint64_t seq = 0;
    for (auto _ : state) {
        seq++;
        produce(staging->data(), Unit, seq);
        backoff b;
        while (!q->push(*staging))
            b.wait();
    }
    last.store(seq, std::memory_order_release);
    reader.join();
    set_counters(state, Unit, lost.load());
}

// ---------------------------------------------------------------- mutex queue

struct shared_msg {
    std::atomic<int> refs{0};
    std::vector<uint8_t> data;
};

struct mutex_queue {
    std::mutex m;
    std::condition_variable not_empty, not_full;
    std::vector<shared_msg *> ring = std::vector<shared_msg *>(kCapacity);
    uint64_t head = 0;
    std::vector<uint64_t> cursor;
    std::vector<shared_msg *> free_list;

    uint64_t min_cursor() const { return *std::min_element(cursor.begin(), cursor.end()); }
};

void BM_mutex_copy(benchmark::State &state)
{
    const auto unit = static_cast<uint32_t>(state.range(0));
    const auto nreaders = static_cast<int>(state.range(1));
    mutex_queue q;
    q.cursor.assign(nreaders, 0);
    std::vector<std::unique_ptr<shared_msg>> pool;
    for (uint32_t i = 0; i < kCapacity + nreaders + 2; i++) {
        pool.push_back(std::make_unique<shared_msg>());
        pool.back()->data.resize(unit);
        q.free_list.push_back(pool.back().get());
    }
    std::vector<uint8_t> staging(unit);
    bool finished = false;
    std::atomic<bool> lost{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < nreaders; i++) {
        threads.emplace_back([&, i] {
            for (;;) {
                shared_msg *msg;
                uint64_t seq;
                {
                    std::unique_lock<std::mutex> g(q.m);
                    q.not_empty.wait(g, [&] { return q.head > q.cursor[i] || finished; });
                    if (q.head == q.cursor[i])
                        return;
                    seq = ++q.cursor[i];
                    msg = q.ring[(seq - 1) % kCapacity];
                }
                q.not_full.notify_one();
                if (!consume(msg->data.data(), unit, seq))
                    lost = true;
                if (msg->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    {
                        std::lock_guard<std::mutex> g(q.m);
                        q.free_list.push_back(msg);
                    }
                    q.not_full.notify_one();
                }
            }
        });
    }
    uint64_t seq = 0;
    for (auto _ : state) {
        seq++;
        produce(staging.data(), unit, seq);
        shared_msg *msg;
        {
            std::unique_lock<std::mutex> g(q.m);
            q.not_full.wait(g, [&] {
                return !q.free_list.empty() && q.head - q.min_cursor() < kWindow;
            });
            msg = q.free_list.back();
            q.free_list.pop_back();
        }
        std::memcpy(msg->data.data(), staging.data(), unit);
        msg->refs.store(nreaders, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> g(q.m);
            q.ring[q.head % kCapacity] = msg;
            q.head++;
        }
        q.not_empty.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(q.m);
        finished = true;
    }
    q.not_empty.notify_all();
    for (std::thread &t : threads)
        t.join();
    set_counters(state, unit, lost.load());
}

void unit_and_readers(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"unit", "readers"});
    b->ArgsProduct({{64, 1024, 65536}, {1, 4}});
    b->UseRealTime();
}

BENCHMARK(BM_ringbuffer)->Apply(unit_and_readers);
BENCHMARK(BM_mutex_copy)->Apply(unit_and_readers);
BENCHMARK_TEMPLATE(BM_spsc, 64, false)->Name("BM_spsc_pop/unit:64")->UseRealTime();
BENCHMARK_TEMPLATE(BM_spsc, 1024, false)->Name("BM_spsc_pop/unit:1024")->UseRealTime();
BENCHMARK_TEMPLATE(BM_spsc, 65536, false)->Name("BM_spsc_pop/unit:65536")->UseRealTime();
BENCHMARK_TEMPLATE(BM_spsc, 64, true)->Name("BM_spsc_inplace/unit:64")->UseRealTime();
BENCHMARK_TEMPLATE(BM_spsc, 1024, true)->Name("BM_spsc_inplace/unit:1024")->UseRealTime();
BENCHMARK_TEMPLATE(BM_spsc, 65536, true)->Name("BM_spsc_inplace/unit:65536")->UseRealTime();

// Collects the rates and prints the ratio table after the usual output.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            // With --benchmark_repetitions the table uses the medians.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end())
                continue;
            rates_[r.benchmark_name()] = it->second.value;
        }
    }

    void print_ratios() const
    {
        std::printf("\nunits/s (bytes/s = units/s x unit); ratio = ring buffer / peer\n");
        std::printf("%-6s %-7s %12s %12s %12s %12s %11s %8s %8s %8s %8s\n", "unit", "readers",
                    "ring", "spsc_pop", "spsc_inpl", "mutex", "ring MB/s", "/pop", "/inpl",
                    "/mutex", "/best");
        for (int unit : {64, 1024, 65536}) {
            for (int readers : {1, 4}) {
                const std::string u = "/unit:" + std::to_string(unit);
                const std::string args = u + "/readers:" + std::to_string(readers) + "/real_time";
                const double ring = rate("BM_ringbuffer" + args);
                const double mutex = rate("BM_mutex_copy" + args);
                const double pop = readers == 1 ? rate("BM_spsc_pop" + u + "/real_time") : 0;
                const double inpl = readers == 1 ? rate("BM_spsc_inplace" + u + "/real_time") : 0;
                const double best = std::max({pop, inpl, mutex});
                std::printf("%-6d %-7d %12.0f %12s %12s %12.0f %11.1f %8s %8s %8s %8s\n", unit,
                            readers, ring, num(pop, "%.0f").c_str(), num(inpl, "%.0f").c_str(),
                            mutex, ring * unit / 1e6, ratio(ring, pop).c_str(),
                            ratio(ring, inpl).c_str(), ratio(ring, mutex).c_str(),
                            ratio(ring, best).c_str());
            }
        }
    }

private:
    std::map<std::string, double> rates_;

    double rate(const std::string &name) const
    {
        auto it = rates_.find(name + "_median");
        if (it == rates_.end())
            it = rates_.find(name);
        return it == rates_.end() ? 0 : it->second;
    }
    static std::string num(double v, const char *f)
    {
        if (v <= 0)
            return "-";
        char buf[32];
        std::snprintf(buf, sizeof buf, f, v);
        return buf;
    }
    static std::string ratio(double a, double b) { return b > 0 ? num(a / b, "%.2f") : "-"; }
};

// ---------------------------------------------------------------- --count

// One thread, writer and reader in turn; false when a unit went missing.
bool count_ring(uint32_t unit, long warm, long n)
{
    const int32_t key = next_key();
    ringbuffer *rb = ringbuffer_create(key, unit * kCapacity, kCapacity);
    ringbuffer_reader r{};
    if (!rb || ringbuffer_attach(key, &r) != 0)
        return false;
    bool ok = true;
    uint64_t seq = 0;
    auto units = [&](long count) {
        for (long i = 0; i < count; i++) {
            ringbuffer_block blk{};
            if (ringbuffer_get_empty_buffer(rb, unit, &blk) != 0) {
                ok = false;
                return;
            }
            produce(blk.data, unit, ++seq);
            ringbuffer_push_unit(rb, &blk);
            ringbuffer_unit_info info{};
            const int rc = seq == 1 ? ringbuffer_get_latest_unit(&r, &info)
                                    : ringbuffer_get_next_unit(&r, &info);
            if (rc != 0 || !consume(info.data, info.length, seq))
                ok = false;
            ringbuffer_put_unit(&r, &info);
        }
    };
    units(warm);
    callgrind_measured([&] { units(n); });
    ringbuffer_detach(&r);
    ringbuffer_destroy(rb);
    return ok;
}

template <uint32_t Unit>
bool count_spsc(long warm, long n)
{
    using element = std::array<uint8_t, Unit>;
    auto q = std::make_unique<boost::lockfree::spsc_queue<element>>(kCapacity);
    auto staging = std::make_unique<element>();
    bool ok = true;
    uint64_t seq = 0;
    auto units = [&](long count) {
        for (long i = 0; i < count; i++) {
            produce(staging->data(), Unit, ++seq);
            if (!q->push(*staging) ||
                !q->consume_one([&](const element &e) { ok = consume(e.data(), Unit, seq) && ok; }))
                ok = false;
        }
    };
    units(warm);
    callgrind_measured([&] { units(n); });
    return ok;
}

int count_mode(const std::string &who, uint32_t unit, long n)
{
    const long warm = 4 * kCapacity;
    bool ok;
    if (who == "ring")
        ok = count_ring(unit, warm, n);
    else if (who == "spsc" && unit == 64)
        ok = count_spsc<64>(warm, n);
    else if (who == "spsc" && unit == 1024)
        ok = count_spsc<1024>(warm, n);
    else
        return 2;
    std::fprintf(stderr, "counted %ld units\n", n);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--count") == 0)
        return count_mode(argv[2], static_cast<uint32_t>(std::atol(argv[3])), std::atol(argv[4]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
