// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The data path against a plain model of it over random sequences of
// operations: every slot (valid, holds, offset, length, seq), write_index,
// every result and every reader handle must agree after each step.
//
// The model reserves the straightforward way: it scans every slot in slot
// order for the first held one in the candidate's way, restarts behind it,
// wraps to 0 once, and then invalidates every slot the accepted block
// overlaps. The library finds the same place through its index of units in
// address order; the model shows that no sequence tells the two apart.
// Besides the ordinary writer (reserve, fill, publish, sometimes with the
// length lowered, down to 0), the sequences publish stale and made-up
// blocks, the same block twice, blocks reaching past the end of the area,
// so that units overlap each other and the library must fall back to its
// full scans and find its way back. Readers take and keep units for a
// while, so that reservations meet held units everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rb_fixture.h"
#include "ringbuffer.h"

using namespace rbtest;

namespace {

struct model_slot {
    uint16_t valid = 0;
    uint16_t holds = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t seq = 0;
};

struct model_reader {
    uint32_t seq = 0;
    uint16_t index = 0;
};

struct model {
    uint32_t size;
    uint16_t count;
    uint16_t write_index;
    std::vector<model_slot> slots;

    model(uint32_t size_, uint16_t count_) : size(size_), count(count_), write_index(count_ - 1), slots(count_)
    {
        slots[count - 1].offset = size;
    }

    bool held(const model_slot &s) const { return s.valid != 0 && s.holds != 0; }
    static bool overlaps(const model_slot &s, uint64_t start, uint64_t need)
    {
        const uint64_t lo = s.offset, hi = lo + s.length;
        return s.length != 0 && lo < start + need && start < hi;
    }

    int reserve(uint32_t need, uint32_t *offset)
    {
        if (need == 0)
            return RB_ERR_INVALID;
        if (need > size)
            return RB_ERR_NO_SPACE;
        const model_slot &last = slots[write_index];
        uint64_t start = (uint64_t{last.offset} + last.length) % size;
        bool wrapped = false;
        for (;;) {
            if (start + need > size) {
                if (wrapped)
                    return RB_ERR_NO_SPACE;
                wrapped = true;
                start = 0;
            }
            const model_slot *hit = nullptr;
            for (const model_slot &s : slots) {
                if (held(s) && overlaps(s, start, need)) {
                    hit = &s;
                    break;
                }
            }
            if (!hit)
                break;
            start = uint64_t{hit->offset} + hit->length;
        }
        for (model_slot &s : slots)
            if (overlaps(s, start, need))
                s.valid = 0;
        *offset = static_cast<uint32_t>(start);
        return 0;
    }

    void push(uint32_t offset, uint32_t length)
    {
        const uint16_t n = static_cast<uint16_t>((write_index + 1u) % count);
        slots[n].offset = offset;
        slots[n].length = length;
        slots[n].valid = 1;
        slots[n].seq = (slots[write_index].seq + 1u) % RB_SEQ_MODULUS;
        write_index = n;
    }

    int take(uint16_t i, uint16_t *index)
    {
        if (slots[i].holds >= RB_MAX_HOLDS)
            return RB_ERR_INVALID;
        slots[i].holds++;
        *index = i;
        return 0;
    }

    int latest(model_reader &r, uint16_t *index)
    {
        const uint16_t w = write_index;
        if (!slots[w].valid)
            return RB_ERR_UNIT_GONE;
        if (take(w, index) != 0)
            return RB_ERR_INVALID;
        r.index = w;
        r.seq = slots[w].seq;
        return 0;
    }

    int next(model_reader &r, uint16_t *index)
    {
        if (r.seq == slots[write_index].seq)
            return RB_ERR_NO_NEW_UNIT;
        const uint16_t n = static_cast<uint16_t>((r.index + 1u) % count);
        const uint32_t s = (r.seq + 1u) % RB_SEQ_MODULUS;
        if (slots[n].seq != s || slots[n].valid != 1)
            return RB_ERR_UNIT_GONE;
        if (take(n, index) != 0)
            return RB_ERR_INVALID;
        r.seq = s;
        r.index = n;
        return 0;
    }

    int current(model_reader &r, uint16_t *index)
    {
        const model_slot &u = slots[r.index];
        if (u.seq != r.seq || u.valid == 0)
            return RB_ERR_UNIT_GONE;
        return take(r.index, index);
    }

    void put(uint16_t index)
    {
        if (slots[index].holds)
            slots[index].holds--;
    }
};

// One held unit: which reader took it and what the library said.
struct taken {
    int reader;
    ringbuffer_unit_info info;
};

struct sequence_params {
    uint32_t seed;
    uint32_t size;
    uint16_t count;
    int readers;
    int steps;
    int odd_percent; // publishes of blocks that were not just reserved
};

std::string slot_text(const ringbuffer_unit &u)
{
    std::ostringstream o;
    o << "{valid " << u.valid << " holds " << u.holds << " [" << u.offset << ", +" << u.length << ") seq "
      << u.seq << "}";
    return o.str();
}

std::string slot_text(const model_slot &u)
{
    std::ostringstream o;
    o << "{valid " << u.valid << " holds " << u.holds << " [" << u.offset << ", +" << u.length << ") seq "
      << u.seq << "}";
    return o.str();
}

void count_push(void *calls)
{
    ++*static_cast<int *>(calls);
}

// Runs one random sequence; false (with the failures reported) as soon as
// the library and the model part. A push callback comes and goes now and
// then (drawn apart from the operations, which stay those of the seed):
// the outcome is the same with or without one, and it is called once per
// publish while it is registered.
bool run_sequence(const sequence_params &p)
{
    std::mt19937 rng(p.seed);
    std::mt19937 callback_rng(p.seed ^ 0x5EEDu);
    int push_calls = 0, want_push_calls = 0;
    bool push_registered = false;
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };

    buffer b(p.size, p.count);
    if (!b.rb) {
        ADD_FAILURE() << "create";
        return false;
    }
    model m(p.size, p.count);
    std::vector<std::unique_ptr<reader>> readers;
    std::vector<model_reader> model_readers(p.readers);
    for (int i = 0; i < p.readers; ++i)
        readers.push_back(std::make_unique<reader>(b.key));
    std::vector<taken> held;
    std::vector<ringbuffer_block> reserved; // every block reserved so far, newest last
    std::string last_op;

    auto compare = [&](int step) {
        bool same = b->write_index == m.write_index;
        for (uint16_t i = 0; same && i < p.count; ++i) {
            const ringbuffer_unit &u = b->units[i];
            const model_slot &v = m.slots[i];
            same = u.valid == v.valid && u.holds == v.holds && u.offset == v.offset && u.length == v.length &&
                   u.seq == v.seq;
        }
        for (int r = 0; same && r < p.readers; ++r)
            same = readers[r]->h.seq == model_readers[r].seq && readers[r]->h.index == model_readers[r].index;
        if (same)
            return true;
        std::ostringstream o;
        o << "seed " << p.seed << " size " << p.size << " count " << p.count << ", step " << step << " ("
          << last_op << "): write_index " << b->write_index << " / model " << m.write_index << "\n";
        for (uint16_t i = 0; i < p.count; ++i)
            o << "  slot " << i << " " << slot_text(b->units[i]) << " / model " << slot_text(m.slots[i]) << "\n";
        ADD_FAILURE() << o.str();
        return false;
    };

    for (int step = 0; step < p.steps; ++step) {
        if (std::uniform_int_distribution<int>(0, 19)(callback_rng) == 0) {
            const int rc = push_registered ? ringbuffer_unregister_push_cb(b.rb, count_push)
                                           : ringbuffer_register_push_cb(b.rb, count_push, &push_calls);
            EXPECT_EQ(rc, 0);
            push_registered = !push_registered;
        }
        const uint32_t what = pick(0, 99);
        std::ostringstream op;
        if (what < 30) {
            // Reserve; mostly small blocks, now and then large or odd ones.
            uint32_t need;
            const uint32_t kind = pick(0, 19);
            if (kind == 0)
                need = 0;
            else if (kind == 1)
                need = p.size + pick(0, 3);
            else if (kind < 4)
                need = pick(1, p.size);
            else
                need = pick(1, std::max<uint32_t>(1, p.size / 4));
            ringbuffer_block blk{};
            std::ostringstream before;
            for (uint16_t i = 0; i < p.count; ++i)
                before << "  slot " << i << " " << slot_text(m.slots[i]) << "\n";
            const int rc = ringbuffer_get_empty_buffer(b.rb, need, &blk);
            uint32_t off = 0;
            const int want = m.reserve(need, &off);
            op << "reserve " << need << " -> " << rc;
            if (rc != want) {
                ADD_FAILURE() << "seed " << p.seed << " step " << step << ": reserve " << need << " gave " << rc
                              << ", the model " << want << "; the slots before:\n"
                              << before.str();
                return false;
            }
            if (rc == 0) {
                if (blk.offset != off || blk.length != need || blk.data != b->data + off) {
                    ADD_FAILURE() << "seed " << p.seed << " step " << step << ": reserve " << need << " at "
                                  << blk.offset << ", the model at " << off;
                    return false;
                }
                op << " at " << off;
                reserved.push_back(blk);
            }
        } else if (what < 58) {
            // Publish: mostly the block just reserved, as a writer does.
            ringbuffer_block blk{};
            const uint32_t kind = pick(0, 99);
            if (!reserved.empty() && kind >= static_cast<uint32_t>(p.odd_percent)) {
                blk = reserved.back();
                const uint32_t lower = pick(0, 9);
                if (lower == 0)
                    blk.length = 0;
                else if (lower < 3)
                    blk.length = pick(1, blk.length);
                reserved.pop_back();
            } else if (!reserved.empty() && kind % 2 == 0) {
                blk = reserved[pick(0, static_cast<uint32_t>(reserved.size() - 1))]; // stale, or again
            } else if (p.odd_percent == 0) {
                continue; // an ordinary writer publishes only what it reserved
            } else {
                blk.offset = pick(0, p.size + 2); // made up, maybe past the end
                blk.length = pick(0, p.size / 2 + 2);
            }
            op << "push [" << blk.offset << ", +" << blk.length << ")" << (push_registered ? " (callback)" : "");
            ringbuffer_push_unit(b.rb, &blk);
            m.push(blk.offset, blk.length);
            if (push_registered)
                ++want_push_calls;
            if (push_calls != want_push_calls) {
                ADD_FAILURE() << "seed " << p.seed << " step " << step << ": " << push_calls
                              << " push callback calls, " << want_push_calls << " publishes with it registered";
                return false;
            }
        } else if (what < 85) {
            // A reader takes a unit.
            const int r = static_cast<int>(pick(0, static_cast<uint32_t>(p.readers - 1)));
            ringbuffer_unit_info info{};
            uint16_t index = 0;
            int rc, want;
            const uint32_t how = pick(0, 9);
            if (how < 3) {
                rc = ringbuffer_get_latest_unit(&readers[r]->h, &info);
                want = m.latest(model_readers[r], &index);
                op << "latest r" << r;
            } else if (how < 9) {
                rc = ringbuffer_get_next_unit(&readers[r]->h, &info);
                want = m.next(model_readers[r], &index);
                op << "next r" << r;
            } else {
                rc = ringbuffer_get_current_unit(&readers[r]->h, &info);
                want = m.current(model_readers[r], &index);
                op << "current r" << r;
            }
            op << " -> " << rc;
            if (rc != want) {
                ADD_FAILURE() << "seed " << p.seed << " step " << step << ": " << op.str() << ", the model "
                              << want;
                return false;
            }
            if (rc == 0) {
                const model_slot &s = m.slots[index];
                if (info.index != index || info.length != s.length || info.data != b->data + s.offset) {
                    ADD_FAILURE() << "seed " << p.seed << " step " << step << ": " << op.str()
                                  << " described slot " << info.index << ", the model slot " << index;
                    return false;
                }
                held.push_back({r, info});
            }
        } else if (!held.empty()) {
            // A reader releases one of its units, often the oldest.
            const size_t i = pick(0, 2) == 0 ? pick(0, static_cast<uint32_t>(held.size() - 1)) : 0;
            const taken t = held[i];
            held.erase(held.begin() + static_cast<long>(i));
            EXPECT_EQ(ringbuffer_put_unit(&readers[t.reader]->h, &t.info), 0);
            m.put(t.info.index);
            op << "put slot " << t.info.index;
        }
        last_op = op.str();
        if (!compare(step))
            return false;
    }
    for (const taken &t : held)
        ringbuffer_put_unit(&readers[t.reader]->h, &t.info);
    return true;
}

// Buffer shapes: fewer slots than fit (the slot comes round first), about
// as many, and many more (the writer comes round to held bytes first);
// one slot; readers from one to three.
struct shape {
    uint32_t size;
    uint16_t count;
    int readers;
    int odd_percent;
};

const shape shapes[] = {
    {64, 1, 1, 0},  {64, 1, 2, 10},  {100, 2, 1, 5},   {250, 4, 2, 0},   {250, 4, 2, 8},
    {97, 8, 3, 3},  {300, 16, 3, 0}, {300, 16, 3, 12}, {1000, 5, 2, 2},  {64, 64, 2, 0},
    {64, 64, 3, 6}, {37, 12, 2, 4},  {512, 33, 3, 1},  {4096, 48, 3, 0}, {200, 200, 3, 5},
};

TEST(RingbufferModel, RandomSequencesMatchTheFullScans)
{
    uint32_t seed = 1;
    for (const shape &s : shapes) {
        for (int round = 0; round < 30; ++round, ++seed) {
            const sequence_params p{seed, s.size, s.count, s.readers, 400, s.odd_percent};
            ASSERT_TRUE(run_sequence(p)) << "seed " << seed;
        }
    }
}

// Long runs of the ordinary writer alone, many laps round the area, with
// readers keeping units for a while: the index must stay exact over time.
TEST(RingbufferModel, LongOrdinaryRunsMatchTheFullScans)
{
    const shape longer[] = {{256, 8, 2, 0}, {1024, 64, 3, 0}, {333, 31, 2, 0}};
    uint32_t seed = 100000;
    for (const shape &s : longer) {
        for (int round = 0; round < 2; ++round, ++seed) {
            const sequence_params p{seed, s.size, s.count, s.readers, 20000, s.odd_percent};
            ASSERT_TRUE(run_sequence(p)) << "seed " << seed;
        }
    }
}

} // namespace
