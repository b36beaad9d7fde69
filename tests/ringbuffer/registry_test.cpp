// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Creation, destruction, attach and detach, and the callback lists.
#include <gtest/gtest.h>

#include <cstdint>

#include "rb_fixture.h"
#include "ringbuffer.h"

using namespace rbtest;

namespace {

// Checks how a ring buffer record comes into being, is found by its key and goes away again, and
// who may sit on its two callback lists. The tests call the C functions and then read the record's
// own fields, using fixture buffers and readers that destroy and detach themselves at the end of
// their scope. A key leads to a record only between create and destroy, while the memory lives
// until both the destroy and the last detach have happened. Tests that look at a destroyed record
// therefore keep their own pointer to it and stop using it before that last detach.
TEST(RingbufferCreate, RefusesZeroSizeAndZeroCount)
{
    struct tc {
        const char *what;
        uint32_t size;
        uint32_t count;
        bool created;
        uint16_t unit_count;
    } cases[] = {
        {"zero size", 0, 8, false, 0},
        {"zero count", 64, 0, false, 0},
        {"count with zero low 16 bits", 64, 0x10000, false, 0},
        {"count of one", 64, 1, true, 1},
        {"only the low 16 bits count", 64, 0x10003, true, 3},
        {"largest count", 64, 0xFFFF, true, 0xFFFF},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        buffer b(c.size, c.count);
        ASSERT_EQ(b.rb != nullptr, c.created);
        if (!c.created) {
            ringbuffer_reader r{};
            EXPECT_EQ(ringbuffer_attach(b.key, &r), -1) << "a refused create registers nothing";
            // b.rb is null on this path, so the field check below must not be reached.
            continue;
        }
        // The count is cut to 16 bits: 0x10003 leaves 3 slots, while 0x10000 leaves 0 and is
        // refused just like an explicit zero.
        EXPECT_EQ(b->unit_count, c.unit_count);
    }
}

TEST(RingbufferCreate, NewBufferStartsBehindOffsetZero)
{
    buffer b(1000, 5);
    ASSERT_NE(b.rb, nullptr);
    EXPECT_EQ(b->size, 1000u);
    EXPECT_EQ(b->key, b.key);
    // With the last slot as the newest, the first publish moves on to slot (4 + 1) % 5 = 0. The
    // empty unit in slot 4 ends at 1000 + 0, the end of the area, so the first reservation finds
    // no room behind it and wraps to offset 0.
    EXPECT_EQ(b->write_index, 4);
    EXPECT_EQ(b->alive, 1);
    EXPECT_EQ(b->readers, 0);
    EXPECT_EQ(b->units[4].offset, 1000u);
    EXPECT_EQ(b->units[4].length, 0u);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b->units[i].valid, 0);
        EXPECT_EQ(b->units[i].holds, 0);
        EXPECT_EQ(b->units[i].seq, 0u);
        if (i != 4) {
            EXPECT_EQ(b->units[i].offset, 0u);
        }
    }
    for (uint32_t i = 0; i < 1000; i++)
        ASSERT_EQ(b->data[i], 0) << "data area is zeroed at " << i;
    EXPECT_TRUE(list_empty(&b->push_cbs));
    EXPECT_TRUE(list_empty(&b->latest_cbs));
}

TEST(RingbufferCreate, KeyIsFreeAgainAfterDestroy)
{
    buffer first(64, 2);
    ASSERT_NE(first.rb, nullptr);
    EXPECT_EQ(ringbuffer_create(first.key, 64, 2), nullptr);
    EXPECT_EQ(ringbuffer_create(first.key, 128, 9), nullptr) << "other sizes do not matter";

    first.destroy();
    // This record belongs to no fixture object, so the test has to destroy it itself, after the
    // detach so that it is freed right there.
    ringbuffer *again = ringbuffer_create(first.key, 32, 1);
    ASSERT_NE(again, nullptr);
    reader r(first.key);
    ASSERT_TRUE(r.attached);
    EXPECT_EQ(r.h.rb, again);
    r.detach();
    ringbuffer_destroy(again);
}

TEST(RingbufferCreate, SeveralKeysLiveSideBySide)
{
    buffer a(16, 1), b(16, 1), c(16, 1);
    ASSERT_TRUE(a.rb && b.rb && c.rb);
    for (buffer *x : {&a, &b, &c}) {
        reader r(x->key);
        ASSERT_TRUE(r.attached);
        EXPECT_EQ(r.h.rb, x->rb);
    }
}

TEST(RingbufferAttach, FillsHandleAndCountsReaders)
{
    buffer b(64, 4);
    ringbuffer_reader h{};
    // Stale values show that attach itself resets the position; on a zeroed handle the checks
    // below would prove nothing.
    h.seq = 77;
    h.index = 3;
    ASSERT_EQ(ringbuffer_attach(b.key, &h), 0);
    EXPECT_EQ(h.rb, b.rb);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(h.index, 0);
    EXPECT_EQ(b->readers, 1);
    {
        // The closing brace detaches this reader, which takes the count from 2 back to 1.
        reader second(b.key);
        EXPECT_EQ(b->readers, 2);
    }
    EXPECT_EQ(b->readers, 1);
    ringbuffer_detach(&h);
    EXPECT_EQ(b->readers, 0);
    EXPECT_EQ(b->alive, 1) << "a buffer without readers stays registered";
    reader later(b.key);
    EXPECT_TRUE(later.attached);
}

TEST(RingbufferAttach, UnknownKeyAndNullHandle)
{
    buffer b(64, 4);
    ringbuffer_reader h{};
    // Recognisable values, so that a failed attach which cleared or half filled the handle would
    // show.
    h.rb = b.rb;
    h.seq = 5;
    h.index = 2;
    EXPECT_EQ(ringbuffer_attach(b.key + 100000, &h), -1);
    EXPECT_EQ(h.rb, b.rb) << "handle untouched";
    EXPECT_EQ(h.seq, 5u);
    EXPECT_EQ(h.index, 2);
    EXPECT_EQ(ringbuffer_attach(b.key, nullptr), RB_ERR_INVALID);
    // Neither failed attach may leave a count behind, since no detach would take it back and the
    // record would outlive its destroy.
    EXPECT_EQ(b->readers, 0);
    ringbuffer_detach(nullptr);
    ringbuffer_destroy(nullptr);
}

// The record outlives destroy while readers are attached (the ASan build
// would report the reads below as use after free otherwise) and is freed by
// the last detach (the leak check at exit would report it otherwise).
TEST(RingbufferDestroy, LastDetachFreesDestroyedBuffer)
{
    buffer b(256, 4);
    reader r1(b.key), r2(b.key);
    ASSERT_TRUE(r1.attached && r2.attached);
    b.publish(10, 0xAB);
    ringbuffer_unit_info held{};
    ASSERT_EQ(ringbuffer_get_latest_unit(&r1.h, &held), 0);

    ringbuffer *rb = b.rb;
    b.destroy();
    EXPECT_EQ(rb->alive, 0);
    EXPECT_EQ(rb->readers, 2);
    ringbuffer_reader late{};
    EXPECT_EQ(ringbuffer_attach(b.key, &late), -1) << "a destroyed buffer is not found";

    EXPECT_EQ(held.data[9], 0xAB) << "a held unit stays readable after destroy";
    r2.detach();
    EXPECT_EQ(rb->readers, 1);
    // The release touches the slot inside the record, so it has to come before the detach that
    // frees it.
    EXPECT_EQ(ringbuffer_put_unit(&r1.h, &held), 0);
    r1.detach();
}

TEST(RingbufferDestroy, KeyReusedWhileOldReadersStillAttached)
{
    buffer old_buf(64, 2);
    reader old_reader(old_buf.key);
    old_buf.destroy();
    ringbuffer *reuse = ringbuffer_create(old_buf.key, 64, 2);
    ASSERT_NE(reuse, nullptr);
    reader new_reader(old_buf.key);
    ASSERT_TRUE(new_reader.attached);
    EXPECT_EQ(new_reader.h.rb, reuse);
    EXPECT_NE(old_reader.h.rb, reuse);
    ringbuffer_unit_info info{};
    // The old handle stays bound to the old record: it reports the destroy rather than moving over
    // to the new buffer of the same key.
    EXPECT_EQ(ringbuffer_get_latest_unit(&old_reader.h, &info), RB_ERR_DESTROYED);
    new_reader.detach();
    ringbuffer_destroy(reuse);
}

// Entries still registered when the record is freed are freed with it; the
// leak check of the ASan build fails this test otherwise.
TEST(RingbufferDestroy, FreesCallbackEntriesStillRegistered)
{
    // Declared outside both blocks because the entries keep pointers to t, which in turn points to
    // rec.
    recorder rec;
    tagged t{&rec, "x"};
    {
        buffer b(64, 2);
        // No reader here: the destroy at the closing brace frees the record and both entries.
        ASSERT_EQ(ringbuffer_register_push_cb(b.rb, cb_a, &t), 0);
        ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_b, &t), 0);
    }
    {
        buffer b(64, 2);
        reader r(b.key);
        ASSERT_EQ(ringbuffer_register_latest_cb(b.rb, cb_a, &t), 0);
        // With r attached this only marks the record dead; the detach of r at the closing brace
        // frees it and the entry.
        b.destroy();
    }
    EXPECT_TRUE(rec.calls.empty());
}

TEST(RingbufferCallbacks, RegistrationRules)
{
    buffer b(64, 2);
    recorder rec;
    tagged t1{&rec, "1"}, t2{&rec, "2"};
    using reg_fn = int (*)(ringbuffer *, ringbuffer_cb, void *);
    using unreg_fn = int (*)(ringbuffer *, ringbuffer_cb);
    struct list_ops {
        const char *what;
        reg_fn reg;
        unreg_fn unreg;
        list_head *head;
    } lists[] = {
        {"push", ringbuffer_register_push_cb, ringbuffer_unregister_push_cb, &b->push_cbs},
        {"latest", ringbuffer_register_latest_cb, ringbuffer_unregister_latest_cb, &b->latest_cbs},
    };
    // The second pass registers functions that the push list still holds, so its first
    // registration succeeding shows that each list checks for duplicates on its own.
    for (const list_ops &l : lists) {
        SCOPED_TRACE(l.what);
        EXPECT_EQ(l.reg(nullptr, cb_a, &t1), -1);
        EXPECT_EQ(l.reg(b.rb, nullptr, &t1), -1);
        EXPECT_EQ(l.unreg(nullptr, cb_a), -1);
        EXPECT_EQ(l.unreg(b.rb, nullptr), -1);
        EXPECT_EQ(l.unreg(b.rb, cb_a), -1) << "not registered";

        EXPECT_EQ(l.reg(b.rb, cb_a, &t1), 0);
        EXPECT_EQ(l.reg(b.rb, cb_a, &t2), -1) << "same function, other user value";
        EXPECT_EQ(l.reg(b.rb, cb_b, nullptr), 0) << "a null user value is fine";
        EXPECT_EQ(l.reg(b.rb, cb_c, &t2), 0);

        // Most recent first; the refused duplicate left the first user value.
        std::vector<std::pair<ringbuffer_cb, void *>> order;
        list_head *pos;
        list_for_each(pos, l.head) {
            auto *e = list_entry(pos, ringbuffer_cb_entry, node);
            order.emplace_back(e->fn, e->user);
        }
        std::vector<std::pair<ringbuffer_cb, void *>> want = {
            {cb_c, &t2}, {cb_b, nullptr}, {cb_a, &t1}};
        EXPECT_EQ(order, want);

        EXPECT_EQ(l.unreg(b.rb, cb_b), 0);
        EXPECT_EQ(l.unreg(b.rb, cb_b), -1) << "already removed";
        EXPECT_EQ(l.reg(b.rb, cb_b, &t1), 0) << "may be registered again";
    }
    // The same function sits on both lists at once; removing it from one
    // leaves the other.
    EXPECT_EQ(ringbuffer_unregister_push_cb(b.rb, cb_a), 0);
    EXPECT_EQ(ringbuffer_unregister_latest_cb(b.rb, cb_a), 0);
    EXPECT_EQ(ringbuffer_unregister_latest_cb(b.rb, cb_c), 0);
    EXPECT_EQ(ringbuffer_unregister_push_cb(b.rb, cb_c), 0);
    EXPECT_EQ(ringbuffer_unregister_push_cb(b.rb, cb_b), 0);
    EXPECT_EQ(ringbuffer_unregister_latest_cb(b.rb, cb_b), 0);
    EXPECT_TRUE(list_empty(&b->push_cbs));
    EXPECT_TRUE(list_empty(&b->latest_cbs));
}

} // namespace
