// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The data path: the writer reserves and publishes units in place, readers
// take and release them. Reservation, publish and the three gets run under
// the buffer lock; the writer fills a reserved block and readers read a
// taken unit with no lock held. Two paths stay off the lock because they
// run once per unit per reader and would otherwise bounce the lock between
// the writer's and the readers' cores: releasing a hold (an atomic
// decrement; a count the writer reads a moment early is only too high,
// which makes it skip a unit it could have reused, never the reverse) and
// a next-unit poll that finds nothing new (atomic reads of write_index and
// the newest seq).
//
// Protection of held units: a hold is counted on a slot, not on the bytes.
// A reservation never covers the bytes of a held unit (the overlap rule),
// but a publish reuses the next slot whatever its holds: the count stays on
// the slot and from then on protects the new unit the slot describes. The
// old unit's bytes are therefore protected until unit_count further units
// have been published. Readers release before then; one that may hold a
// unit longer checks afterwards that its slot still carries the unit's
// sequence number (ringbuffer_get_current_unit). Refusing to republish a
// held slot instead would let one slow reader stall the writer for all.
#include <cstdint>
#include <ctime>

#include "ringbuffer.h"
#include "ringbuffer/ringbuffer_internal.h"

namespace {

inline uint16_t slot_after(uint16_t index, uint16_t count) noexcept
{
    return static_cast<uint16_t>((index + 1u) % count);
}

inline uint32_t seq_after(uint32_t seq) noexcept
{
    return (seq + 1u) % RB_SEQ_MODULUS;
}

// `holds` is released without the lock (ringbuffer_put_unit), so every
// access to it is atomic. A release stores with release order and the
// writer loads with acquire order: a reader's last reads of a unit happen
// before the writer, seeing the hold gone, reuses the bytes.
inline uint16_t load_holds(const ringbuffer_unit &u) noexcept
{
    return __atomic_load_n(&u.holds, __ATOMIC_ACQUIRE);
}

inline bool is_held(const ringbuffer_unit &u) noexcept
{
    return u.valid != 0 && load_holds(u) != 0;
}

// Half-open ranges sharing a byte. A unit of length 0 shares none, so it
// neither stops a reservation nor is invalidated by one. 64-bit ends keep
// the test exact whatever a writer left in a slot.
inline bool overlaps(const ringbuffer_unit &u, uint64_t start, uint64_t need) noexcept
{
    const uint64_t u_start = u.offset;
    const uint64_t u_end = u_start + u.length;
    return u.length != 0 && u_start < start + need && start < u_end;
}

inline uint64_t end_of(const ringbuffer_unit &u) noexcept
{
    return uint64_t{u.offset} + u.length;
}

// Adds a hold and describes the unit; false when the count is at its top,
// where one more would wrap to 0 and leave the unit unprotected.
bool take(ringbuffer *rb, uint16_t index, ringbuffer_unit_info *info) noexcept
{
    ringbuffer_unit &u = rb->units[index];
    // Only takes (under the lock) raise the count, so it cannot pass the
    // top between this test and the increment.
    if (load_holds(u) >= RB_MAX_HOLDS)
        return false;
    __atomic_fetch_add(&u.holds, 1, __ATOMIC_RELAXED);
    info->length = u.length;
    info->data = rb->data + u.offset;
    info->timestamp = u.timestamp;
    info->index = index;
    return true;
}

} // namespace

extern "C" {

int ringbuffer_get_empty_buffer(ringbuffer *rb, uint32_t need, ringbuffer_block *block)
{
    if (!rb || !block || need == 0)
        return RB_ERR_INVALID;
    if (need > rb->size)
        return RB_ERR_NO_SPACE;

    uint64_t start;
    {
        sysutil::rb::buffer_guard g(rb);
        const uint16_t count = rb->unit_count;
        const uint64_t size = rb->size;
        ringbuffer_unit *const units = rb->units;
        const ringbuffer_unit &last = units[rb->write_index];

        // Each restart moves `start` past a held unit that overlapped it,
        // so it only grows, except for the single wrap to 0: the loop ends
        // after fewer than twice the held slots plus two scans.
        start = end_of(last);
        if (start >= size)
            start = start == size ? 0 : start % size;
        bool wrapped = false;
        for (;;) {
            if (start + need > size) {
                if (wrapped)
                    return RB_ERR_NO_SPACE;
                wrapped = true;
                start = 0;
            }
            const ringbuffer_unit *hit = nullptr;
            for (uint32_t i = 0; i < count; i++) {
                if (is_held(units[i]) && overlaps(units[i], start, need)) {
                    hit = &units[i];
                    break;
                }
            }
            if (!hit)
                break;
            start = end_of(*hit);
        }

        // No held unit overlaps: only units nobody holds are sacrificed.
        for (uint32_t i = 0; i < count; i++) {
            if (overlaps(units[i], start, need))
                units[i].valid = 0;
        }
    }
    block->data = rb->data + start;
    block->length = need;
    block->offset = static_cast<uint32_t>(start);
    return 0;
}

void ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_block *block)
{
    if (!rb || !block)
        return;
    const auto now = static_cast<int32_t>(time(nullptr));
    sysutil::rb::buffer_guard g(rb);
    const uint16_t n = slot_after(rb->write_index, rb->unit_count);
    ringbuffer_unit &u = rb->units[n];
    u.length = block->length;
    u.offset = block->offset;
    u.valid = 1;
    // seq and write_index are also read without the lock by the idle
    // check of ringbuffer_get_next_unit, hence the atomic stores.
    __atomic_store_n(&u.seq, seq_after(rb->units[rb->write_index].seq), __ATOMIC_RELAXED);
    u.timestamp = now;
    __atomic_store_n(&rb->write_index, n, __ATOMIC_RELAXED);
    sysutil::rb::call_push_callbacks(rb);
}

int ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info)
{
    if (!reader || !info || !reader->rb)
        return RB_ERR_INVALID;
    ringbuffer *rb = reader->rb;
    {
        sysutil::rb::buffer_guard g(rb);
        if (!sysutil::rb::load_alive(rb))
            return RB_ERR_DESTROYED;
        const uint16_t w = rb->write_index;
        if (rb->units[w].valid != 0) {
            if (!take(rb, w, info))
                return RB_ERR_INVALID;
            reader->index = w;
            reader->seq = rb->units[w].seq;
            return 0;
        }
    }
    sysutil::rb::call_latest_callbacks(rb);
    return RB_ERR_UNIT_GONE;
}

int ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info)
{
    if (!reader || !info || !reader->rb)
        return RB_ERR_INVALID;
    ringbuffer *rb = reader->rb;
    // A reader polling for the next unit mostly finds none. That answer
    // is given without the lock, so that polling readers do not contend
    // with the writer; seeing a publish a moment late is no different
    // from asking a moment earlier. Any other answer takes the lock.
    if (sysutil::rb::load_alive(rb) && reader->index < rb->unit_count) {
        const uint16_t w = __atomic_load_n(&rb->write_index, __ATOMIC_RELAXED);
        if (reader->seq == __atomic_load_n(&rb->units[w].seq, __ATOMIC_RELAXED))
            return RB_ERR_NO_NEW_UNIT;
    }
    sysutil::rb::buffer_guard g(rb);
    if (!sysutil::rb::load_alive(rb))
        return RB_ERR_DESTROYED;
    if (reader->index >= rb->unit_count)
        return RB_ERR_INVALID;
    if (reader->seq == rb->units[rb->write_index].seq)
        return RB_ERR_NO_NEW_UNIT;
    const uint16_t n = slot_after(reader->index, rb->unit_count);
    const uint32_t s = seq_after(reader->seq);
    if (rb->units[n].seq != s || rb->units[n].valid != 1)
        return RB_ERR_UNIT_GONE;
    if (!take(rb, n, info))
        return RB_ERR_INVALID;
    reader->seq = s;
    reader->index = n;
    return 0;
}

int ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info)
{
    if (!reader || !info || !reader->rb)
        return RB_ERR_INVALID;
    ringbuffer *rb = reader->rb;
    sysutil::rb::buffer_guard g(rb);
    if (!sysutil::rb::load_alive(rb))
        return RB_ERR_DESTROYED;
    if (reader->index >= rb->unit_count)
        return RB_ERR_INVALID;
    const ringbuffer_unit &u = rb->units[reader->index];
    if (u.seq != reader->seq || u.valid == 0)
        return RB_ERR_UNIT_GONE;
    return take(rb, reader->index, info) ? 0 : RB_ERR_INVALID;
}

int ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit_info *info)
{
    if (!reader || !info || !reader->rb)
        return RB_ERR_INVALID;
    ringbuffer *rb = reader->rb;
    if (info->index >= rb->unit_count)
        return RB_ERR_INVALID;
    // No lock: the count alone decides whether the writer may reuse the
    // bytes. A release without a matching get would wrap the count to
    // 65535 and pin the slot for good; it is ignored instead.
    uint16_t *holds = &rb->units[info->index].holds;
    uint16_t cur = __atomic_load_n(holds, __ATOMIC_RELAXED);
    while (cur != 0 &&
           !__atomic_compare_exchange_n(holds, &cur, static_cast<uint16_t>(cur - 1), true,
                                        __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    return 0;
}

} // extern "C"
