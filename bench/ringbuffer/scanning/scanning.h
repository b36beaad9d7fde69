/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The operations of the earlier ring buffer (scanning/ringbuffer/) that the
// benchmark calls, under the names scanning/names.h gives them. The records
// are those of ringbuffer.h, whose layout has not changed since.
#ifndef SYSUTIL_BENCH_SCANNING_H
#define SYSUTIL_BENCH_SCANNING_H

#include "ringbuffer.h"

extern "C" {
ringbuffer *scan_ringbuffer_create(int32_t key, uint32_t size, uint32_t count);
void scan_ringbuffer_destroy(ringbuffer *rb);
int scan_ringbuffer_attach(int32_t key, ringbuffer_reader *reader);
void scan_ringbuffer_detach(ringbuffer_reader *reader);
int scan_ringbuffer_get_empty_buffer(ringbuffer *rb, uint32_t need, ringbuffer_block *block);
void scan_ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_block *block);
int scan_ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info);
int scan_ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info);
int scan_ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit_info *info);
}

#endif
