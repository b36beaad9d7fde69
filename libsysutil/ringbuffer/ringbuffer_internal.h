/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Internal helpers shared by the ring buffer's registry, callback and unit
// code. Not exported.
//
// Lock order: none. The registry lock and a buffer's lock are never held
// together; callbacks of the latest list run with neither held.
#ifndef SYSUTIL_RINGBUFFER_INTERNAL_H
#define SYSUTIL_RINGBUFFER_INTERNAL_H

#include <cstddef>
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
void lock_buffer_contended(pthread_mutex_t &m) noexcept;

inline void lock_buffer(pthread_mutex_t &m) noexcept
{
    // Mostly free: one attempt, inline, without looking at the core count.
    if (pthread_mutex_trylock(&m) != 0)
        lock_buffer_contended(m);
}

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

// The writer's index of the units in address order, kept in the record's
// own allocation behind the slots (the public record ends with them), on
// cache lines of its own: only the writer touches it, under the buffer
// lock. Its members are the slots that are valid with a length above 0,
// the only ones a reservation can meet; they are linked in ascending
// offset order, so that a reservation finds the units around its
// candidate directly instead of scanning every slot.
//
// Links hold slot indexes, 0xFFFF for none (a buffer has at most 65535
// slots, so 65534 is the highest index). A slot is a member when it has a
// predecessor or is the head. `overlapping` counts the neighbours in the
// list whose ranges share a byte: 0 whenever the writer publishes the
// blocks it reserved, as it should. While it is above 0 (a block published
// twice or made up by the caller) reservations fall back to scanning every
// slot, which gives the same outcome.
struct slot_links {
    uint16_t next;
    uint16_t prev;
};

struct writer_index {
    uint16_t head;        // member with the lowest offset
    uint16_t hint;        // a member near the writer's position
    uint32_t overlapping; // neighbouring members that overlap
    // followed by one slot_links per slot
};

constexpr std::size_t cache_line = 64;

// Bytes of the record's allocation with `count` slots: the public part,
// then, from the next cache line boundary on (wherever the allocator put
// the record), the writer's index, and room to the end of its last line so
// that no other block shares it.
constexpr std::size_t record_bytes(uint16_t count) noexcept
{
    return sizeof(ringbuffer) + std::size_t{count} * sizeof(ringbuffer_unit) + cache_line - 1 +
           sizeof(writer_index) + std::size_t{count} * sizeof(slot_links) + cache_line - 1;
}

inline writer_index *writer_of(ringbuffer *rb) noexcept
{
    const auto end = reinterpret_cast<uintptr_t>(rb->units + rb->unit_count);
    return reinterpret_cast<writer_index *>((end + cache_line - 1) & ~uintptr_t{cache_line - 1});
}

inline slot_links *links_of(writer_index *w) noexcept
{
    return reinterpret_cast<slot_links *>(w + 1);
}

constexpr uint16_t no_slot = 0xFFFF;

// An empty index: no slot is valid yet.
inline void init_writer_index(ringbuffer *rb) noexcept
{
    writer_index *w = writer_of(rb);
    w->head = no_slot;
    w->hint = no_slot;
    w->overlapping = 0;
    slot_links *l = links_of(w);
    for (uint32_t i = 0; i < rb->unit_count; i++)
        l[i] = {no_slot, no_slot};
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
