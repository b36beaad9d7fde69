// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// bus_crc32 against Boost's CRC-32/BZIP2 (crc_optimal with the same
// parameters) over a bare hello frame (24 bytes) and the largest frame
// (8216 bytes), and whole frames built and verified per second.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/crc.hpp>

#include "core/bus_frame.h"

namespace {

using boost_bzip2 = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, false, false>;

std::vector<uint8_t> data_of(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 131 + 7);
    return v;
}

void BM_bus_crc32(benchmark::State &state)
{
    auto d = data_of(size_t(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.data());
        uint32_t c = bus_crc32(d.data(), uint32_t(d.size()));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_boost_crc_optimal(benchmark::State &state)
{
    auto d = data_of(size_t(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.data());
        boost_bzip2 crc;
        crc.process_bytes(d.data(), d.size());
        uint32_t c = crc.checksum();
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_frame_build_verify(benchmark::State &state)
{
    uint32_t n = uint32_t(state.range(0));
    auto payload = data_of(n);
    std::vector<uint8_t> buf(BUS_MAX_FRAME, 0);
    for (auto _ : state) {
        // A new message each time, as the endpoint clears its send buffer.
        buf[0] = 0;
        int32_t rc = frame_build(buf.data(), 1, 40, payload.data(), n, 2);
        rc |= frame_verify(buf.data(), n + BUS_FRAME_OVERHEAD);
        if (rc != 0)
            state.SkipWithError("frame did not verify");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * (n + BUS_FRAME_OVERHEAD));
}

} // namespace

BENCHMARK(BM_bus_crc32)->Arg(24)->Arg(8216);
BENCHMARK(BM_boost_crc_optimal)->Arg(24)->Arg(8216);
BENCHMARK(BM_frame_build_verify)->Arg(0)->Arg(204)->Arg(1024)->Arg(8192);

BENCHMARK_MAIN();
