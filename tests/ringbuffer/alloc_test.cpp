// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Every allocation and mutex set-up of the ring buffer may fail: creation,
// attaching and callback registration under the failure sweep.
#include <gtest/gtest.h>

#include <vector>

#include "seams/sysutil_fault_seam.h"
#include "rb_fixture.h"
#include "ringbuffer.h"
#include "support/fault_sweep.h"

using testsupport::fault_run;
using testsupport::library_faults;
using testsupport::sweep_both_modes;
using testsupport::sweep_scenario;
namespace fault = sysutil::fault;

namespace {

void count_call(void *n)
{
    ++*static_cast<int *>(n);
}

struct made {
    std::vector<ringbuffer *> buffers;
    std::vector<ringbuffer_reader> readers;
    int pushes = 0;
    int latests = 0;

    void clear()
    {
        for (ringbuffer_reader &r : readers)
            ringbuffer_detach(&r);
        for (ringbuffer *rb : buffers)
            ringbuffer_destroy(rb);
        readers.clear();
        buffers.clear();
    }
};

// Creates a buffer, attaches a reader and registers a push and a latest
// callback; then, with nothing failing, checks that exactly what
// succeeded works and that whatever failed left nothing behind.
bool create_attach_register(fault_run &run, made &m)
{
    const int32_t key = rbtest::fresh_key();
    ringbuffer *rb = ringbuffer_create(key, 256, 4);
    if (!rb) {
        run.stop();
        ringbuffer_reader r{};
        EXPECT_EQ(ringbuffer_attach(key, &r), -1) << "a failed creation left the key registered";
        return false;
    }
    m.buffers.push_back(rb);
    m.readers.push_back({});
    ringbuffer_reader &reader = m.readers.back();
    EXPECT_EQ(ringbuffer_attach(key, &reader), 0);
    const int push = ringbuffer_register_push_cb(rb, count_call, &m.pushes);
    const int latest = ringbuffer_register_latest_cb(rb, count_call, &m.latests);
    run.stop();
    EXPECT_TRUE(push == 0 || push == -1) << push;
    EXPECT_TRUE(latest == 0 || latest == -1) << latest;

    ringbuffer_unit_info info{};
    const int latests_before = m.latests;
    EXPECT_EQ(ringbuffer_get_latest_unit(&reader, &info), RB_ERR_UNIT_GONE);
    EXPECT_EQ(m.latests - latests_before, latest == 0 ? 1 : 0);

    const int pushes_before = m.pushes;
    ringbuffer_block b{};
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 16, &b), 0);
    ringbuffer_push_unit(rb, &b);
    EXPECT_EQ(m.pushes - pushes_before, push == 0 ? 1 : 0);
    EXPECT_EQ(ringbuffer_get_latest_unit(&reader, &info), 0);
    EXPECT_EQ(info.length, 16u);
    EXPECT_EQ(ringbuffer_put_unit(&reader, &info), 0);

    // A failed registration left the list as it was.
    if (push != 0) {
        EXPECT_EQ(ringbuffer_register_push_cb(rb, count_call, &m.pushes), 0);
    }
    if (latest != 0) {
        EXPECT_EQ(ringbuffer_register_latest_cb(rb, count_call, &m.latests), 0);
    }
    return push == 0 && latest == 0;
}

TEST(RingBufferAllocSweep, CreateAttachAndRegisterCallbacks)
{
    made m;
    sweep_scenario s;
    s.name = "ringbuffer_create, attach and callback registration";
    s.strict = true;
    s.operation = [&](fault_run &run) { return create_attach_register(run, m); };
    s.cleanup = [&] { m.clear(); };
    sweep_both_modes(library_faults(fault::alloc | fault::mutex, "allocations and mutexes"), s);
}

} // namespace
