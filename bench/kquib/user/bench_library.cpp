// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// What libkquib's endpoint layer costs per message: one frame sent to an
// endpoint and dispatched to its handler, through the library
// (kquib_sendto, kquib_dispatch: registry lookup, entry lock, trampoline)
// against the bare bus core doing the same (bus_sendto, bus_receive). Both
// run over the core's in-memory transport, so the transport's cost is the
// same in both and the difference is the library's.
//
// KQUIB_BENCH_ITERATIONS=N runs every case exactly N times, for instruction
// counts under valgrind --tool=callgrind (divide by N).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/bus_endpoint.h"
#include "kquib/support/test_transport.h"
#include "kquib/kquib_endpoint.h"

namespace {

int g_calls;

int32_t core_handler(bus_endpoint *, const void *, uint32_t, uint32_t)
{
    g_calls++;
    return 0;
}

void lib_handler(kquib_endpoint *, uint32_t, const void *, uint32_t, uint32_t, void *user)
{
    ++*static_cast<int *>(user);
}

// The transport keeps a copy of every frame sent; let go of them now and
// then, the same for both.
void trim(int64_t i)
{
    if ((i & 1023) == 0)
        tt_clear_sent();
}

void BM_core_sendto_receive(benchmark::State &state)
{
    tt_reset();
    bus_set_transport(&test_transport_ops);
    bus_endpoint *a = bus_endpoint_create(1), *b = bus_endpoint_create(2);
    bus_attach(b, 40, core_handler);
    while (bus_receive(a) != BUS_ERR_NOTHING || bus_receive(b) != BUS_ERR_NOTHING) {
    }
    std::vector<uint8_t> payload(size_t(state.range(0)), 0x5a);
    int64_t i = 0;
    g_calls = 0;
    for (auto _ : state) {
        bus_sendto(a, bus_get_main_handle(a), 40, payload.data(), uint32_t(payload.size()), 2);
        bus_receive(b);
        trim(++i);
    }
    if (g_calls != state.iterations())
        state.SkipWithError("a message was lost");
    bus_endpoint_destroy(a);
    bus_endpoint_destroy(b);
    tt_reset();
}

void BM_library_sendto_dispatch(benchmark::State &state)
{
    tt_reset();
    bus_set_transport(&test_transport_ops);
    kquib_endpoint *a = kquib_create(1), *b = kquib_create(2);
    int calls = 0;
    kquib_attach(b, 40, lib_handler, &calls);
    while (kquib_dispatch(a) > 0 || kquib_dispatch(b) > 0) {
    }
    calls = 0;
    std::vector<uint8_t> payload(size_t(state.range(0)), 0x5a);
    int64_t i = 0;
    for (auto _ : state) {
        kquib_sendto(a, 40, payload.data(), uint32_t(payload.size()), 2);
        kquib_dispatch(b);
        trim(++i);
    }
    if (calls != state.iterations())
        state.SkipWithError("a message was lost");
    kquib_destroy(a);
    kquib_destroy(b);
    tt_reset();
}

} // namespace

int main(int argc, char **argv)
{
    const char *n = getenv("KQUIB_BENCH_ITERATIONS");
    for (auto *b : {benchmark::RegisterBenchmark("BM_core_sendto_receive", BM_core_sendto_receive),
                    benchmark::RegisterBenchmark("BM_library_sendto_dispatch",
                                                 BM_library_sendto_dispatch)}) {
        b->Arg(64)->Arg(8192);
        if (n)
            b->Iterations(benchmark::IterationCount(atoll(n)));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
