// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// crc16 against boost::crc_16_type, checksum against a plain 32-bit
// accumulating loop, and audio_pcm_double_upsample in samples per second.
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "datautil.h"
#include "pcm.h"

namespace {

std::vector<uint8_t> random_buffer(size_t n)
{
    // The fixed seed gives the same bytes for a given size on every run, so both sides of a
    // comparison work on identical data.
    std::mt19937 rng(42);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

void BM_crc16(benchmark::State &state)
{
    const auto buf = random_buffer(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(buf.data(), static_cast<int32_t>(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_boost_crc_16(benchmark::State &state)
{
    const auto buf = random_buffer(state.range(0));
    for (auto _ : state) {
        // Built anew in each pass, so no remainder carries over from the previous buffer; its
        // construction is part of the measured time.
        boost::crc_16_type crc;
        crc.process_bytes(buf.data(), buf.size());
        benchmark::DoNotOptimize(crc.checksum());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_checksum(benchmark::State &state)
{
    const auto buf = random_buffer(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(checksum(buf.data(), static_cast<uint32_t>(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The textbook loop: 16-bit words into a 32-bit sum, then fold. Kept out of
// line, as a library call is, so that both sides pay for a call.
__attribute__((noinline)) uint16_t plain_checksum(const uint8_t *p, uint32_t len)
{
    // Cannot overflow at the sizes registered below: 65536 bytes are 32768 words, at most 32768 *
    // 65535 = 2147450880.
    uint32_t sum = 0;
    for (; len > 1; len -= 2, p += 2) {
        uint16_t w;
        // memcpy reads the word in host byte order without requiring p to be aligned.
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (len)
        sum += *p;
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the result is
    // 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void BM_plain_checksum(benchmark::State &state)
{
    const auto buf = random_buffer(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_checksum(buf.data(), static_cast<uint32_t>(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_double_upsample(benchmark::State &state)
{
    const int32_t samples = static_cast<int32_t>(state.range(0));
    const auto input = random_buffer(size_t(samples) * 2);
    // Room for twice the input: 160 samples take 320 bytes, and their doubled output 640.
    std::vector<uint8_t> buf(size_t(samples) * 4);
    upsample_state st;
    // Set up once, outside the loop, so the state runs on from one pass to the next.
    audio_pcm_double_upsample_init(&st, sizeof st);
    for (auto _ : state) {
        // The call works in place on buf, so the input is restored before each pass; this copy is
        // timed too.
        std::memcpy(buf.data(), input.data(), input.size());
        benchmark::DoNotOptimize(audio_pcm_double_upsample(buf.data(), samples * 2, &st));
        benchmark::ClobberMemory();
    }
    // Counts input samples, not the doubled output; kIsRate divides the total by the elapsed time.
    state.counters["input_samples/s"] =
        benchmark::Counter(double(state.iterations()) * samples, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_crc16)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_boost_crc_16)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_checksum)->Arg(20)->Arg(1500)->Arg(65536);
BENCHMARK(BM_plain_checksum)->Arg(20)->Arg(1500)->Arg(65536);
BENCHMARK(BM_double_upsample)->Arg(160)->Arg(4096);

BENCHMARK_MAIN();
