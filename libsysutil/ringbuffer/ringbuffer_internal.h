// Internal helpers shared by the ring buffer's registry, callback and unit
// code. Not exported.
//
// Lock order: none. The registry lock and a buffer's lock are never held
// together; callbacks of the latest list run with neither held.
#ifndef SYSUTIL_RINGBUFFER_INTERNAL_H
#define SYSUTIL_RINGBUFFER_INTERNAL_H

#include <cstdint>

#include "ringbuffer.h"

namespace sysutil::rb {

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
