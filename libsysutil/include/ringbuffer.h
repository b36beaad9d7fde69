/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Keyed ring buffers: one writer hands variable-length units of bytes to
 * any number of readers of the same process without copying them.
 *
 * The writer creates a buffer under a key, reserves a contiguous block of
 * its data area (ringbuffer_get_empty_buffer), fills it in place without
 * any lock and publishes it (ringbuffer_push_unit). Readers attach by key
 * with a handle of their own, take units in place (latest, next, current)
 * and release every unit they took (ringbuffer_put_unit). A reservation
 * never covers the bytes of a held unit: the writer skips them, and gives
 * up with RB_ERR_NO_SPACE rather than write over them. A hold belongs to
 * the slot, though, so it protects a unit only until unit_count further
 * units have been published (see ringbuffer_get_next_unit for the reader's
 * duty this brings). Units nobody holds are overwritten as the writer goes
 * round; readers that fall behind see RB_ERR_UNIT_GONE and start again
 * from the latest unit.
 *
 * Threads: Any thread may call any operation. One writer per buffer
 * reserves and publishes; readers on other threads run at the same time as
 * it and as each other; each reader handle is used by one thread at a
 * time.
 *
 * There is a process-wide registry lock (registry, reader counts, the
 * decision to free a buffer) and one lock per buffer (slots, write index,
 * callback lists); no operation holds both. Two reader operations go
 * without the buffer lock: ringbuffer_put_unit, and ringbuffer_get_next_unit
 * when it finds no new unit. Push callbacks run with the buffer lock held,
 * which is not recursive: they must not call ring buffer operations on the
 * same buffer. Latest callbacks run without it and may
 * call any ring buffer operation, registrations on the same list included,
 * except a detach of the reader that asked. An unregistration does not wait
 * for a walk of the latest callbacks running on another thread, which may
 * still be calling the function once; the walk never touches the freed
 * entry.
 */
#ifndef SYSUTIL_RINGBUFFER_H
#define SYSUTIL_RINGBUFFER_H

#include <pthread.h>
#include <stdint.h>

#include "list.h"
#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* Results of the unit operations (0 is success). The registry and callback
 * registration operations give -1 on failure instead. */
#define RB_ERR_INVALID (-10086)     /* null pointer, zero size, slot index out of range,
                                       or a slot already held 65535 times */
#define RB_ERR_NO_NEW_UNIT (-10087) /* the reader has already taken the newest unit */
#define RB_ERR_UNIT_GONE (-10088)   /* the unit is invalidated, replaced or never published */
#define RB_ERR_NO_SPACE (-10089)    /* the requested block does not fit */
#define RB_ERR_DESTROYED (-10090)   /* the buffer was destroyed while the reader was attached */

/* Limits. Sequence numbers run 1, 2, ..., RB_SEQ_MODULUS - 1, 0, 1, ... */
#define RB_MAX_UNITS 65535u
#define RB_MAX_HOLDS 65535u
#define RB_SEQ_MODULUS 0x7FFFFFFFu

/* A callback with the opaque user value given at registration. */
typedef void (*ringbuffer_cb)(void *user);

/* One registration on a callback list; allocated and freed by the library. */
typedef struct ringbuffer_cb_entry {
    struct list_head node;
    ringbuffer_cb fn; /* null only while a removed entry waits for a walk to leave it */
    void *user;
} ringbuffer_cb_entry;

/* A unit slot. A slot is held when valid != 0 and holds != 0. */
typedef struct ringbuffer_unit {
    uint16_t valid;     /* 1 while the bytes are intact; 0 when empty or invalidated */
    uint16_t holds;     /* outstanding reader holds */
    uint32_t offset;    /* start of the unit in the data area */
    uint32_t length;    /* bytes of the unit */
    uint32_t seq;       /* sequence number */
    int32_t timestamp;  /* seconds since the Epoch at publication */
} ringbuffer_unit;

/* The buffer record: one allocation holding the fields and unit_count slots.
 * Read-only for callers; the library changes it under its locks, except a
 * slot's holds: ringbuffer_put_unit lowers the count atomically without the
 * buffer lock, so a count read with `lock` held may fall meanwhile (it
 * rises only under the lock). */
typedef struct ringbuffer {
    struct list_head node;       /* link in the registry */
    uint8_t *data;               /* the data area, owned by the record */
    uint32_t size;               /* bytes of the data area */
    pthread_mutex_t lock;        /* guards the slots, write_index and the callback lists */
    struct list_head push_cbs;   /* ringbuffer_cb_entry, most recent first */
    struct list_head latest_cbs; /* ringbuffer_cb_entry, most recent first */
    int32_t key;
    int32_t readers;             /* attached reader handles */
    uint16_t write_index;        /* slot of the most recently published unit */
    uint16_t unit_count;         /* 1 to 65535 */
    uint16_t alive;              /* 1 until ringbuffer_destroy */
    ringbuffer_unit units[];
} ringbuffer;

/* A reader handle; owned by the caller, filled by ringbuffer_attach. */
typedef struct ringbuffer_reader {
    ringbuffer *rb;
    uint32_t seq;   /* sequence number of the unit last taken; 0 after attach */
    uint16_t index; /* slot of the unit last taken; 0 after attach */
} ringbuffer_reader;

/* The writer's reserved block. */
typedef struct ringbuffer_block {
    uint8_t *data;   /* where the unit's bytes go, inside the data area */
    uint32_t length; /* bytes reserved; may be lowered before publishing */
    uint32_t offset; /* offset of data in the data area */
} ringbuffer_block;

/* A reader's view of a unit it took. */
typedef struct ringbuffer_unit_info {
    uint32_t length;
    uint8_t *data;     /* in place; valid until ringbuffer_put_unit */
    int32_t timestamp;
    uint16_t index;    /* slot index, for ringbuffer_put_unit */
} ringbuffer_unit_info;

/* New buffer of `size` bytes and `count` slots (only the low 16 bits of
 * count are used) registered under `key`; null for a zero size or count, a
 * key in use, or no memory. */
SYSUTIL_API ringbuffer *ringbuffer_create(int32_t key, uint32_t size, uint32_t count);

/* Unregisters the buffer (its key may be created again) and frees it, or,
 * while readers are attached, leaves it to the last ringbuffer_detach.
 * Callback entries still registered are freed with the record. Only the
 * writer calls it, after its last reservation and publish. Null: nothing. */
SYSUTIL_API void ringbuffer_destroy(ringbuffer *rb);

/* Attaches `reader` to the buffer registered under `key` (seq and index 0):
 * 0, -1 when no buffer has the key (handle untouched), RB_ERR_INVALID for a
 * null handle. */
SYSUTIL_API int ringbuffer_attach(int32_t key, ringbuffer_reader *reader);

/* Detaches `reader`; the last detach of a destroyed buffer frees it. The
 * handle must not be used again without a new attach. Null: nothing. */
SYSUTIL_API void ringbuffer_detach(ringbuffer_reader *reader);

/* Callback registration: 0, or -1 for a null argument, a function already
 * on that list (whatever its user value), or no memory. New entries go to
 * the front. Push callbacks run after each publish with the buffer lock
 * held, so they must not call ring buffer operations on the same buffer.
 * Latest callbacks run when ringbuffer_get_latest_unit finds no valid
 * unit, on the reader's thread, without the lock; they may call any ring
 * buffer operation, (un)registrations on the same list included, except a
 * detach of the reader that asked. An entry registered during a walk is
 * first called by the next walk; one removed during a walk is not called
 * by it any more. */
SYSUTIL_API int ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb fn, void *user);
SYSUTIL_API int ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb fn, void *user);

/* Removes the entry of `fn`: 0, or -1 when it is not on the list. A walk of
 * the latest callbacks running on another thread at that moment may still
 * be calling `fn` once; it never touches the freed entry. */
SYSUTIL_API int ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb fn);
SYSUTIL_API int ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb fn);

/* Writer: reserves `need` contiguous bytes behind the last unit, skipping
 * held units and wrapping to offset 0 at most once; unheld units in the way
 * are invalidated. 0 with `block` filled; RB_ERR_INVALID for a null buffer
 * or block or a zero need; RB_ERR_NO_SPACE when need exceeds the size or
 * when no gap free of held units is found (nothing is invalidated then).
 * The holds of the slot the next publish reuses are not looked at: only
 * held bytes stop a reservation. A unit of length 0 (the writer lowered
 * block.length to 0) overlaps nothing: it never stops a reservation and is
 * never invalidated by one. */
SYSUTIL_API int ringbuffer_get_empty_buffer(ringbuffer *rb, uint32_t need, ringbuffer_block *block);

/* Writer: publishes `block` (its length and offset) as the next unit with
 * the next sequence number and the current time, into the slot after the
 * last one, then calls the push callbacks. The slot's holds are left as
 * they are. Null buffer or block: nothing. */
SYSUTIL_API void ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_block *block);

/* Reader: takes the most recently published unit and moves the reader to it.
 * 0; RB_ERR_UNIT_GONE when it is not valid (the latest callbacks are called
 * then); RB_ERR_DESTROYED; RB_ERR_INVALID for a null argument or a slot
 * already held RB_MAX_HOLDS times. */
SYSUTIL_API int ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info);

/* Reader: takes the unit after the one last taken. 0; RB_ERR_NO_NEW_UNIT
 * when the reader is at the newest unit; RB_ERR_UNIT_GONE when the next unit
 * was overwritten or invalidated (start again with the latest unit);
 * RB_ERR_DESTROYED; RB_ERR_INVALID as for the latest unit.
 *
 * The reader's duty, for this and every get: a hold protects the unit's
 * bytes only until unit_count further units have been published. The next
 * publish after that reuses the unit's slot, the hold stays with the slot
 * (it then protects the new unit there) and the old bytes may be written
 * over by any later reservation. Release every unit (ringbuffer_put_unit)
 * before unit_count further publishes; the writer is never held up by a
 * reader that is late.
 *
 * A reader that may hold a unit longer reads it and then checks that it
 * was not lapped meanwhile; what it read is intact only if the check says
 * so. For the unit it took last: ringbuffer_get_current_unit gives
 * RB_ERR_UNIT_GONE once that unit's slot was reused (on success it adds a
 * hold, released like any other). For any unit: note reader.seq when the
 * get returns (the unit's sequence number s); after reading, take the
 * latest unit, on a second handle if this one must keep its place, and
 * compare its reader.seq n: the unit was intact while it was read if
 * (n + RB_SEQ_MODULUS - s) % RB_SEQ_MODULUS < unit_count (when no latest
 * unit can be taken, count it as lapped). Either way the late unit is
 * released as usual. */
SYSUTIL_API int ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info);

/* Reader: takes the unit last taken once more, without moving the reader.
 * 0; RB_ERR_UNIT_GONE; RB_ERR_DESTROYED; RB_ERR_INVALID. */
SYSUTIL_API int ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit_info *info);

/* Reader: releases one hold taken by a get that filled `info`. 0, or
 * RB_ERR_INVALID for a null argument or an index out of range. Works after
 * the buffer was destroyed, while the reader is attached. A release on a
 * slot without holds changes nothing. */
SYSUTIL_API int ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit_info *info);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_RINGBUFFER_H */
