/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Internal helpers shared by the ring buffer's registry, callback and unit
// code. Not exported.
//
// Lock order: none. The registry lock and a buffer's lock are never held
// together; callbacks of the latest list run with neither held.
#ifndef SYSUTIL_RINGBUFFER_INTERNAL_H
#define SYSUTIL_RINGBUFFER_INTERNAL_H

#include <cstdint>
#include <pthread.h>

#include "ringbuffer.h"

namespace sysutil::rb {

// Takes a buffer lock. Its holders keep it for a few hundred instructions
// at most, so on a multi-core system a short spin on trylock usually gets
// it without the futex sleep and wake-up that a contended
// pthread_mutex_lock costs (several microseconds, many times the work
// done under the lock). A single core spins not at all: the holder cannot
// run meanwhile.
void lock_buffer(pthread_mutex_t &m) noexcept;

class buffer_guard {
public:
    explicit buffer_guard(ringbuffer *rb) noexcept : m_(rb->lock) { lock_buffer(m_); }
    ~buffer_guard() { pthread_mutex_unlock(&m_); }
    buffer_guard(const buffer_guard &) = delete;
    buffer_guard &operator=(const buffer_guard &) = delete;

private:
    pthread_mutex_t &m_;
};

// `alive` is written under the registry lock and read under the buffer
// lock, so the two sides never share a lock: both go through atomics.
inline uint16_t load_alive(const ringbuffer *rb) noexcept
{
    return __atomic_load_n(&rb->alive, __ATOMIC_ACQUIRE);
}

inline void store_alive(ringbuffer *rb, uint16_t v) noexcept
{
    __atomic_store_n(&rb->alive, v, __ATOMIC_RELEASE);
}

// Calls the push callbacks; the caller holds rb->lock.
void call_push_callbacks(ringbuffer *rb) noexcept;

// Calls the latest callbacks; the caller holds no lock. Takes rb->lock
// only between calls.
void call_latest_callbacks(ringbuffer *rb) noexcept;

// Frees every entry of both callback lists. Only for a record that no
// other thread can reach any more.
void free_callbacks(ringbuffer *rb) noexcept;

} // namespace sysutil::rb

#endif
