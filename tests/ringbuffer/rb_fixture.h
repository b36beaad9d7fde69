/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Small owners for ring buffers and reader handles in tests, and a
// callback recorder.
#ifndef SYSUTIL_TESTS_RINGBUFFER_FIXTURE_H
#define SYSUTIL_TESTS_RINGBUFFER_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ringbuffer.h"

namespace rbtest {

// Keys no other test in the same process uses.
inline int32_t fresh_key()
{
    static std::atomic<int32_t> next{0x5200};
    return next++;
}

// A buffer destroyed at the end of the scope unless released earlier.
struct buffer {
    int32_t key = fresh_key();
    ringbuffer *rb;

    buffer(uint32_t size, uint32_t count) : rb(ringbuffer_create(key, size, count)) {}
    ~buffer() { ringbuffer_destroy(rb); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    ringbuffer *operator->() const { return rb; }

    // Reserves `need` bytes, fills them with `fill`, lowers the length to
    // `publish_len` (default: all) and publishes. Returns the offset.
    uint32_t publish(uint32_t need, uint8_t fill = 0, uint32_t publish_len = UINT32_MAX)
    {
        ringbuffer_block b{};
        int rc = ringbuffer_get_empty_buffer(rb, need, &b);
        EXPECT_EQ(rc, 0) << "reserving " << need;
        if (rc != 0)
            return UINT32_MAX;
        std::memset(b.data, fill, need);
        if (publish_len != UINT32_MAX)
            b.length = publish_len;
        ringbuffer_push_unit(rb, &b);
        return b.offset;
    }
    void destroy()
    {
        ringbuffer_destroy(rb);
        rb = nullptr;
    }
};

// A reader handle attached for its lifetime.
struct reader {
    ringbuffer_reader h{};
    bool attached = false;

    explicit reader(int32_t key) { attached = ringbuffer_attach(key, &h) == 0; }
    ~reader()
    {
        if (attached)
            ringbuffer_detach(&h);
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
    void detach()
    {
        ringbuffer_detach(&h);
        attached = false;
    }
};

// Records the calls of callbacks in order.
struct recorder {
    std::vector<std::string> calls;
};

struct tagged {
    recorder *rec;
    const char *name;
};

// Records "<function>:<user name>".
inline void record_cb(void *user, const char *fn)
{
    auto *t = static_cast<tagged *>(user);
    t->rec->calls.push_back(std::string(fn) + ":" + t->name);
}

// Distinct functions (the function pointer alone identifies an entry).
inline void cb_a(void *user) { record_cb(user, "a"); }
inline void cb_b(void *user) { record_cb(user, "b"); }
inline void cb_c(void *user) { record_cb(user, "c"); }

} // namespace rbtest

#endif
