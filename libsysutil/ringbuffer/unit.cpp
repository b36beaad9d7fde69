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
// a next-unit poll that finds nothing new (an atomic read of the newest
// seq in the readers' line, ringbuffer_internal.h).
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
//
// Cost of a reservation: the writer keeps the valid units in address order
// (ringbuffer_internal.h), so a reservation looks only at the units around
// its candidate, those it skips or invalidates, not at every slot.
#include <cstdint>
#include <ctime>

#include "ringbuffer.h"
#include "ringbuffer/ringbuffer_internal.h"

namespace {

// (index + 1) mod count and (seq + 1) mod RB_SEQ_MODULUS, without a
// division where the sum is already in range, as it always is for the
// indexes and sequence numbers the library stores.
inline uint16_t slot_after(uint16_t index, uint16_t count) noexcept
{
    const uint32_t n = index + 1u;
    return static_cast<uint16_t>(n < count ? n : n % count);
}

inline uint32_t seq_after(uint32_t seq) noexcept
{
    const uint32_t n = seq + 1u;
    return n < RB_SEQ_MODULUS ? n : n % RB_SEQ_MODULUS;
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

// ---- the writer's index of the units in address order (see
// ringbuffer_internal.h). Every function below runs under the buffer lock,
// on the writer's side.

using sysutil::rb::slot_links;
using sysutil::rb::writer_index;

constexpr uint16_t none = sysutil::rb::no_slot;

class address_index {
public:
    explicit address_index(ringbuffer *rb) noexcept
        : units_(rb->units), w_(sysutil::rb::writer_of(rb)), links_(sysutil::rb::links_of(rb))
    {
    }

    uint16_t head() const noexcept { return w_->head; }
    uint16_t next(uint16_t x) const noexcept { return links_[x].next; }
    uint16_t prev(uint16_t x) const noexcept { return links_[x].prev; }
    const ringbuffer_unit &unit(uint16_t x) const noexcept { return units_[x]; }
    uint64_t offset(uint16_t x) const noexcept { return units_[x].offset; }
    uint64_t end(uint16_t x) const noexcept { return end_of(units_[x]); }
    bool member(uint16_t x) const noexcept { return prev(x) != none || w_->head == x; }
    // The members overlap each other nowhere: reservations may use the
    // index alone.
    bool disjoint() const noexcept { return w_->overlapping == 0; }

    // The last member whose offset is at most `at`, or none when every
    // member lies above it. Walks forward from the hint, which is at or
    // just before the writer's position, or from the lowest member when
    // `at` lies below the hint (after a wrap to 0): it mostly takes no
    // step, and otherwise one per member below `at`.
    uint16_t last_at_or_before(uint64_t at) const noexcept
    {
        uint16_t x = w_->hint;
        if (x == none || offset(x) > at) {
            x = w_->head;
            if (x == none || offset(x) > at)
                return none;
        }
        for (uint16_t n = next(x); n != none && offset(n) <= at; n = next(n))
            x = n;
        return x;
    }

    // Links slot `x` (valid, length above 0) in behind `after` (none: at
    // the head), which must be the last member with an offset at most x's.
    void insert_after(uint16_t after, uint16_t x) noexcept
    {
        const uint16_t n = successor(after);
        w_->overlapping += overlap(after, x) + overlap(x, n) - overlap(after, n);
        link(after, x, n);
    }

    void insert(uint16_t x) noexcept { insert_after(last_at_or_before(offset(x)), x); }

    void remove(uint16_t x) noexcept
    {
        const uint16_t p = prev(x), n = next(x);
        // Taking a unit out of members that overlap nowhere leaves them so.
        if (w_->overlapping != 0) {
            w_->overlapping -= overlap(p, x) + overlap(x, n);
            w_->overlapping += overlap(p, n);
        }
        if (p == none)
            w_->head = n;
        else
            links_[p].next = n;
        if (n != none)
            links_[n].prev = p;
        links_[x] = {none, none};
        if (w_->hint == x)
            w_->hint = p != none ? p : n;
    }

    void set_hint(uint16_t x) noexcept { w_->hint = x; }
    uint16_t hint() const noexcept { return w_->hint; }

    // The reservation of a writer that goes on right behind its last unit
    // `last` (`start` is its end), the hint, with members overlapping
    // nowhere: when the block fits before the end of the area and no held
    // unit begins inside it, the members that do (all begin at or behind
    // the start) are the units it sacrifices. They are invalidated and cut out of the list in one
    // piece, and the block is accepted; otherwise nothing changes and the
    // general search takes over.
    bool take_run_behind(uint16_t last, uint64_t start, uint32_t need, uint64_t size) noexcept
    {
        if (w_->hint != last || start + need > size)
            return false;
        const uint64_t stop = start + need;
        uint16_t q = next(last);
        for (; q != none && offset(q) < stop; q = next(q))
            if (is_held(units_[q]))
                return false;
        for (uint16_t v = next(last); v != q;) {
            const uint16_t n = next(v);
            units_[v].valid = 0;
            links_[v] = {none, none};
            v = n;
        }
        links_[last].next = q;
        if (q != none)
            links_[q].prev = last;
        w_->reserved_offset = static_cast<uint32_t>(start);
        w_->reserved_need = need;
        return true;
    }

    // The reserved block, remembered for the publish that follows.
    void note_reserved(uint64_t offset, uint32_t need) noexcept
    {
        w_->reserved_offset = static_cast<uint32_t>(offset);
        w_->reserved_need = need;
    }
    // Whether a unit at `offset` of `length` bytes lies inside the block
    // of the last reservation, behind the hint; forgets the block.
    bool inside_reserved(uint32_t offset, uint32_t length) noexcept
    {
        const bool inside = w_->reserved_need != 0 && offset == w_->reserved_offset &&
                            length <= w_->reserved_need;
        w_->reserved_need = 0;
        return inside;
    }
    // Links `x` in behind `after` (none: at the head) where it overlaps
    // neither neighbour: within the reserved block no member is left.
    void insert_free(uint16_t after, uint16_t x) noexcept { link(after, x, successor(after)); }

private:
    // The member behind `after` (none: the head).
    uint16_t successor(uint16_t after) const noexcept { return after == none ? w_->head : next(after); }
    // Links `x` in between `after` and `n`, its successor, and makes it
    // the hint.
    void link(uint16_t after, uint16_t x, uint16_t n) noexcept
    {
        links_[x] = {n, after};
        if (after == none)
            w_->head = x;
        else
            links_[after].next = x;
        if (n != none)
            links_[n].prev = x;
        w_->hint = x;
    }
    ringbuffer_unit *units_;
    writer_index *w_;
    slot_links *links_;

    // Whether neighbours a (lower offset) and b share a byte.
    uint32_t overlap(uint16_t a, uint16_t b) const noexcept
    {
        return a != none && b != none && end(a) > offset(b) ? 1u : 0u;
    }
};

// The reservation's search over the index, for members that overlap
// nowhere. Where the full scan restarts at the end of whichever held unit
// it meets first in slot order, this one moves through the units in
// address order; both end at the same place, the lowest start at or after
// the candidate, among the candidate and the ends of held units, whose
// range meets no held unit: every move goes to the end of a held unit
// that overlaps the candidate, and no start short of that end can be free
// of it. The room test is monotonic in the start, so it fails on either
// way exactly when it fails at that place. Returns false for no space;
// otherwise `start` is the accepted place and `before` a member at or
// before it (none: from the head) such that every member ahead of
// `before` ends at or before the start.
bool find_place(const address_index &ix, uint64_t size, uint64_t need, uint64_t &start,
                uint16_t &before, uint16_t last) noexcept
{
    bool wrapped = false;
    uint16_t p;
    if (start + need > size) {
        wrapped = true;
        start = 0;
        p = ix.last_at_or_before(0);
    } else if (ix.hint() == last && ix.end(last) == start) {
        p = last; // right behind the last unit, as a writer mostly is
    } else {
        p = ix.last_at_or_before(start);
    }
    const uint64_t room = size - need; // the highest start that fits
    for (;;) {
        // The member at or before the start can reach into the candidate
        // from below; the ones behind it begin at or above the start.
        uint16_t hit = none;
        if (p != none && ix.end(p) > start && is_held(ix.unit(p))) {
            hit = p;
        } else {
            const uint64_t stop = start + need;
            for (uint16_t q = p == none ? ix.head() : ix.next(p); q != none && ix.offset(q) < stop;
                 q = ix.next(q)) {
                if (is_held(ix.unit(q))) {
                    hit = q;
                    break;
                }
            }
        }
        if (hit == none) {
            before = p;
            return true;
        }
        start = ix.end(hit);
        p = hit;
        if (start > room) {
            if (wrapped)
                return false;
            wrapped = true;
            start = 0;
            p = ix.last_at_or_before(0);
        }
    }
}

// The full scan over every slot in slot order; used while some members
// overlap each other.
bool scan_place(ringbuffer *rb, uint64_t size, uint64_t need, uint64_t &start) noexcept
{
    const uint16_t count = rb->unit_count;
    ringbuffer_unit *const units = rb->units;
    bool wrapped = false;
    for (;;) {
        if (start + need > size) {
            if (wrapped)
                return false;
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
            return true;
        start = end_of(*hit);
    }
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

// The entry checks of the reader operations. The buffer of a call's
// reader handle, null for a null argument (RB_ERR_INVALID).
inline ringbuffer *buffer_of(const ringbuffer_reader *reader, const ringbuffer_unit_info *info) noexcept
{
    return reader && info ? reader->rb : nullptr;
}

// The buffer lock of a get, and whether the buffer was alive once it was
// taken (RB_ERR_DESTROYED otherwise), read from the readers' line.
class get_guard {
public:
    explicit get_guard(ringbuffer *rb) noexcept
        : g_(rb), alive_(__atomic_load_n(&sysutil::rb::readers_of(rb)->alive, __ATOMIC_ACQUIRE) != 0)
    {
    }
    bool alive() const noexcept { return alive_; }

private:
    sysutil::rb::buffer_guard g_;
    bool alive_;
};

// ringbuffer_get_next_unit under the lock: every answer but the one its
// poll gives without it. Out of line, so that the poll stays short.
__attribute__((noinline)) int next_unit_locked(ringbuffer_reader *reader,
                                                ringbuffer_unit_info *info) noexcept
{
    ringbuffer *rb = reader->rb;
    // Under the lock the readers' line agrees with the record (the newest
    // seq is that of the slot at write_index); it is read instead of the
    // record's line with write_index, which every publish writes.
    const sysutil::rb::reader_line *line = sysutil::rb::readers_of(rb);
    get_guard g(rb);
    if (!g.alive())
        return RB_ERR_DESTROYED;
    const uint16_t count = line->unit_count;
    if (reader->index >= count)
        return RB_ERR_INVALID;
    if (reader->seq == __atomic_load_n(&line->newest_seq, __ATOMIC_RELAXED))
        return RB_ERR_NO_NEW_UNIT;
    const uint16_t n = slot_after(reader->index, count);
    const uint32_t s = seq_after(reader->seq);
    if (rb->units[n].seq != s || rb->units[n].valid != 1)
        return RB_ERR_UNIT_GONE;
    if (!take(rb, n, info))
        return RB_ERR_INVALID;
    reader->seq = s;
    reader->index = n;
    return 0;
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
        const uint64_t size = rb->size;
        address_index ix(rb);

        // The byte after the most recently published unit.
        const uint16_t last = rb->write_index;
        start = end_of(rb->units[last]);
        const bool behind_last = start < size;
        if (!behind_last)
            start = start == size ? 0 : start % size;

        if (behind_last && ix.disjoint() && ix.take_run_behind(last, start, need, size)) {
            // right behind the last unit, as a writer mostly is
        } else if (ix.disjoint()) {
            uint16_t before;
            if (!find_place(ix, size, need, start, before, last))
                return RB_ERR_NO_SPACE;
            // No held unit overlaps: only units nobody holds are
            // sacrificed, the one reaching in from below and those that
            // begin inside the block.
            uint16_t q = before == none ? ix.head() : ix.next(before);
            if (before != none && ix.end(before) > start) {
                const uint16_t below = ix.prev(before);
                rb->units[before].valid = 0;
                ix.remove(before);
                before = below;
            }
            const uint64_t stop = start + need;
            while (q != none && ix.offset(q) < stop) {
                const uint16_t n = ix.next(q);
                rb->units[q].valid = 0;
                ix.remove(q);
                q = n;
            }
            // The publish that follows links its unit in here.
            ix.set_hint(before);
            ix.note_reserved(start, need);
        } else {
            if (!scan_place(rb, size, need, start))
                return RB_ERR_NO_SPACE;
            ix.note_reserved(0, 0);
            const uint16_t count = rb->unit_count;
            for (uint32_t i = 0; i < count; i++) {
                if (overlaps(rb->units[i], start, need)) {
                    const auto x = static_cast<uint16_t>(i);
                    if (ix.member(x))
                        ix.remove(x);
                    rb->units[i].valid = 0;
                }
            }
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
    const uint16_t w = rb->write_index;
    const uint16_t n = slot_after(w, rb->unit_count);
    const uint32_t seq = seq_after(rb->units[w].seq);
    const uint32_t length = block->length, offset = block->offset;
    ringbuffer_unit &u = rb->units[n];
    address_index ix(rb);
    // The unit the slot described leaves the index, whatever its holds.
    uint16_t after = ix.hint();
    if (ix.member(n)) {
        if (after == n)
            after = ix.prev(n);
        ix.remove(n);
    }
    // (A block noted as reserved implies members that overlap nowhere: only
    // the disjoint paths note one, and taking slot n out keeps them so.)
    const bool reserved = ix.inside_reserved(offset, length);
    u.length = length;
    u.offset = offset;
    u.valid = 1;
    if (length != 0) {
        if (reserved)
            ix.insert_free(after, n); // in the block just reserved, as a writer mostly is
        else
            ix.insert(n);
    }
    // The newest seq is also read without the lock, through the readers'
    // line, hence the atomic stores.
    __atomic_store_n(&u.seq, seq, __ATOMIC_RELAXED);
    u.timestamp = now;
    rb->write_index = n;
    __atomic_store_n(&sysutil::rb::readers_of(rb)->newest_seq, seq, __ATOMIC_RELAXED);
    if (rb->push_cbs.next != &rb->push_cbs)
        sysutil::rb::call_push_callbacks(rb);
}

int ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info)
{
    ringbuffer *rb = buffer_of(reader, info);
    if (!rb)
        return RB_ERR_INVALID;
    {
        get_guard g(rb);
        if (!g.alive())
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
    ringbuffer *rb = buffer_of(reader, info);
    if (!rb)
        return RB_ERR_INVALID;
    // A reader polling for the next unit mostly finds none. That answer
    // is given without the lock and without touching the record's own
    // lines, so that polling readers do not contend with the writer: the
    // readers' line in front of the record gives the newest seq. Seeing a
    // publish a moment late is no different from asking a moment earlier.
    // Any other answer takes the lock.
    const sysutil::rb::reader_line *line = sysutil::rb::readers_of(rb);
    if (__atomic_load_n(&line->alive, __ATOMIC_ACQUIRE) && reader->index < line->unit_count &&
        reader->seq == __atomic_load_n(&line->newest_seq, __ATOMIC_RELAXED))
        return RB_ERR_NO_NEW_UNIT;
    return next_unit_locked(reader, info);
}

int ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info)
{
    ringbuffer *rb = buffer_of(reader, info);
    if (!rb)
        return RB_ERR_INVALID;
    get_guard g(rb);
    if (!g.alive())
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
    ringbuffer *rb = buffer_of(reader, info);
    if (!rb)
        return RB_ERR_INVALID;
    // The slot count from the readers' line: the record's line changes
    // with every publish.
    if (info->index >= sysutil::rb::readers_of(rb)->unit_count)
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
