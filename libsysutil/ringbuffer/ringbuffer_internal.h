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

// The record's allocation holds more than the public record. In front of
// it, on cache lines of their own:
//   - the writer's index of the units in address order (below), which only
//     the writer touches, under the buffer lock;
//   - the readers' line: what a reader polling for the next unit looks at
//     (the newest seq, whether the buffer is alive, the slot count),
//     written by the writer once per publish and by ringbuffer_destroy.
//     Readers so poll a line of their own instead of the record's, where
//     every publish writes write_index, and the take of a next unit reads
//     only this line and the unit's slot.
// Behind the slots, from the next cache line on, the index's links.
//
// The index's members are the slots that are valid with a length above 0,
// the only ones a reservation can meet; they are linked in ascending
// offset order, so that a reservation finds the units around its
// candidate directly instead of scanning every slot. Links hold slot
// indexes, 0xFFFF for none (a buffer has at most 65535 slots, so 65534 is
// the highest index). A slot is a member when it has a predecessor or is
// the head. `overlapping` counts the neighbours in the list whose ranges
// share a byte: 0 whenever the writer publishes the blocks it reserved, as
// it should. While it is above 0 (a block published twice or made up by
// the caller) reservations fall back to scanning every slot, which gives
// the same outcome.
struct slot_links {
    uint16_t next;
    uint16_t prev;
};

constexpr std::size_t cache_line = 64;

struct alignas(cache_line) writer_index {
    uint16_t head;        // member with the lowest offset
    uint16_t hint;        // a member near the writer's position
    uint32_t overlapping; // neighbouring members that overlap
    // The block of the last reservation while no member overlaps it and
    // the hint is the last member before it; need 0: none such.
    uint32_t reserved_offset;
    uint32_t reserved_need;
    void *allocation;      // what calloc gave for the record, for free
    void *data_allocation; // and for the data area
};

struct alignas(cache_line) reader_line {
    uint32_t newest_seq; // seq of the slot at write_index
    uint16_t alive;
    uint16_t unit_count;
};

// From the start of the allocation's first whole cache line to the record.
constexpr std::size_t record_offset = sizeof(writer_index) + sizeof(reader_line);
static_assert(sizeof(writer_index) == cache_line && sizeof(reader_line) == cache_line);

// Bytes to allocate for a record with `count` slots: room to reach a cache
// line boundary, the two lines in front, the public part, room to the next
// boundary, and the links up to the end of their last line, so that no
// other block shares a line with them.
constexpr std::size_t record_bytes(uint16_t count) noexcept
{
    return cache_line - 1 + record_offset + sizeof(ringbuffer) +
           std::size_t{count} * sizeof(ringbuffer_unit) + cache_line - 1 +
           std::size_t{count} * sizeof(slot_links) + cache_line - 1;
}

// The first cache line boundary at or after `p`.
template <typename T>
inline T *line_aligned(T *p) noexcept
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<T *>((at + cache_line - 1) & ~uintptr_t{cache_line - 1});
}

// The record inside an allocation of record_bytes.
inline ringbuffer *record_in(void *allocation) noexcept
{
    const auto at = reinterpret_cast<uintptr_t>(allocation);
    return reinterpret_cast<ringbuffer *>(((at + cache_line - 1) & ~uintptr_t{cache_line - 1}) +
                                          record_offset);
}

inline writer_index *writer_of(ringbuffer *rb) noexcept
{
    return reinterpret_cast<writer_index *>(reinterpret_cast<unsigned char *>(rb) - record_offset);
}

inline reader_line *readers_of(ringbuffer *rb) noexcept
{
    return reinterpret_cast<reader_line *>(reinterpret_cast<unsigned char *>(rb) -
                                           sizeof(reader_line));
}

inline slot_links *links_of(ringbuffer *rb) noexcept
{
    const auto end = reinterpret_cast<uintptr_t>(rb->units + rb->unit_count);
    return reinterpret_cast<slot_links *>((end + cache_line - 1) & ~uintptr_t{cache_line - 1});
}

// Sets `alive` in the record and in the readers' line.
inline void store_alive(ringbuffer *rb, uint16_t v) noexcept
{
    __atomic_store_n(&readers_of(rb)->alive, v, __ATOMIC_RELEASE);
    __atomic_store_n(&rb->alive, v, __ATOMIC_RELEASE);
}

constexpr uint16_t no_slot = 0xFFFF;

// Sets up the lines in front of a new record (its other fields set) and
// an empty index: no slot is valid yet.
inline void init_private(ringbuffer *rb, void *allocation, void *data_allocation) noexcept
{
    writer_index *w = writer_of(rb);
    w->head = no_slot;
    w->hint = no_slot;
    w->overlapping = 0;
    w->reserved_offset = 0;
    w->reserved_need = 0;
    w->allocation = allocation;
    w->data_allocation = data_allocation;
    slot_links *l = links_of(rb);
    for (uint32_t i = 0; i < rb->unit_count; i++)
        l[i] = {no_slot, no_slot};
    reader_line *r = readers_of(rb);
    r->newest_seq = rb->units[rb->write_index].seq;
    r->alive = rb->alive;
    r->unit_count = rb->unit_count;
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
