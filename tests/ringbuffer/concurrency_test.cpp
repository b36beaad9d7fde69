// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// One writer and five readers on real threads (built for ThreadSanitizer as
// well). Every unit carries its own sequence number and a checksum.
//
// What is proved is the readers' contract: a hold protects a unit's bytes
// until unit_count further units have been published, and readers release
// before then.
//   - Four in-time readers do their duty. Real threads cannot be made to
//     keep pace by themselves, so the writer here announces each publish
//     and then waits until no in-time reader still holds a unit that it
//     would be the unit_count-th further publish of; a reader shows the
//     oldest unit it holds, and lets go at once of a unit it took just as
//     a publish that may not have seen its hold was announced (that unit
//     was lapped as it was taken, and is not read).
//     Three followers keep their last one to three units; the boundary
//     reader holds every unit it takes until unit_count - 1 further units
//     are out, the most the rule allows, and reads it only then. All check
//     every unit when they take it and when they release it: none may ever
//     see a damaged unit (TSan would also report the writer's bytes racing
//     with their reads).
//   - The late reader is never waited for. It keeps a unit across fewer or
//     more than unit_count publishes, reads it, and then checks for a lap
//     the two ways ringbuffer.h describes. A read that the check passes
//     must be intact; a hold of unit_count publishes or more must be
//     reported as lapped; and the writer must not stall behind it. Under
//     TSan it makes the checks without reading the bytes, since the writer
//     may be writing them just then: that race is what the check exists
//     to catch.
// The data area is laid out so that the writer comes round to a unit's
// bytes well before its slot comes round (about 31 units against 64), so
// the held units the writer must skip really are in its way.
// Meanwhile a further thread keeps registering and removing callbacks, and
// the readers walk a latest-callback list under that churn.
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

#if defined(__SANITIZE_THREAD__)
#define RB_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RB_TEST_TSAN 1
#endif
#endif

using namespace rbtest;

namespace {

constexpr uint32_t kUnits = 10000;
constexpr uint32_t kSlots = 64;
constexpr uint32_t kArea = 16 * 1024;
constexpr int kFollowers = 3;
constexpr int kInTime = kFollowers + 1; // and the boundary reader
constexpr uint32_t kHeader = 12;        // seq, length, checksum
constexpr uint32_t kNone = UINT32_MAX;  // an in-time reader holding nothing
constexpr auto kDeadline = std::chrono::seconds(90);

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
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kDeadline;
    std::atomic<int> attached{0};
    std::atomic<bool> late_started{false};
    std::atomic<bool> writer_done{false};
    std::atomic<uint32_t> announced{0}; // the publish the writer is about to make
    std::atomic<int> saw_last{0};
    std::atomic<uint32_t> failures{0};
    std::mutex first_failure_lock;
    std::string first_failure;
    // Per in-time reader: the oldest unit it holds.
    std::atomic<uint32_t> oldest[kInTime];

    std::atomic<uint32_t> pushes_seen{0};
    std::atomic<uint32_t> stable_latest_calls{0};
    std::atomic<uint32_t> empty_gone{0};
    std::atomic<uint32_t> churn_calls{0};
    std::atomic<uint32_t> writer_refusals{0};
    std::atomic<uint32_t> writer_waits{0};
    std::atomic<uint32_t> edge_takes{0};
    std::atomic<uint32_t> boundary_holds{0};
    std::atomic<uint32_t> late_rounds{0};
    std::atomic<uint32_t> late_lapped{0};
    std::atomic<uint32_t> late_intact_reads{0};
    std::atomic<uint32_t> late_damaged_reads{0};
    // The last unit's seq, set before it is published; 0 until then.
    std::atomic<uint32_t> last_seq{0};

    shared_state()
    {
        for (auto &o : oldest)
            o = kNone;
    }
    bool past() const { return std::chrono::steady_clock::now() > deadline; }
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

// The sequence number of the newest unit, seen through a handle of its
// own; 0 while there is none to take.
uint32_t newest(ringbuffer_reader &peek)
{
    ringbuffer_unit_info info{};
    if (ringbuffer_get_latest_unit(&peek, &info) != 0)
        return 0;
    ringbuffer_put_unit(&peek, &info);
    return peek.seq;
}

struct held_unit {
    ringbuffer_unit_info info;
    uint32_t seq;
};

// A reader handle pair (the reader's own and one to look at the newest
// unit) on the data buffer, and one on the buffer that never has a unit.
struct handles {
    ringbuffer_reader r{}, peek{}, empty{};
    bool ok = false;

    handles(int32_t key, int32_t empty_key, shared_state &st)
    {
        ok = ringbuffer_attach(key, &r) == 0 && ringbuffer_attach(key, &peek) == 0 &&
             ringbuffer_attach(empty_key, &empty) == 0;
        if (!ok)
            st.fail("attach");
        st.attached++;
    }
    ~handles()
    {
        if (ok) {
            ringbuffer_detach(&empty);
            ringbuffer_detach(&peek);
            ringbuffer_detach(&r);
        }
    }
    // A list of latest callbacks walked while another thread edits it.
    void walk_empty(shared_state &st)
    {
        ringbuffer_unit_info none{};
        if (ringbuffer_get_latest_unit(&empty, &none) == RB_ERR_UNIT_GONE)
            st.empty_gone++;
        else
            st.fail("the empty buffer gave a unit");
    }
};

// An in-time reader: a follower keeping its last `keep` units, or with
// `keep` 0 the boundary reader.
void run_in_time(int id, size_t keep, int32_t key, int32_t empty_key, shared_state &st)
{
    handles h(key, empty_key, st);
    if (!h.ok)
        return;
    ringbuffer_reader &r = h.r;
    std::atomic<uint32_t> &oldest = st.oldest[id];
    const std::string name = keep ? "follower " + std::to_string(id) : "boundary reader";
    std::deque<held_unit> held;
    auto release_oldest = [&] {
        const held_unit &u = held.front();
        std::string why = check_unit(u.info, u.seq);
        if (!why.empty())
            st.fail(name + " at release: " + why);
        if (ringbuffer_put_unit(&r, &u.info) != 0)
            st.fail("put");
        held.pop_front();
        oldest = held.empty() ? kNone : held.front().seq;
    };

    bool restart = true;
    bool saw_last = false;
    uint32_t taken = 0;
    uint32_t iteration = 0;
    for (;;) {
        if (st.past()) {
            st.fail(name + " timed out");
            break;
        }
        if (++iteration % 16 == 0)
            h.walk_empty(st);
        ringbuffer_unit_info info{};
        const uint32_t prev = r.seq;
        const int rc = restart ? ringbuffer_get_latest_unit(&r, &info)
                               : ringbuffer_get_next_unit(&r, &info);
        if (rc == RB_ERR_DESTROYED)
            break;
        if (rc == RB_ERR_NO_NEW_UNIT) {
            // Nothing new: let go of everything, so that the writer always
            // finds room in the end.
            while (!held.empty())
                release_oldest();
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
        held.push_back({info, r.seq});
        oldest = held.front().seq;
        // Every publish announced after this load sees the hold shown
        // above; one announced before may not have, and if it reuses the
        // slot the unit is lapped already.
        if (st.announced.load() >= uint64_t{r.seq} + kSlots) {
            ringbuffer_put_unit(&r, &info);
            held.pop_back();
            oldest = held.empty() ? kNone : held.front().seq;
            st.edge_takes++;
            restart = true;
            continue;
        }
        taken++;
        // Counted once the reader is done with the unit: the buffer is
        // destroyed when every in-time reader has seen the last one.
        auto note_last = [&](uint32_t seq) {
            if (seq == st.last_seq.load() && !saw_last) {
                saw_last = true;
                st.saw_last++;
            }
        };
        if (keep == 0) {
            // Hold it across unit_count - 1 further publishes (or until the
            // writer has no more), then read it.
            const uint32_t s = r.seq;
            while (newest(h.peek) < s + kSlots - 1 && !st.writer_done && !st.past())
                sched_yield();
            if (!st.writer_done)
                st.boundary_holds++;
            release_oldest();
            note_last(s);
            continue;
        }
        std::string why = check_unit(info, r.seq);
        if (!why.empty())
            st.fail(name + " at take: " + why);
        if (taken % 7 == 0) {
            ringbuffer_unit_info again{};
            if (ringbuffer_get_current_unit(&r, &again) != 0 || again.data != info.data)
                st.fail("current did not give the held unit again");
            else
                ringbuffer_put_unit(&r, &again);
        }
        while (held.size() > keep)
            release_oldest();
        note_last(r.seq);
    }
    while (!held.empty())
        release_oldest();
    oldest = kNone;
    if (taken == 0)
        st.fail(name + " took nothing");
}

// The late reader: rounds of one held unit each, kept across `further[i]`
// publishes, read, then checked.
void run_late(int32_t key, int32_t empty_key, shared_state &st)
{
    handles h(key, empty_key, st);
    if (!h.ok)
        return;
    const uint32_t further[] = {kSlots + 1, kSlots - 2, kSlots - 1, kSlots, 2 * kSlots, 1};
    for (uint32_t round = 0; !st.writer_done && !st.past(); round++) {
        h.walk_empty(st);
        ringbuffer_unit_info info{};
        const int rc = ringbuffer_get_latest_unit(&h.r, &info);
        if (rc == RB_ERR_UNIT_GONE) {
            sched_yield();
            continue;
        }
        if (rc != 0) {
            st.fail("late reader's get gave " + std::to_string(rc));
            break;
        }
        st.late_started = true;
        const uint32_t s = h.r.seq;
        const uint32_t k = further[round % (sizeof further / sizeof further[0])];
        while (newest(h.peek) < s + k && !st.writer_done && !st.past())
            sched_yield();
        const bool waited_out = !st.writer_done;

        // Read first...
        bool intact = true;
#ifndef RB_TEST_TSAN
        intact = check_unit(info, s).empty();
#endif
        // ...then check, both ways.
        ringbuffer_unit_info again{};
        const int current = ringbuffer_get_current_unit(&h.r, &again);
        if (current == RB_ERR_DESTROYED) {
            ringbuffer_put_unit(&h.r, &info);
            break;
        }
        if (current == 0)
            ringbuffer_put_unit(&h.r, &again);
        const uint32_t n = newest(h.peek);
        const bool by_seq = n != 0 && (n + RB_SEQ_MODULUS - s) % RB_SEQ_MODULUS < kSlots;

        if (current != 0 && current != RB_ERR_UNIT_GONE)
            st.fail("late reader's current gave " + std::to_string(current));
        if (by_seq && current != 0)
            st.fail("the sequence check passed a unit whose slot was already reused");
        if (current == 0 && !intact)
            st.fail("a damaged unit passed the check, seq " + std::to_string(s));
        if (waited_out && k >= kSlots && (current == 0 || by_seq))
            st.fail("a hold of " + std::to_string(k) + " publishes was not reported as lapped");
        if (current == 0)
            st.late_intact_reads++;
        else
            st.late_lapped++;
        if (!intact)
            st.late_damaged_reads++;
        st.late_rounds++;
        if (ringbuffer_put_unit(&h.r, &info) != 0)
            st.fail("late reader's put");
    }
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

// Waits until no in-time reader holds a unit that publishing `n` would
// leave unprotected (one of n - kSlots or older). False on the deadline.
bool wait_for_in_time_readers(shared_state &st, uint32_t n)
{
    st.announced = n;
    for (bool waited = false;; waited = true) {
        bool clear = true;
        for (auto &o : st.oldest) {
            const uint32_t v = o.load();
            if (v != kNone && uint64_t{v} + kSlots <= n)
                clear = false;
        }
        if (clear) {
            if (waited)
                st.writer_waits++;
            return true;
        }
        if (st.past())
            return false;
        sched_yield();
    }
}

// With a push callback registered throughout, or with none but for the
// moments the churn thread has its own registered: a publish that calls
// no callback holds the buffer lock for a shorter time, and readers meet
// it in other places.
void readers_that_release_in_time_never_see_a_damaged_unit(bool push_callback)
{
    shared_state st;
    g_state = &st;
    const int32_t key = fresh_key();
    const int32_t empty_key = fresh_key();
    ringbuffer *rb = ringbuffer_create(key, kArea, kSlots);
    ringbuffer *empty = ringbuffer_create(empty_key, 64, 1);
    ASSERT_NE(rb, nullptr);
    ASSERT_NE(empty, nullptr);
    if (push_callback) {
        ASSERT_EQ(ringbuffer_register_push_cb(rb, count_push, nullptr), 0);
    }
    ASSERT_EQ(ringbuffer_register_latest_cb(empty, count_latest, nullptr), 0);

    std::vector<std::thread> readers;
    for (int i = 0; i < kFollowers; i++)
        readers.emplace_back(run_in_time, i, static_cast<size_t>(i + 1), key, empty_key,
                             std::ref(st));
    readers.emplace_back(run_in_time, kFollowers, size_t{0}, key, empty_key, std::ref(st));
    readers.emplace_back(run_late, key, empty_key, std::ref(st));
    const int reader_count = static_cast<int>(readers.size());
    std::thread churn(run_churn, rb, empty, std::ref(st));
    while (st.attached.load() < reader_count)
        sched_yield();

    bool timed_out = false;
    uint32_t published = 0;
    for (uint32_t seq = 1; !timed_out; seq++) {
        // At least kUnits, and on until the late reader has been lapped
        // and an in-time reader has held a unit across the boundary, so
        // that the checks below meet their cases however the threads were
        // scheduled (a loaded machine may starve the late reader).
        const bool last = seq >= kUnits &&
                          ((st.late_lapped.load() > 0 && st.boundary_holds.load() > 0) || st.past());
        if (last)
            st.last_seq = seq;
        ringbuffer_block blk{};
        int rc;
        while ((rc = ringbuffer_get_empty_buffer(rb, unit_size(seq), &blk)) == RB_ERR_NO_SPACE) {
            st.writer_refusals++;
            if (st.past())
                break;
            sched_yield();
        }
        if (rc != 0) {
            timed_out = rc == RB_ERR_NO_SPACE;
            if (!timed_out)
                st.fail("reservation gave " + std::to_string(rc));
            break;
        }
        fill_unit(blk.data, seq, blk.length);
        if (!wait_for_in_time_readers(st, seq)) {
            timed_out = true;
            break;
        }
        ringbuffer_push_unit(rb, &blk);
        published = seq;
        // The late reader's first round must start while there is a run
        // ahead of it.
        while (seq == 1 && !st.late_started && !st.past())
            sched_yield();
        if (last)
            break;
    }
    st.writer_done = true;
    churn.join();
    while (st.saw_last.load() < kInTime && !st.past())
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
    EXPECT_EQ(saw_last, kInTime) << "every in-time reader reaches the last unit";
    EXPECT_GT(st.boundary_holds.load(), 0u);
    EXPECT_GT(st.late_lapped.load(), 0u) << "the late reader overstayed and saw it";
    EXPECT_EQ(st.pushes_seen.load(), push_callback ? published : 0)
        << "a push callback registered throughout";
    EXPECT_GE(published, kUnits);
    EXPECT_EQ(st.stable_latest_calls.load(), st.empty_gone.load())
        << "a latest callback registered throughout is called once per walk";
    EXPECT_GT(st.empty_gone.load(), 0u);
    testing::Test::RecordProperty("writer_refusals", static_cast<int>(st.writer_refusals.load()));
    testing::Test::RecordProperty("writer_waits", static_cast<int>(st.writer_waits.load()));
    testing::Test::RecordProperty("edge_takes", static_cast<int>(st.edge_takes.load()));
    testing::Test::RecordProperty("boundary_holds", static_cast<int>(st.boundary_holds.load()));
    testing::Test::RecordProperty("late_rounds", static_cast<int>(st.late_rounds.load()));
    testing::Test::RecordProperty("late_lapped", static_cast<int>(st.late_lapped.load()));
    testing::Test::RecordProperty("late_intact_reads", static_cast<int>(st.late_intact_reads.load()));
    testing::Test::RecordProperty("late_damaged_reads", static_cast<int>(st.late_damaged_reads.load()));
    testing::Test::RecordProperty("churn_calls", static_cast<int>(st.churn_calls.load()));
    g_state = nullptr;
}

// Readers that the writer laps again and again, from every distance to
// the newest unit: their takes meet slots just reused and units just
// invalidated. A take either gives the unit as it was published (its
// length and its place, which the writer notes before it publishes) or
// reports it gone; a next follows the unit before.
TEST(RingbufferConcurrency, ReadersBeingLappedGetWholeUnitsOrNone)
{
    // At least `units` units, and on until both readers' cases were met
    // often enough, however the threads are scheduled; at most `most`.
    constexpr uint32_t slots = 8, area = 4096, units = 100000, most = 4 * units, enough = 100;
    auto size_of = [](uint32_t seq) { return 16 + (seq * 37u) % 300u; };
    const int32_t key = fresh_key();
    ringbuffer *rb = ringbuffer_create(key, area, slots);
    ASSERT_NE(rb, nullptr);
    std::vector<std::atomic<uint32_t>> where(most + 1);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> failures{0}, gone{0}, whole{0};
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    auto past = [&] { return std::chrono::steady_clock::now() > deadline; };

    auto reader = [&](uint32_t first_distance) {
        ringbuffer_reader r{}, peek{};
        if (ringbuffer_attach(key, &r) != 0 || ringbuffer_attach(key, &peek) != 0) {
            failures++;
            return;
        }
        for (uint32_t round = first_distance; !done && !past(); round++) {
            ringbuffer_unit_info info{};
            if (ringbuffer_get_latest_unit(&r, &info) != 0)
                continue;
            ringbuffer_put_unit(&r, &info);
            // Fall 1 to 2 * slots units behind, then follow.
            const uint32_t behind = 1 + round % (2 * slots);
            while (newest(peek) < r.seq + behind && !done && !past())
                sched_yield();
            for (;;) {
                const uint32_t prev = r.seq;
                const int rc = ringbuffer_get_next_unit(&r, &info);
                if (rc == RB_ERR_UNIT_GONE) {
                    gone++;
                    break;
                }
                if (rc != 0)
                    break; // nothing new: start again
                const uint32_t seq = r.seq;
                if (seq != prev + 1 || seq > most || info.length != size_of(seq) ||
                    info.data != rb->data + where[seq].load(std::memory_order_relaxed))
                    failures++;
                else
                    whole++;
                ringbuffer_put_unit(&r, &info);
            }
        }
        ringbuffer_detach(&peek);
        ringbuffer_detach(&r);
    };
    std::thread a(reader, 0), b(reader, slots);
    bool stuck = false;
    for (uint32_t seq = 1; seq <= most && !stuck; seq++) {
        if (seq > units && gone.load() >= enough && whole.load() >= enough)
            break;
        if (seq % (slots / 2) == 0)
            sched_yield(); // on a single core, the readers' turn before they are lapped
        ringbuffer_block blk{};
        while (ringbuffer_get_empty_buffer(rb, size_of(seq), &blk) != 0) {
            if ((stuck = past()))
                break;
            sched_yield();
        }
        if (stuck)
            break;
        where[seq].store(blk.offset, std::memory_order_relaxed);
        ringbuffer_push_unit(rb, &blk);
    }
    done = true;
    a.join();
    b.join();
    ringbuffer_destroy(rb);
    EXPECT_FALSE(stuck) << "the writer was blocked for good";
    EXPECT_EQ(failures.load(), 0u) << "a take described another unit than the one it gave";
    EXPECT_GT(gone.load(), 0u) << "the readers were lapped";
    EXPECT_GT(whole.load(), 0u);
    testing::Test::RecordProperty("gone", static_cast<int>(gone.load()));
    testing::Test::RecordProperty("whole", static_cast<int>(whole.load()));
}

TEST(RingbufferConcurrency, ReadersThatReleaseInTimeNeverSeeADamagedUnit)
{
    readers_that_release_in_time_never_see_a_damaged_unit(true);
}

TEST(RingbufferConcurrency, ReadersThatReleaseInTimeNeverSeeADamagedUnitWithoutPushCallbacks)
{
    readers_that_release_in_time_never_see_a_damaged_unit(false);
}

} // namespace
