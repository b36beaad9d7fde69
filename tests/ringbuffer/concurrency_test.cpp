// One writer and four readers on real threads (built for ThreadSanitizer as
// well): every unit carries its own sequence number and a checksum, and a
// reader checks each unit when it takes it and again when it releases it,
// so a unit overwritten under a hold is caught by the bytes (and by TSan as
// a race). Meanwhile a fifth thread keeps registering and removing
// callbacks, and the readers walk a latest-callback list under that churn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "rb_fixture.h"
#include "ringbuffer.h"

using namespace rbtest;

namespace {

constexpr uint32_t kUnits = 10000;
constexpr int kReaders = 4;
constexpr uint32_t kHeader = 12; // seq, length, checksum
constexpr auto kDeadline = std::chrono::seconds(60);

uint32_t unit_size(uint32_t seq)
{
    return kHeader + 4 + (seq * 37u) % 1009u;
}

uint8_t pattern(uint32_t seq, uint32_t j)
{
    return static_cast<uint8_t>(seq * 131u + j * 7u + (j >> 8));
}

uint32_t checksum(const uint8_t *p, uint32_t n)
{
    uint32_t s = 2166136261u;
    for (uint32_t i = 0; i < n; i++)
        s = (s ^ p[i]) * 16777619u;
    return s;
}

void fill_unit(uint8_t *data, uint32_t seq, uint32_t length)
{
    for (uint32_t j = kHeader; j < length; j++)
        data[j] = pattern(seq, j);
    const uint32_t sum = checksum(data + kHeader, length - kHeader);
    std::memcpy(data, &seq, 4);
    std::memcpy(data + 4, &length, 4);
    std::memcpy(data + 8, &sum, 4);
}

// Empty when the unit is intact and is the unit `seq`.
std::string check_unit(const ringbuffer_unit_info &info, uint32_t seq)
{
    if (info.length < kHeader)
        return "short unit";
    uint32_t h_seq, h_len, h_sum;
    std::memcpy(&h_seq, info.data, 4);
    std::memcpy(&h_len, info.data + 4, 4);
    std::memcpy(&h_sum, info.data + 8, 4);
    if (h_seq != seq)
        return "unit carries seq " + std::to_string(h_seq) + ", expected " + std::to_string(seq);
    if (h_len != info.length || h_len != unit_size(seq))
        return "length " + std::to_string(info.length) + " for seq " + std::to_string(seq);
    for (uint32_t j = kHeader; j < h_len; j++)
        if (info.data[j] != pattern(seq, j))
            return "byte " + std::to_string(j) + " of seq " + std::to_string(seq);
    if (checksum(info.data + kHeader, h_len - kHeader) != h_sum)
        return "checksum of seq " + std::to_string(seq);
    return {};
}

struct shared_state {
    std::atomic<int> attached{0};
    std::atomic<bool> writer_done{false};
    std::atomic<int> saw_last{0};
    std::atomic<uint32_t> failures{0};
    std::mutex first_failure_lock;
    std::string first_failure;

    std::atomic<uint32_t> pushes_seen{0};
    std::atomic<uint32_t> stable_latest_calls{0};
    std::atomic<uint32_t> empty_gone{0};
    std::atomic<uint32_t> churn_calls{0};
    std::atomic<uint32_t> writer_refusals{0};

    void fail(const std::string &why)
    {
        if (failures++ == 0) {
            std::lock_guard<std::mutex> g(first_failure_lock);
            first_failure = why;
        }
    }
};

shared_state *g_state;

void count_push(void *) { g_state->pushes_seen++; }
void churn_push(void *) { g_state->churn_calls++; }
void count_latest(void *) { g_state->stable_latest_calls++; }
void churn_latest_1(void *) { g_state->churn_calls++; }
void churn_latest_2(void *) { g_state->churn_calls += 2; }

bool past(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::steady_clock::now() > deadline;
}

struct held_unit {
    ringbuffer_unit_info info;
    uint32_t seq;
};

void run_reader(int id, int32_t key, int32_t empty_key, shared_state &st)
{
    ringbuffer_reader r{};
    ringbuffer_reader empty{};
    if (ringbuffer_attach(key, &r) != 0 || ringbuffer_attach(empty_key, &empty) != 0) {
        st.fail("attach");
        st.attached++;
        return;
    }
    st.attached++;

    // Each reader keeps its last few units held for a while, so that the
    // writer has held units in its way and slots it must not reuse.
    const size_t keep = static_cast<size_t>(id % 3 + 1);
    std::deque<held_unit> held;
    auto release_oldest = [&] {
        const held_unit &h = held.front();
        std::string why = check_unit(h.info, h.seq);
        if (!why.empty())
            st.fail("reader " + std::to_string(id) + " at release: " + why);
        if (ringbuffer_put_unit(&r, &h.info) != 0)
            st.fail("put");
        held.pop_front();
    };

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool restart = true;
    bool saw_last = false;
    uint32_t taken = 0;
    uint32_t iteration = 0;
    for (;;) {
        if (past(deadline)) {
            st.fail("reader " + std::to_string(id) + " timed out");
            break;
        }
        if (++iteration % 16 == 0) {
            // A list of latest callbacks walked while another thread edits it.
            ringbuffer_unit_info none{};
            if (ringbuffer_get_latest_unit(&empty, &none) == RB_ERR_UNIT_GONE)
                st.empty_gone++;
            else
                st.fail("the empty buffer gave a unit");
        }
        ringbuffer_unit_info info{};
        const uint32_t prev = r.seq;
        const int rc = restart ? ringbuffer_get_latest_unit(&r, &info)
                               : ringbuffer_get_next_unit(&r, &info);
        if (rc == RB_ERR_DESTROYED)
            break;
        if (rc == RB_ERR_NO_NEW_UNIT) {
            sched_yield();
            continue;
        }
        if (rc == RB_ERR_UNIT_GONE) {
            restart = true;
            continue;
        }
        if (rc != 0) {
            st.fail("get gave " + std::to_string(rc));
            break;
        }
        if (!restart && r.seq != prev + 1)
            st.fail("next skipped from " + std::to_string(prev) + " to " + std::to_string(r.seq));
        restart = false;
        taken++;
        std::string why = check_unit(info, r.seq);
        if (!why.empty())
            st.fail("reader " + std::to_string(id) + " at take: " + why);
        if (taken % 7 == 0) {
            ringbuffer_unit_info again{};
            if (ringbuffer_get_current_unit(&r, &again) != 0 || again.data != info.data)
                st.fail("current did not give the held unit again");
            else
                ringbuffer_put_unit(&r, &again);
        }
        held.push_back({info, r.seq});
        while (held.size() > keep)
            release_oldest();
        if (r.seq == kUnits && !saw_last) {
            saw_last = true;
            st.saw_last++;
        }
    }
    while (!held.empty())
        release_oldest();
    if (taken == 0)
        st.fail("reader " + std::to_string(id) + " took nothing");
    ringbuffer_detach(&empty);
    ringbuffer_detach(&r);
}

void run_churn(ringbuffer *rb, ringbuffer *empty, shared_state &st)
{
    static int user;
    while (!st.writer_done.load()) {
        ringbuffer_register_latest_cb(empty, churn_latest_1, &user);
        ringbuffer_register_push_cb(rb, churn_push, &user);
        ringbuffer_register_latest_cb(empty, churn_latest_2, &user);
        ringbuffer_unregister_latest_cb(empty, churn_latest_1);
        sched_yield();
        ringbuffer_unregister_push_cb(rb, churn_push);
        ringbuffer_unregister_latest_cb(empty, churn_latest_2);
    }
}

TEST(RingbufferConcurrency, ReadersNeverSeeAHeldUnitOverwritten)
{
    shared_state st;
    g_state = &st;
    const int32_t key = fresh_key();
    const int32_t empty_key = fresh_key();
    // Small enough that the writer wraps about every 60 units and keeps
    // running into held units.
    ringbuffer *rb = ringbuffer_create(key, 32 * 1024, 32);
    ringbuffer *empty = ringbuffer_create(empty_key, 64, 1);
    ASSERT_NE(rb, nullptr);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(ringbuffer_register_push_cb(rb, count_push, nullptr), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(empty, count_latest, nullptr), 0);

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back(run_reader, i, key, empty_key, std::ref(st));
    std::thread churn(run_churn, rb, empty, std::ref(st));
    while (st.attached.load() < kReaders)
        sched_yield();

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool timed_out = false;
    for (uint32_t seq = 1; seq <= kUnits && !timed_out; seq++) {
        ringbuffer_block blk{};
        int rc;
        while ((rc = ringbuffer_get_empty_buffer(rb, unit_size(seq), &blk)) == RB_ERR_NO_SPACE) {
            st.writer_refusals++;
            if (past(deadline)) {
                timed_out = true;
                break;
            }
            sched_yield();
        }
        if (rc != 0)
            break;
        fill_unit(blk.data, seq, blk.length);
        ringbuffer_push_unit(rb, &blk);
    }
    st.writer_done = true;
    churn.join();
    while (st.saw_last.load() < kReaders && !past(deadline))
        sched_yield();
    const int saw_last = st.saw_last.load();
    // Destroyed with the readers still attached: they see RB_ERR_DESTROYED,
    // release what they hold and the last one to detach frees the buffer.
    ringbuffer_destroy(rb);
    for (std::thread &t : readers)
        t.join();
    ringbuffer_destroy(empty);

    EXPECT_FALSE(timed_out) << "the writer was blocked for good";
    EXPECT_EQ(st.failures.load(), 0u) << st.first_failure;
    EXPECT_EQ(saw_last, kReaders) << "every reader reaches the last unit";
    EXPECT_EQ(st.pushes_seen.load(), kUnits) << "a push callback registered throughout";
    EXPECT_EQ(st.stable_latest_calls.load(), st.empty_gone.load())
        << "a latest callback registered throughout is called once per walk";
    EXPECT_GT(st.empty_gone.load(), 0u);
    RecordProperty("writer_refusals", static_cast<int>(st.writer_refusals.load()));
    RecordProperty("churn_calls", static_cast<int>(st.churn_calls.load()));
    g_state = nullptr;
}

} // namespace
