/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Included first into every source of the earlier ring buffer
// (scanning/ringbuffer/): its exported functions get the prefix scan_ and
// its internal namespace another name, so that it links into one program
// beside the current library. Nothing else of it changes.
#ifndef SYSUTIL_BENCH_SCANNING_NAMES_H
#define SYSUTIL_BENCH_SCANNING_NAMES_H

#define sysutil sysutil_scanning

#define ringbuffer_create scan_ringbuffer_create
#define ringbuffer_destroy scan_ringbuffer_destroy
#define ringbuffer_attach scan_ringbuffer_attach
#define ringbuffer_detach scan_ringbuffer_detach
#define ringbuffer_register_push_cb scan_ringbuffer_register_push_cb
#define ringbuffer_register_latest_cb scan_ringbuffer_register_latest_cb
#define ringbuffer_unregister_push_cb scan_ringbuffer_unregister_push_cb
#define ringbuffer_unregister_latest_cb scan_ringbuffer_unregister_latest_cb
#define ringbuffer_get_empty_buffer scan_ringbuffer_get_empty_buffer
#define ringbuffer_push_unit scan_ringbuffer_push_unit
#define ringbuffer_get_latest_unit scan_ringbuffer_get_latest_unit
#define ringbuffer_get_next_unit scan_ringbuffer_get_next_unit
#define ringbuffer_get_current_unit scan_ringbuffer_get_current_unit
#define ringbuffer_put_unit scan_ringbuffer_put_unit

#endif
