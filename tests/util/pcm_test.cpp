// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// PCM rate halving and doubling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "pcm.h"

namespace {

using samples = std::vector<int16_t>;

// Bytes of samples at an odd address, so that a load through a cast
// pointer would be misaligned (it traps on the device).
class pcm_buffer {
public:
    // The extra byte makes room for the shift by one in data().
    explicit pcm_buffer(size_t bytes) : raw_(bytes + 1, 0x5A) {}
    unsigned char *data() { return raw_.data() + 1; }
    void put(const samples &s)
    {
        // Copying by bytes works at an odd address, where storing through an int16_t pointer would
        // not be valid. The caller must have made the buffer large enough for s.
        std::memcpy(data(), s.data(), s.size() * 2);
    }
    samples get(size_t n)
    {
        samples s(n);
        std::memcpy(s.data(), data(), n * 2);
        return s;
    }

private:
    std::vector<unsigned char> raw_;
};

// Each pair becomes one sample, written over the start of the same buffer, and the return value is
// the new length in bytes. Halves drop toward zero: -3 and -4 give -3, and 32767 with -32768 gives
// 0. Two samples of 32767 sum to 65534, so the sum needs more than 16 bits.
TEST(HalfDownsample, AveragesPairsTowardZero)
{
    const struct {
        samples in, out;
    } cases[] = {
        {{1, 2, -3, -4}, {1, -3}},
        {{32767, 32767, -32768, -32768}, {32767, -32768}},
        {{32767, -32768, -1, -2}, {0, -1}},
        {{-1, 0, 1, 0}, {0, 0}},
        {{100, 300}, {200}},
    };
    for (const auto &c : cases) {
        pcm_buffer buf(c.in.size() * 2);
        buf.put(c.in);
        const int32_t len = static_cast<int32_t>(c.in.size() * 2);
        EXPECT_EQ(audio_pcm_half_downsample(buf.data(), len), len / 2);
        EXPECT_EQ(buf.get(c.out.size()), c.out);
    }
}

TEST(HalfDownsample, TrailingPartialPairIsNotRead)
{
    // An allocation of exactly len bytes: reading a missing partner sample
    // would run past it.
    for (int32_t len : {2, 3, 5, 6, 7}) {
        SCOPED_TRACE(len);
        auto *p = static_cast<int16_t *>(std::malloc(size_t(len)));
        std::memset(p, 0, size_t(len));
        p[0] = 10;
        if (len >= 4)
            p[1] = 20;
        // Only whole pairs of 4 bytes count: 7 bytes give 2 bytes of output. Lengths 2 and 3 give
        // 0, which is a result and not the -1 of a bad argument.
        const int32_t expected = 2 * (len / 4);
        EXPECT_EQ(audio_pcm_half_downsample(p, len), expected);
        // 15 is the average of 10 and 20. Without a full pair the first sample stays as it was.
        EXPECT_EQ(p[0], len >= 4 ? 15 : 10);
        std::free(p);
    }
}

TEST(HalfDownsample, BadArgumentsChangeNothing)
{
    int16_t s[4] = {1, 2, 3, 4};
    EXPECT_EQ(audio_pcm_half_downsample(nullptr, 8), -1);
    EXPECT_EQ(audio_pcm_half_downsample(s, 0), -1);
    EXPECT_EQ(audio_pcm_half_downsample(s, -8), -1);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[1], 2);
}

TEST(UpsampleInit, ClearsTheGivenBytes)
{
    upsample_state st;
    std::memset(&st, 0xAA, sizeof st);
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, sizeof st), 0);
    for (int32_t w : st.st)
        EXPECT_EQ(w, 0);
    std::memset(&st, 0xAA, sizeof st);
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, 0), -1);
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, -4), -1);
    EXPECT_EQ(audio_pcm_double_upsample_init(nullptr, 32), -1);
    // The fill pattern must survive the refused calls.
    EXPECT_EQ(st.st[0], int32_t(0xAAAAAAAA));
}

// The interpolator written from its difference equations: each branch is
// three sections u[k] -> u[k+1], section k computing
//   u[k+1][n] = u[k][n-1] + c[k] * q(u[k][n] - u[k+1][n-1])
// where q is the rounded (first section) or toward-zero-adjusted (others)
// division by 2^14. Values are kept in 64 bits; unsaturated outputs are
// recorded so that tests can see where saturation applies.
struct branch_model {
    // The factors are fractions of 2^14, since each multiplies a difference already divided by
    // that amount: 12382 stands for about 0.756.
    int64_t c[3];
    int64_t prev[4] = {0, 0, 0, 0}; // u0..u3 at n-1
    // Kept for the full-scale test, which reads how far the last one swings.
    int64_t diff[3] = {0, 0, 0};    // the sections' last differences

    int64_t step(int16_t x)
    {
        int64_t u[4];
        // The sample is scaled by 2^14 and raised by one whole output unit. That is why silence
        // settles at 1 and not at 0.
        u[0] = int64_t{x} * 16384 + 16384;
        for (int k = 0; k < 3; ++k) {
            const int64_t diff = this->diff[k] = u[k] - prev[k + 1];
            int64_t q;
            if (k == 0) {
                // Rounds to nearest: 8191 gives 0 and 8192 gives 1.
                q = (diff + 8192) >> 14;
            } else {
                // The shift rounds down, and adding 1 moves every negative result up. So -1 gives
                // 0, -16385 gives -1, and the exact multiple -16384 gives 0 as well. An ordinary
                // division would differ in that last case.
                q = diff >> 14;
                if (q < 0)
                    q += 1;
            }
            u[k + 1] = prev[k] + c[k] * q;
        }
        // The history changes only after all three sections have run, because each still needs its
        // input and output from the step before. The stored values must fit 32 bits, though the
        // differences between them may not.
        for (int k = 0; k < 4; ++k) {
            EXPECT_GE(u[k], INT32_MIN);
            EXPECT_LE(u[k], INT32_MAX);
            prev[k] = u[k];
        }
        return u[3] >> 14;
    }
};

struct upsampler_model {
    branch_model even{{821, 6110, 12382}};
    branch_model odd{{3050, 9368, 15063}};
    std::vector<int64_t> raw; // unsaturated outputs

    // State and raw carry over from call to call, so feeding samples one at a time gives the same
    // output as one block.
    samples run(const samples &in)
    {
        samples out;
        for (int16_t x : in) {
            // The order fixes the interleaving: each input sample gives the even output first,
            // then the odd one.
            for (branch_model *b : {&even, &odd}) {
                const int64_t v = b->step(x);
                raw.push_back(v);
                out.push_back(static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)));
            }
        }
        return out;
    }
};

samples upsample(const samples &in, upsample_state &st)
{
    // The conversion works in place and doubles the data, so the buffer has 4 bytes for each
    // 2-byte input sample, while len counts only the input bytes.
    pcm_buffer buf(in.size() * 4);
    buf.put(in);
    const int32_t len = static_cast<int32_t>(in.size() * 2);
    EXPECT_EQ(audio_pcm_double_upsample(buf.data(), len, &st), 2 * len);
    return buf.get(in.size() * 2);
}

upsample_state fresh_state()
{
    upsample_state st;
    // Filling with a pattern first means that any word the init call missed would upset the tests
    // that follow.
    std::memset(&st, 0x77, sizeof st);
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, sizeof st), 0);
    return st;
}

TEST(DoubleUpsample, ZeroBlockSettlesAtOne)
{
    upsample_state st = fresh_state();
    const samples out = upsample(samples(64, 0), st);
    ASSERT_EQ(out.size(), 128u);
    // In the first step u0 is 16384, which the first section turns into 821 * 1. The next section
    // sees 821 >> 14 = 0, so nothing reaches the output yet.
    EXPECT_EQ(out[0], 0);
    for (size_t i = 4; i < out.size(); ++i)
        ASSERT_EQ(out[i], 1) << "output " << i;
    upsampler_model model;
    EXPECT_EQ(out, model.run(samples(64, 0)));
}

TEST(DoubleUpsample, MatchesTheModelOverRandomSamples)
{
    std::mt19937 rng(16384);
    for (int amplitude : {1000, 16384, 32768}) {
        SCOPED_TRACE(amplitude);
        samples in(4000);
        // The range runs from -amplitude to amplitude - 1, so 32768 covers every 16-bit value. The
        // cast to int comes before the subtraction to keep it signed.
        for (auto &x : in)
            x = static_cast<int16_t>(int(rng() % (2 * amplitude)) - amplitude);
        upsample_state st = fresh_state();
        upsampler_model model;
        EXPECT_EQ(upsample(in, st), model.run(in));
        // The state words: st[0..3] hold the odd branch, st[4..7] the even one.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(st.st[k], model.odd.prev[k]) << k;
            EXPECT_EQ(st.st[4 + k], model.even.prev[k]) << k;
        }
    }
}

// Full-scale input chosen sample by sample to push the odd branch's last
// difference as far as it goes: the sign of that difference's response to
// an impulse, read backwards. It passes 2^31 there, where 32-bit arithmetic
// would wrap.
TEST(DoubleUpsample, CraftedFullScaleInputStaysExact)
{
    constexpr size_t n = 200;
    // Even silence moves the filter, because of the constant added to each input. Subtracting a
    // second model fed only zeros leaves the response to the impulse alone.
    branch_model impulse{{3050, 9368, 15063}}, rest{{3050, 9368, 15063}};
    std::vector<int64_t> response;
    for (size_t i = 0; i < n; ++i) {
        impulse.step(i == 0 ? 1000 : 0);
        rest.step(0);
        response.push_back(impulse.diff[2] - rest.diff[2]);
    }
    // Then silence, in which a state word spoilt by a wrap would show.
    samples in(n + 50, 0);
    for (size_t i = 0; i < n; ++i)
        in[i] = response[n - 1 - i] >= 0 ? 32767 : -32768;

    upsampler_model model;
    int64_t widest = 0;
    samples expected;
    for (int16_t x : in) {
        // Fed one sample at a time, because the difference has to be read after each step.
        const samples out = model.run({x});
        expected.insert(expected.end(), out.begin(), out.end());
        widest = std::max(widest, std::abs(model.odd.diff[2]));
    }
    // Guards the test itself: without this swing, the comparison below would pass even for 32-bit
    // arithmetic.
    EXPECT_GT(widest, int64_t{INT32_MAX}) << "the input should reach past 32 bits";
    upsample_state st = fresh_state();
    EXPECT_EQ(upsample(in, st), expected);
}

TEST(DoubleUpsample, FullScaleStepsSaturate)
{
    for (int16_t level : {int16_t(32767), int16_t(-32768)}) {
        SCOPED_TRACE(level);
        samples in(100, 0);
        in.resize(300, level);
        upsample_state st = fresh_state();
        upsampler_model model;
        const samples expected = model.run(in);
        const samples out = upsample(in, st);
        EXPECT_EQ(out, expected);
        // Counted on the unclamped values, since clamped output cannot show an overshoot.
        const auto beyond = std::count_if(model.raw.begin(), model.raw.end(),
                                          [](int64_t v) { return v > 32767 || v < -32768; });
        EXPECT_GT(beyond, 0) << "the step should overshoot the 16-bit range";
        // The step comes at sample 100, which is output 200. From there on a changed sign would
        // mean wrapping instead of clamping.
        for (size_t i = 200; i < out.size(); ++i) {
            ASSERT_EQ((out[i] > 0), (level > 0)) << "wrapped at output " << i;
            if (model.raw[i] > 32767 || model.raw[i] < -32768) {
                ASSERT_EQ(out[i], level) << "output " << i;
            }
        }
    }
}

TEST(DoubleUpsample, BlocksOfOddSizesEqualOneBlock)
{
    std::mt19937 rng(2);
    samples in(3001);
    for (auto &x : in)
        x = static_cast<int16_t>(rng());
    upsample_state whole_state = fresh_state();
    const samples whole = upsample(in, whole_state);

    upsample_state st = fresh_state();
    samples pieces;
    size_t pos = 0;
    // Block sizes run 1, 3, 5 up to 39 and start again. The last block takes what is left, here 5
    // samples.
    for (size_t n = 1; pos < in.size(); n = n < 39 ? n + 2 : 1) {
        const size_t take = std::min(n, in.size() - pos);
        const samples part = upsample(samples(in.begin() + pos, in.begin() + pos + take), st);
        pieces.insert(pieces.end(), part.begin(), part.end());
        pos += take;
    }
    EXPECT_EQ(pieces, whole);
    // Equal output alone could hide a difference that shows only in a later block, so the carried
    // state must match too.
    EXPECT_EQ(std::memcmp(&st, &whole_state, sizeof st), 0);
}

TEST(DoubleUpsample, BadArgumentsChangeNothing)
{
    upsample_state st = fresh_state();
    // A marker value, to show that the refused calls neither clear nor advance the state.
    st.st[3] = 12345;
    int16_t buf[4] = {7, 8, 9, 10};
    EXPECT_EQ(audio_pcm_double_upsample(nullptr, 4, &st), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, 4, nullptr), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, 0, &st), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, -4, &st), -1);
    // This length is 2^30, and doubling it gives 2^31, one more than int32_t can hold for the
    // return value. The call must refuse before touching the buffer, which has only four samples.
    EXPECT_EQ(audio_pcm_double_upsample(buf, INT32_MAX / 2 + 1, &st), -1);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[2], 9);
    EXPECT_EQ(st.st[3], 12345);
    EXPECT_EQ(st.st[0], 0);
}

} // namespace
