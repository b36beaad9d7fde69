// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The data path: the writer reserves and publishes units in place, readers
// take and release them; the writer fills a reserved block and readers read
// a taken unit with no lock held. Much runs without the buffer lock as
// well, because it runs once per unit and would otherwise pass the lock
// between the writer's and the readers' cores, each waiting on the other:
//   - A reservation right behind the last unit that covers at most one
//     unit invalidates that one with a compare-and-swap against the takes
//     (slot_state, take_one_behind); any other, or one that finds that
//     unit held, takes the lock.
//   - A publish rewrites its slot so that a reader may look at it at any
//     moment (write_unit). It takes the lock while a push callback is
//     registered, since those run under it, and while a reader holds
//     publishes back (publishes_held).
//   - Readers take units under the lock, which keeps them apart from each
//     other and from the writer's locked work. The take of a next unit
//     reads its slot while a publish may be rewriting it and checks that
//     the slot held the unit throughout (take_next); whatever else it
//     meets it decides with publishes held back, as the latest and the
//     current unit's takes always do. The writer acts on a hold it sees
//     only under the lock, so a hold that such a take adds to a slot being
//     rewritten, and gives back before it releases the lock, never changes
//     what the writer does.
//   - Releasing a hold is an atomic decrement (a count the writer reads a
//     moment early is only too high, which makes it skip a unit it could
//     have reused, never the reverse), and a next-unit poll that finds
//     nothing new reads only the newest seq in the readers' line
//     (ringbuffer_internal.h).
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
#include <bit>
#include <cstddef>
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

// A slot's seq while the writer rewrites the slot: no unit has it.
constexpr uint32_t kRewriting = RB_SEQ_MODULUS;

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

// A slot's valid flag and hold count, side by side at its start, as one
// 32-bit word: a take raises the count only while the slot is valid, and
// the writer invalidates a unit in its way without the lock only while
// nobody holds it, each with one compare-and-swap of the word, so that
// exactly one of the two wins. Takes run under the lock; the writer, the
// only thread that changes `valid`, reads and writes it plainly only under
// the lock and atomically without it; releases change the count alone.
struct slot_state {
    uint16_t valid;
    uint16_t holds;
};
static_assert(offsetof(ringbuffer_unit, holds) == offsetof(ringbuffer_unit, valid) + 2);
using slot_word = uint32_t __attribute__((may_alias));

inline slot_word *word_of(ringbuffer_unit &u) noexcept
{
    return reinterpret_cast<slot_word *>(&u.valid);
}

constexpr uint32_t pack(uint16_t valid, uint16_t holds) noexcept
{
    return std::bit_cast<uint32_t>(slot_state{valid, holds});
}

constexpr slot_state unpack(uint32_t w) noexcept
{
    return std::bit_cast<slot_state>(w);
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
// ringbuffer_internal.h). Every function below runs on the writer's
// thread: under the buffer lock, but for take_one_behind and a publish
// that goes without it.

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
        const uint16_t n = after == none ? w_->head : next(after);
        w_->overlapping += overlap(after, x) + overlap(x, n) - overlap(after, n);
        links_[x] = {n, after};
        if (after == none)
            w_->head = x;
        else
            links_[after].next = x;
        if (n != none)
            links_[n].prev = x;
        w_->hint = x;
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

    // take_run_behind for a block in which at most one member begins,
    // without the buffer lock: that member, unheld, is invalidated with
    // one compare-and-swap against the takes (see slot_state). False, with
    // nothing changed, when the block does not lie behind the hint within
    // the area, when two or more members begin in it, or when the one
    // member is held; the caller then takes the lock.
    bool take_one_behind(uint16_t last, uint64_t start, uint32_t need, uint64_t size) noexcept
    {
        if (w_->hint != last || start + need > size)
            return false;
        const uint64_t stop = start + need;
        const uint16_t q = next(last);
        if (q != none && offset(q) < stop) {
            const uint16_t after = next(q);
            if (after != none && offset(after) < stop)
                return false;
            uint32_t unheld = pack(1, 0);
            if (!__atomic_compare_exchange_n(word_of(units_[q]), &unheld, pack(0, 0), false,
                                             __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return false;
            // Invalid now, the unit can be taken no more and its count
            // stays 0; this load pairs with the release of its last hold,
            // so that every read of its bytes comes before the writer's.
            (void)load_holds(units_[q]);
            links_[q] = {none, none};
            links_[last].next = after;
            if (after != none)
                links_[after].prev = last;
        }
        note_reserved(start, need);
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
    void insert_free(uint16_t after, uint16_t x) noexcept
    {
        const uint16_t n = after == none ? w_->head : next(after);
        links_[x] = {n, after};
        if (after == none)
            w_->head = x;
        else
            links_[after].next = x;
        if (n != none)
            links_[n].prev = x;
        w_->hint = x;
    }

private:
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

// Adds a hold to a valid unit and describes it: 0; RB_ERR_UNIT_GONE when
// the slot is not valid (for a next unit: its flag is not 1); RB_ERR_INVALID
// when the count is at its top, where one more would wrap to 0 and leave
// the unit unprotected. Runs under the lock with publishes held back; the
// writer may still invalidate the unit meanwhile without the lock (see
// slot_state), and releases may lower the count.
int take(ringbuffer *rb, uint16_t index, ringbuffer_unit_info *info, bool exactly_one) noexcept
{
    ringbuffer_unit &u = rb->units[index];
    slot_word *const word = word_of(u);
    uint32_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        const slot_state st = unpack(w);
        if (exactly_one ? st.valid != 1 : st.valid == 0)
            return RB_ERR_UNIT_GONE;
        if (st.holds >= RB_MAX_HOLDS)
            return RB_ERR_INVALID;
        if (__atomic_compare_exchange_n(word, &w, pack(st.valid, static_cast<uint16_t>(st.holds + 1)),
                                        true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            break;
    }
    info->length = __atomic_load_n(&u.length, __ATOMIC_RELAXED);
    info->data = rb->data + __atomic_load_n(&u.offset, __ATOMIC_RELAXED);
    info->timestamp = __atomic_load_n(&u.timestamp, __ATOMIC_RELAXED);
    info->index = index;
    return 0;
}

// The publish proper: the slot after write_index describes the block as
// the next unit. Runs on the writer's thread, with or without the buffer
// lock, so the fields that readers read are written as a reader under the
// lock may find them at any moment: first the slot's seq becomes
// kRewriting, then the fields change, then seq takes the new number and
// only then write_index and the newest seq move to it. A reader that saw
// the old seq, read the fields and sees the old seq once more read the old
// unit whole (take_next); one that sees anything else holds back
// publishes and looks again.
void write_unit(ringbuffer *rb, const ringbuffer_block *block, int32_t now) noexcept
{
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
    // Each store releases the ones before it, kRewriting first: a reader
    // that acquires any new field sees kRewriting or the new seq after it.
    __atomic_store_n(&u.seq, kRewriting, __ATOMIC_RELAXED);
    __atomic_store_n(&u.length, length, __ATOMIC_RELEASE);
    __atomic_store_n(&u.offset, offset, __ATOMIC_RELEASE);
    __atomic_store_n(&u.timestamp, now, __ATOMIC_RELEASE);
    __atomic_store_n(&u.valid, uint16_t{1}, __ATOMIC_RELEASE);
    // The index reads the slot's new place.
    if (length != 0) {
        if (reserved)
            ix.insert_free(after, n); // in the block just reserved, as a writer mostly is
        else
            ix.insert(n);
    }
    __atomic_store_n(&u.seq, seq, __ATOMIC_RELEASE);
    __atomic_store_n(&rb->write_index, n, __ATOMIC_RELEASE);
    __atomic_store_n(&sysutil::rb::readers_of(rb)->newest_seq, seq, __ATOMIC_RELEASE);
}

// Held by a reader under the buffer lock where it needs the slots to stay
// as they are, as under the lock alone before publishes went without it:
// publishes then take the lock, and one under way without it is waited
// for. The writer stores `publishing` and then reads the gate, this side
// stores the gate and then reads `publishing` (all sequentially
// consistent), so at least one of the two sees the other.
class publishes_held {
public:
    explicit publishes_held(ringbuffer *rb) noexcept : w_(sysutil::rb::writer_of(rb))
    {
        gate_ = __atomic_load_n(&w_->gate, __ATOMIC_RELAXED);
        __atomic_store_n(&w_->gate, gate_ | sysutil::rb::gate_held, __ATOMIC_SEQ_CST);
        unsigned round = 0;
        while (__atomic_load_n(&w_->publishing, __ATOMIC_SEQ_CST) != 0)
            sysutil::rb::wait_a_little(round);
    }
    ~publishes_held() { __atomic_store_n(&w_->gate, gate_, __ATOMIC_RELEASE); }
    publishes_held(const publishes_held &) = delete;
    publishes_held &operator=(const publishes_held &) = delete;

private:
    sysutil::rb::writer_index *w_;
    uint32_t gate_;
};

// Gives back a hold that a take added, as ringbuffer_put_unit does.
void drop_hold(ringbuffer_unit &u) noexcept
{
    uint16_t cur = __atomic_load_n(&u.holds, __ATOMIC_RELAXED);
    while (cur != 0 && !__atomic_compare_exchange_n(&u.holds, &cur, static_cast<uint16_t>(cur - 1),
                                                    true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
}

// The take of the next unit `s` in slot `n` while a publish may be under
// way (under the lock, with publishes not held back): true when the slot
// held the unit throughout and the hold is taken; false, with nothing
// changed, for anything else, which the caller then decides with
// publishes held back. A hold added to a slot that was being rewritten is
// given back before the lock is released; the writer takes the lock
// before it acts on a hold it sees, so it never acts on such a one.
bool take_next(ringbuffer *rb, uint16_t n, uint32_t s, ringbuffer_unit_info *info) noexcept
{
    ringbuffer_unit &u = rb->units[n];
    if (__atomic_load_n(&u.seq, __ATOMIC_ACQUIRE) != s)
        return false;
    slot_word *const word = word_of(u);
    uint32_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        const slot_state st = unpack(w);
        if (st.valid != 1 || st.holds >= RB_MAX_HOLDS)
            return false;
        if (__atomic_compare_exchange_n(word, &w, pack(st.valid, static_cast<uint16_t>(st.holds + 1)),
                                        true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
    }
    // Acquired, so that a field written by a publish that has begun shows
    // in the seq read after them (write_unit).
    const uint32_t length = __atomic_load_n(&u.length, __ATOMIC_ACQUIRE);
    const uint32_t offset = __atomic_load_n(&u.offset, __ATOMIC_ACQUIRE);
    const int32_t timestamp = __atomic_load_n(&u.timestamp, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&u.seq, __ATOMIC_RELAXED) != s) {
        drop_hold(u);
        return false;
    }
    info->length = length;
    info->data = rb->data + offset;
    info->timestamp = timestamp;
    info->index = n;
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
    if (reader->seq == __atomic_load_n(&line->newest_seq, __ATOMIC_ACQUIRE))
        return RB_ERR_NO_NEW_UNIT;
    // The unit `s` was published (the newest seq has passed it), so it is
    // in slot `n` unless a later publish has reused the slot.
    const uint16_t n = slot_after(reader->index, count);
    const uint32_t s = seq_after(reader->seq);
    if (!take_next(rb, n, s, info)) {
        publishes_held held(rb);
        if (__atomic_load_n(&rb->units[n].seq, __ATOMIC_RELAXED) != s)
            return RB_ERR_UNIT_GONE;
        if (const int rc = take(rb, n, info, true); rc != 0)
            return rc;
    }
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

    // Mostly the block lies right behind the last unit and covers at most
    // one unit, the one published unit_count units before: then the lock
    // is not needed (take_one_behind), and a reader taking a unit at that
    // moment does not wait for the writer. write_index and the slots'
    // places change only on this thread.
    uint64_t start = end_of(rb->units[rb->write_index]);
    if (start < rb->size && address_index(rb).disjoint() &&
        address_index(rb).take_one_behind(rb->write_index, start, need, rb->size)) {
        block->data = rb->data + start;
        block->length = need;
        block->offset = static_cast<uint32_t>(start);
        return 0;
    }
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
    // Without the lock unless a push callback is registered or a reader
    // holds back publishes (publishes_held): whichever of this store and
    // the reader's store to the gate comes first, the other side sees it.
    sysutil::rb::writer_index *const w = sysutil::rb::writer_of(rb);
    __atomic_store_n(&w->publishing, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&w->gate, __ATOMIC_SEQ_CST) == 0) {
        write_unit(rb, block, now);
        __atomic_store_n(&w->publishing, 0, __ATOMIC_RELEASE);
        return;
    }
    __atomic_store_n(&w->publishing, 0, __ATOMIC_RELEASE);
    sysutil::rb::buffer_guard g(rb);
    write_unit(rb, block, now);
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
        publishes_held held(rb);
        const uint16_t w = rb->write_index;
        const int rc = take(rb, w, info, false);
        if (rc != RB_ERR_UNIT_GONE) {
            if (rc == 0) {
                reader->index = w;
                reader->seq = rb->units[w].seq;
            }
            return rc;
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
    publishes_held held(rb);
    if (rb->units[reader->index].seq != reader->seq)
        return RB_ERR_UNIT_GONE;
    return take(rb, reader->index, info, false);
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
