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
// BM_ring_rounds sets the ring buffer beside its own earlier code, from
// before the writer kept an index of its units (scanning/, built into this
// program under other names) and, with one reader, beside spsc_queue
// consumed in place: in interleaved rounds on the same reader threads,
// with medians and quartiles over the rounds (see there). Where threads
// land and where the allocations fall move one run's figures by 10 % and
// more on a shared machine; the rounds are how this program compares the
// two codes.
//
// With --count ring|scan|spsc UNIT N the program instead hands N units of
// UNIT bytes from writer to reader on one thread (reserve, fill, publish,
// take, read, release; for the queue: fill, push, consume in place), with
// callgrind's instrumentation on for exactly those units after a warm-up,
// for the instructions per unit (see instructions.sh); scan is the earlier
// code.
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "measured.h"
#include "ringbuffer.h"
#include "scanning/scanning.h"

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

// Reader threads that run one job after another: the variants that an
// iteration of the rounds compares run on the same threads, and so mostly
// on the same cores, which decide much of the time a unit takes.
class crew {
public:
    explicit crew(int n) : n_(n)
    {
        for (int i = 0; i < n; i++)
            threads_.emplace_back([this, i] { work(i); });
    }

    ~crew()
    {
        start(nullptr);
        for (std::thread &t : threads_)
            t.join();
    }

    crew(const crew &) = delete;
    crew &operator=(const crew &) = delete;

    int size() const { return n_; }

    // Has every thread run job(i) once; returns at once.
    void start(std::function<void(int)> job)
    {
        job_ = std::move(job);
        started_.fetch_add(1, std::memory_order_release);
    }

    // Returns once every thread has finished the job started last.
    void wait()
    {
        const uint64_t want = started_.load(std::memory_order_relaxed) * n_;
        backoff b;
        while (finished_.load(std::memory_order_acquire) != want)
            b.wait();
    }

private:
    int n_;
    std::vector<std::thread> threads_;
    std::function<void(int)> job_;
    std::atomic<uint64_t> started_{0};
    std::atomic<uint64_t> finished_{0};

    void work(int i)
    {
        for (uint64_t seen = 1;; seen++) {
            backoff b;
            while (started_.load(std::memory_order_acquire) < seen)
                b.wait();
            if (!job_)
                return;
            job_(i);
            finished_.fetch_add(1, std::memory_order_release);
        }
    }
};

void set_counters(benchmark::State &state, uint32_t unit, bool lost)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * unit);
    if (lost)
        state.SkipWithError("a reader missed a unit");
}

// ---------------------------------------------------------------- ring buffer

// The operations the benchmark calls: of the library, and of the ring
// buffer as it was before the writer kept an index of its units
// (scanning/, built into this program under other names).
struct current_ring {
    static constexpr auto create = &ringbuffer_create;
    static constexpr auto destroy = &ringbuffer_destroy;
    static constexpr auto attach = &ringbuffer_attach;
    static constexpr auto detach = &ringbuffer_detach;
    static constexpr auto reserve = &ringbuffer_get_empty_buffer;
    static constexpr auto push = &ringbuffer_push_unit;
    static constexpr auto latest = &ringbuffer_get_latest_unit;
    static constexpr auto next = &ringbuffer_get_next_unit;
    static constexpr auto put = &ringbuffer_put_unit;
};

struct scanning_ring {
    static constexpr auto create = &scan_ringbuffer_create;
    static constexpr auto destroy = &scan_ringbuffer_destroy;
    static constexpr auto attach = &scan_ringbuffer_attach;
    static constexpr auto detach = &scan_ringbuffer_detach;
    static constexpr auto reserve = &scan_ringbuffer_get_empty_buffer;
    static constexpr auto push = &scan_ringbuffer_push_unit;
    static constexpr auto latest = &scan_ringbuffer_get_latest_unit;
    static constexpr auto next = &scan_ringbuffer_get_next_unit;
    static constexpr auto put = &scan_ringbuffer_put_unit;
};

// One writer (the calling thread) and the readers of a crew on a buffer
// of kCapacity units of `unit` bytes. The readers start from a first unit
// and follow every later one until the stream ends.
template <class Api>
class ring_stream {
public:
    ring_stream(crew &readers, uint32_t unit) : crew_(readers), unit_(unit), win_{prog_}
    {
        const int nreaders = readers.size();
        const int32_t key = next_key();
        rb_ = Api::create(key, unit * kCapacity, kCapacity);
        if (!rb_) {
            lost_ = true;
            return;
        }
        // A first unit (seq 1) for the readers to start from with latest.
        ringbuffer_block blk{};
        Api::reserve(rb_, unit, &blk);
        produce(blk.data, unit, 1);
        Api::push(rb_, &blk);
        for (int i = 0; i < nreaders; i++)
            prog_.push_back(std::make_unique<progress>());
        readers.start([this, key](int i) { read(key, *prog_[i]); });
        while (ready_.load() < nreaders)
            sched_yield();
    }

    ~ring_stream()
    {
        if (rb_) {
            last_.store(seq_, std::memory_order_release);
            crew_.wait();
            Api::destroy(rb_);
        }
    }

    ring_stream(const ring_stream &) = delete;
    ring_stream &operator=(const ring_stream &) = delete;

    // Reserves, fills and publishes the next unit, once every reader is
    // less than kWindow units behind.
    void publish()
    {
        win_.wait_for_room(seq_);
        ringbuffer_block blk{};
        backoff b;
        while (Api::reserve(rb_, unit_, &blk) != 0)
            b.wait();
        produce(blk.data, unit_, seq_ + 1);
        Api::push(rb_, &blk);
        seq_++;
    }

    // Returns once every reader has taken every unit published.
    void drain()
    {
        backoff b;
        for (const auto &p : prog_)
            while (p->consumed.load(std::memory_order_acquire) != seq_)
                b.wait();
    }

    bool lost() const { return lost_.load(); }

private:
    crew &crew_;
    uint32_t unit_;
    ringbuffer *rb_ = nullptr;
    uint64_t seq_ = 1;
    std::vector<std::unique_ptr<progress>> prog_;
    window_guard win_;
    std::atomic<uint64_t> last_{UINT64_MAX};
    std::atomic<bool> lost_{false};
    std::atomic<int> ready_{0};

    void read(int32_t key, progress &mine)
    {
        ringbuffer_reader r{};
        Api::attach(key, &r);
        ringbuffer_unit_info info{};
        if (Api::latest(&r, &info) != 0 || r.seq != 1)
            lost_ = true;
        else
            Api::put(&r, &info);
        mine.consumed.store(1, std::memory_order_release);
        ready_++;
        backoff b;
        for (;;) {
            int rc = Api::next(&r, &info);
            if (rc == 0) {
                if (!consume(info.data, info.length, r.seq))
                    lost_ = true;
                Api::put(&r, &info);
                mine.consumed.store(r.seq, std::memory_order_release);
                b.spins = 0;
                continue;
            }
            if (rc != RB_ERR_NO_NEW_UNIT) {
                lost_ = true;
                break;
            }
            if (r.seq == last_.load(std::memory_order_acquire))
                break;
            b.wait();
        }
        Api::detach(&r);
    }
};

void BM_ringbuffer(benchmark::State &state)
{
    const auto unit = static_cast<uint32_t>(state.range(0));
    const auto nreaders = static_cast<int>(state.range(1));
    crew readers(nreaders);
    bool lost;
    {
        ring_stream<current_ring> s(readers, unit);
        if (s.lost()) {
            state.SkipWithError("ringbuffer_create");
            return;
        }
        for (auto _ : state)
            s.publish();
        s.drain();
        lost = s.lost();
    }
    set_counters(state, unit, lost);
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

// ---------------------------------------------------------------- rounds

// The queue consumed in place, as a stream like ring_stream (one reader).
template <uint32_t Unit>
class spsc_stream {
public:
    explicit spsc_stream(crew &readers)
        : crew_(readers), q_(std::make_unique<queue>(kCapacity)),
          staging_(std::make_unique<element>())
    {
        readers.start([this](int i) {
            if (i == 0)
                read();
        });
    }

    ~spsc_stream()
    {
        last_.store(seq_, std::memory_order_release);
        crew_.wait();
    }

    spsc_stream(const spsc_stream &) = delete;
    spsc_stream &operator=(const spsc_stream &) = delete;

    void publish()
    {
        seq_++;
        produce(staging_->data(), Unit, seq_);
        backoff b;
        while (!q_->push(*staging_))
            b.wait();
    }

    void drain()
    {
        backoff b;
        while (consumed_.load(std::memory_order_acquire) != seq_)
            b.wait();
    }

    bool lost() const { return lost_.load(); }

private:
    using element = std::array<uint8_t, Unit>;
    using queue = boost::lockfree::spsc_queue<element>;
    crew &crew_;
    std::unique_ptr<queue> q_;
    std::unique_ptr<element> staging_;
    uint64_t seq_ = 0;
    alignas(64) std::atomic<uint64_t> consumed_{0};
    std::atomic<uint64_t> last_{UINT64_MAX};
    std::atomic<bool> lost_{false};

    void read()
    {
        uint64_t want = 1;
        backoff b;
        for (;;) {
            bool intact = true;
            if (q_->consume_one([&](const element &e) { intact = consume(e.data(), Unit, want); })) {
                if (!intact)
                    lost_ = true;
                consumed_.store(want, std::memory_order_release);
                want++;
                b.spins = 0;
                continue;
            }
            if (want - 1 == last_.load(std::memory_order_acquire))
                break;
            b.wait();
        }
    }
};

// Units per round and, before them, units to warm the caches and the
// data area's pages.
constexpr uint64_t kRoundUnits = 16384;
constexpr uint64_t kWarmUnits = 4 * kCapacity;

// One round: a fresh stream, warmed, then the time per unit of
// kRoundUnits units until every reader has taken the last; negative when
// a unit went missing.
template <class Stream, class... Args>
double round_seconds(crew &readers, Args... args)
{
    // Where the buffer's record and data area fall (against each other,
    // the pages and the other allocations) moves the time per unit by
    // several per cent; a block of a size that changes from round to round
    // in front of them spreads every variant over many placements.
    static unsigned shift = 0;
    shift = (shift + 7) % 64;
    const std::unique_ptr<uint8_t[]> in_front(new uint8_t[16 + shift * 80]);
    benchmark::DoNotOptimize(in_front.get());
    Stream s(readers, args...);
    if (s.lost())
        return -1;
    for (uint64_t i = 0; i < kWarmUnits; i++)
        s.publish();
    s.drain();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kRoundUnits; i++)
        s.publish();
    s.drain();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return s.lost() ? -1 : d.count() / kRoundUnits;
}

// The lower quartile, median and upper quartile of `v` (interpolated).
std::array<double, 3> quartiles(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        const double x = q * static_cast<double>(v.size() - 1);
        const auto i = static_cast<std::size_t>(x);
        const double f = x - static_cast<double>(i);
        return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
    };
    return {at(0.25), at(0.5), at(0.75)};
}

// The current ring buffer, the one before the writer's index ("scan") and,
// with one reader, spsc_queue consumed in place, in interleaved rounds:
// every iteration runs one round of each, the order turning by one each
// time, so that the load of a shared machine falls alike on all. The
// counters give each one's median time per unit and its quartiles over
// the rounds (<name>_s, <name>_q1_s, <name>_q3_s), and the median over the
// iterations of the scanning code's time divided by the current one's in
// the same iteration (scan_ratio; spsc_ratio likewise, below 1.0 where
// the queue is faster).
template <uint32_t Unit>
void BM_ring_rounds(benchmark::State &state)
{
    const auto nreaders = static_cast<int>(state.range(0));
    using fn = double (*)(crew &);
    struct variant {
        const char *name;
        fn round;
        std::vector<double> seconds;
    };
    std::vector<variant> variants = {
        {"current", [](crew &c) { return round_seconds<ring_stream<current_ring>>(c, Unit); }, {}},
        {"scan", [](crew &c) { return round_seconds<ring_stream<scanning_ring>>(c, Unit); }, {}},
    };
    if (nreaders == 1)
        variants.push_back({"spsc", [](crew &c) { return round_seconds<spsc_stream<Unit>>(c); }, {}});
    std::size_t turn = 0;
    for (auto _ : state) {
        crew readers(nreaders);
        double total = 0;
        for (std::size_t k = 0; k < variants.size(); k++) {
            variant &v = variants[(turn + k) % variants.size()];
            const double s = v.round(readers);
            if (s < 0) {
                state.SkipWithError("a reader missed a unit");
                return;
            }
            v.seconds.push_back(s);
            total += s * kRoundUnits;
        }
        turn++;
        state.SetIterationTime(total);
    }
    const std::vector<double> &cur = variants[0].seconds;
    for (const variant &v : variants) {
        const auto q = quartiles(v.seconds);
        const std::string name = v.name;
        state.counters[name + "_s"] = q[1];
        state.counters[name + "_q1_s"] = q[0];
        state.counters[name + "_q3_s"] = q[2];
        if (&v == &variants[0])
            continue;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < cur.size(); i++)
            ratios.push_back(v.seconds[i] / cur[i]);
        state.counters[name + "_ratio"] = quartiles(ratios)[1];
    }
    state.counters["rounds"] = static_cast<double>(cur.size());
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
BENCHMARK_TEMPLATE(BM_ring_rounds, 64)->Name("BM_ring_rounds/unit:64")->ArgName("readers")->Arg(1)->Arg(4)->UseManualTime();
BENCHMARK_TEMPLATE(BM_ring_rounds, 1024)->Name("BM_ring_rounds/unit:1024")->ArgName("readers")->Arg(1)->Arg(4)->UseManualTime();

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
template <class Api>
bool count_ring(uint32_t unit, long warm, long n)
{
    const int32_t key = next_key();
    ringbuffer *rb = Api::create(key, unit * kCapacity, kCapacity);
    ringbuffer_reader r{};
    if (!rb || Api::attach(key, &r) != 0)
        return false;
    bool ok = true;
    uint64_t seq = 0;
    auto units = [&](long count) {
        for (long i = 0; i < count; i++) {
            ringbuffer_block blk{};
            if (Api::reserve(rb, unit, &blk) != 0) {
                ok = false;
                return;
            }
            produce(blk.data, unit, ++seq);
            Api::push(rb, &blk);
            ringbuffer_unit_info info{};
            const int rc = seq == 1 ? Api::latest(&r, &info)
                                    : Api::next(&r, &info);
            if (rc != 0 || !consume(info.data, info.length, seq))
                ok = false;
            Api::put(&r, &info);
        }
    };
    units(warm);
    callgrind_measured([&] { units(n); });
    Api::detach(&r);
    Api::destroy(rb);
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
        ok = count_ring<current_ring>(unit, warm, n);
    else if (who == "scan")
        ok = count_ring<scanning_ring>(unit, warm, n);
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
