/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Sample-rate halving and doubling of single-channel 16-bit PCM audio, in
 * place. Samples are signed 16-bit in the processor's byte order; lengths
 * are in bytes; buffers may have any alignment. Doubling runs two chains
 * of first-order all-pass sections in 32-bit fixed point whose memory the
 * caller keeps in an upsample_state, so that a stream converted block by
 * block equals the same stream converted at once.
 *
 * Threads: No global state: different streams may be converted on
 * different threads at once, but one upsample_state must not be used by
 * two threads at the same time.
 */
#ifndef SYSUTIL_PCM_H
#define SYSUTIL_PCM_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

#define AUDIO_PCM_UPSAMPLE_STATE_WORDS 8

/* The upsampler's memory: st[0..3] for the odd output samples, st[4..7]
 * for the even ones. All zero at the start of a stream. */
typedef struct upsample_state {
    int32_t st[AUDIO_PCM_UPSAMPLE_STATE_WORDS];
} upsample_state;

/* Replaces each pair of samples by their mean (summed in 32 bits,
 * truncated toward zero). len should be a multiple of 4; only whole pairs
 * are read. Returns the bytes written, 2 * (len / 4) (len / 2 for such a
 * len), or -1 for null samples or len <= 0. */
SYSUTIL_API int32_t audio_pcm_half_downsample(void *samples, int32_t len);

/* Clears size bytes at state (at least sizeof(upsample_state)). Returns 0,
 * or -1 for a null state or size <= 0. */
SYSUTIL_API int32_t audio_pcm_double_upsample_init(void *state, int32_t size);

/* Doubles the rate of the len bytes of samples at the start of the buffer,
 * which must hold 2 * len bytes; the output fills them. Returns 2 * len,
 * or -1 for a null argument, len <= 0 or len above INT32_MAX / 2 (nothing
 * changes then). Output samples beyond the 16-bit range saturate. The
 * filter's state stays within 32 bits; its intermediate differences and
 * products are computed wider, so no input makes them wrap. */
SYSUTIL_API int32_t audio_pcm_double_upsample(void *samples, int32_t len, upsample_state *state);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_PCM_H */
