// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// PCM rate conversion of 16-bit mono samples, in place.
//
// Doubling interpolates with two chains of three first-order all-pass
// sections in Q14 fixed point (a polyphase half-band filter): branch A gives
// the even output samples, branch B the odd ones.
//
// Range: a chain's state words are its sections' outputs, bounded by the
// chain's gain (the sum of its impulse response's magnitudes, below 3.4) times
// the largest input, 2^29: below 0.88 * 2^31, so they fit 32 bits. The
// differences between them and the products with the coefficients do not:
// crafted full-scale input drives them past 2^31. Those are computed in 64
// bits, so the filter gives its exact result for every input instead of
// wrapping; wherever 32 bits suffice the result is the same. (A state word
// that did not come from this filter still gives a defined result: the
// conversions back to 32 bits are modular.)
#include <climits>
#include <cstdint>
#include <cstring>

#include "pcm.h"

static_assert(sizeof(upsample_state) == AUDIO_PCM_UPSAMPLE_STATE_WORDS * 4);

namespace {

inline int16_t load_sample(const unsigned char *p) noexcept
{
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_sample(unsigned char *p, int16_t v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

struct allpass_chain {
    int32_t c0, c1, c2;
};

constexpr allpass_chain branch_a = {821, 6110, 12382};   // state st[4..7], even outputs
constexpr allpass_chain branch_b = {3050, 9368, 15063};  // state st[0..3], odd outputs

// One input sample through one chain; s points at its four state words
// (s0 the last input, s1..s3 the last outputs of the three sections).
// >> of a negative value is arithmetic.
inline int16_t run_chain(const allpass_chain &c, int32_t *s, int32_t x) noexcept
{
    const int32_t in = x * 16384 + 16384;
    int64_t d = (int64_t{in} - s[1] + 8192) >> 14;
    const int32_t t1 = static_cast<int32_t>(s[0] + d * c.c0);
    s[0] = in;
    d = (int64_t{t1} - s[2]) >> 14;
    if (d < 0)
        ++d;
    const int32_t t2 = static_cast<int32_t>(s[1] + d * c.c1);
    s[1] = t1;
    d = (int64_t{t2} - s[3]) >> 14;
    if (d < 0)
        ++d;
    s[3] = static_cast<int32_t>(s[2] + d * c.c2);
    s[2] = t2;
    const int32_t out = s[3] >> 14;
    if (out > INT16_MAX)
        return INT16_MAX;
    if (out < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(out);
}

} // namespace

extern "C" int32_t audio_pcm_half_downsample(void *samples, int32_t len)
{
    if (!samples || len <= 0)
        return -1;
    auto *buf = static_cast<unsigned char *>(samples);
    // Whole pairs only: a trailing partial pair is not read.
    const int32_t pairs = len / 4;
    for (int32_t k = 0; k < pairs; ++k) {
        const int32_t sum = int32_t{load_sample(buf + 4 * k)} + load_sample(buf + 4 * k + 2);
        store_sample(buf + 2 * k, static_cast<int16_t>(sum / 2));
    }
    return 2 * pairs;
}

extern "C" int32_t audio_pcm_double_upsample_init(void *state, int32_t size)
{
    if (!state || size <= 0)
        return -1;
    std::memset(state, 0, static_cast<size_t>(size));
    return 0;
}

extern "C" int32_t audio_pcm_double_upsample(void *samples, int32_t len, upsample_state *state)
{
    if (!samples || !state || len <= 0 || len > INT32_MAX / 2)
        return -1;
    auto *buf = static_cast<unsigned char *>(samples);
    unsigned char *copy = buf + len;
    std::memcpy(copy, buf, static_cast<size_t>(len));
    // Output sample pair k ends at byte 4k + 3, below the next unread input
    // at len + 2k + 2, so the output never overwrites unread input.
    const int32_t n = len / 2;
    int32_t *st = state->st;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t x = load_sample(copy + 2 * k);
        store_sample(buf + 4 * k, run_chain(branch_a, st + 4, x));
        store_sample(buf + 4 * k + 2, run_chain(branch_b, st, x));
    }
    return 2 * len;
}
