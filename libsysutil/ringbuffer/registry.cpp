// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The process-wide registry of ring buffers: creation, destruction, and
// attaching and detaching readers.
//
// The registry lock guards the registry list, every buffer's `readers`
// count and the decision to free a buffer. It is never held together with
// a buffer's own lock.
#include <cstddef>
#include <cstdlib>
#include <pthread.h>

#include "common/guard.h"
#include "ringbuffer.h"
#include "ringbuffer/ringbuffer_internal.h"

// Layouts that callers compile against.
static_assert(sizeof(ringbuffer_unit) == 20);
static_assert(offsetof(ringbuffer_unit, valid) == 0);
static_assert(offsetof(ringbuffer_unit, holds) == 2);
static_assert(offsetof(ringbuffer_unit, offset) == 4);
static_assert(offsetof(ringbuffer_unit, length) == 8);
static_assert(offsetof(ringbuffer_unit, seq) == 12);
static_assert(offsetof(ringbuffer_unit, timestamp) == 16);

constexpr std::size_t ptr_size = sizeof(void *);
constexpr std::size_t round_up(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

static_assert(offsetof(ringbuffer, node) == 0);
static_assert(offsetof(ringbuffer, data) == 2 * ptr_size);
static_assert(offsetof(ringbuffer, size) == 3 * ptr_size);
static_assert(offsetof(ringbuffer, lock) == round_up(3 * ptr_size + 4, alignof(pthread_mutex_t)));
static_assert(offsetof(ringbuffer, push_cbs) == offsetof(ringbuffer, lock) + sizeof(pthread_mutex_t));
static_assert(offsetof(ringbuffer, latest_cbs) == offsetof(ringbuffer, push_cbs) + 2 * ptr_size);
static_assert(offsetof(ringbuffer, key) == offsetof(ringbuffer, latest_cbs) + 2 * ptr_size);
static_assert(offsetof(ringbuffer, readers) == offsetof(ringbuffer, key) + 4);
static_assert(offsetof(ringbuffer, write_index) == offsetof(ringbuffer, readers) + 4);
static_assert(offsetof(ringbuffer, unit_count) == offsetof(ringbuffer, write_index) + 2);
static_assert(offsetof(ringbuffer, alive) == offsetof(ringbuffer, unit_count) + 2);
static_assert(offsetof(ringbuffer, units) == offsetof(ringbuffer, alive) + 4);

static_assert(offsetof(ringbuffer_reader, rb) == 0);
static_assert(offsetof(ringbuffer_reader, seq) == ptr_size);
static_assert(offsetof(ringbuffer_reader, index) == ptr_size + 4);
static_assert(sizeof(ringbuffer_reader) == round_up(ptr_size + 6, ptr_size));

static_assert(offsetof(ringbuffer_block, data) == 0);
static_assert(offsetof(ringbuffer_block, length) == ptr_size);
static_assert(offsetof(ringbuffer_block, offset) == ptr_size + 4);
static_assert(sizeof(ringbuffer_block) == ptr_size + 8);

static_assert(offsetof(ringbuffer_unit_info, length) == 0);
static_assert(offsetof(ringbuffer_unit_info, data) == ptr_size);
static_assert(offsetof(ringbuffer_unit_info, timestamp) == 2 * ptr_size);
static_assert(offsetof(ringbuffer_unit_info, index) == 2 * ptr_size + 4);
static_assert(sizeof(ringbuffer_unit_info) == round_up(2 * ptr_size + 6, ptr_size));

static_assert(offsetof(ringbuffer_cb_entry, node) == 0);
static_assert(offsetof(ringbuffer_cb_entry, fn) == 2 * ptr_size);
static_assert(offsetof(ringbuffer_cb_entry, user) == 3 * ptr_size);

namespace {

list_head ringbuffer_registry = {&ringbuffer_registry, &ringbuffer_registry};
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;

ringbuffer *find_locked(int32_t key) noexcept
{
    list_head *pos;
    list_for_each(pos, &ringbuffer_registry) {
        ringbuffer *rb = list_entry(pos, ringbuffer, node);
        if (rb->key == key)
            return rb;
    }
    return nullptr;
}

// Frees a record that no other thread can reach any more.
void free_record(ringbuffer *rb) noexcept
{
    sysutil::rb::free_callbacks(rb);
    pthread_mutex_destroy(&rb->lock);
    std::free(sysutil::rb::writer_of(rb)->data_allocation);
    std::free(sysutil::rb::writer_of(rb)->allocation);
}

} // namespace

extern "C" {

ringbuffer *ringbuffer_create(int32_t key, uint32_t size, uint32_t count_arg)
{
    const auto count = static_cast<uint16_t>(count_arg);
    if (size == 0 || count == 0)
        return nullptr;

    // Allocated before the registry lock is taken: zeroing a large data
    // area must not hold up every attach and detach in the process.
    sysutil::unique_malloc<void> block(std::calloc(1, sysutil::rb::record_bytes(count)));
    // The data area begins on a cache line of its own, so that a unit whose
    // size is a multiple of the line shares none with its neighbours: the
    // writer filling one unit and a reader reading the one before work on
    // lines of their own.
    const std::size_t data_bytes = std::size_t{size} + sysutil::rb::cache_line - 1;
    if (data_bytes < size)
        return nullptr; // no such block in a 32-bit address space anyway
    sysutil::unique_malloc<uint8_t> data(static_cast<uint8_t *>(std::calloc(data_bytes, 1)));
    if (!block || !data)
        return nullptr;
    ringbuffer *rb = sysutil::rb::record_in(block.get());
    if (pthread_mutex_init(&rb->lock, nullptr) != 0)
        return nullptr;

    rb->data = sysutil::rb::line_aligned(data.get());
    rb->size = size;
    INIT_LIST_HEAD(&rb->push_cbs);
    INIT_LIST_HEAD(&rb->latest_cbs);
    rb->key = key;
    rb->readers = 0;
    rb->unit_count = count;
    rb->write_index = static_cast<uint16_t>(count - 1);
    rb->alive = 1;
    // The "previous unit" of a new buffer ends at the end of the area, so
    // the first reservation starts at offset 0 and the first seq is 1.
    rb->units[count - 1].offset = size;
    sysutil::rb::init_private(rb, block.get(), data.get());

    sysutil::mutex_guard g(registry_lock);
    if (find_locked(key)) {
        pthread_mutex_destroy(&rb->lock);
        return nullptr;
    }
    list_add(&rb->node, &ringbuffer_registry);
    data.release();
    block.release();
    return rb;
}

void ringbuffer_destroy(ringbuffer *rb)
{
    if (!rb)
        return;
    bool free_now;
    {
        sysutil::mutex_guard g(registry_lock);
        sysutil::rb::store_alive(rb, 0);
        list_del(&rb->node);
        free_now = rb->readers == 0;
    }
    // Unreachable now: out of the registry and no reader attached.
    if (free_now)
        free_record(rb);
}

int ringbuffer_attach(int32_t key, ringbuffer_reader *reader)
{
    if (!reader)
        return RB_ERR_INVALID;
    sysutil::mutex_guard g(registry_lock);
    ringbuffer *rb = find_locked(key);
    if (!rb)
        return -1;
    reader->rb = rb;
    reader->seq = 0;
    reader->index = 0;
    rb->readers++;
    return 0;
}

void ringbuffer_detach(ringbuffer_reader *reader)
{
    if (!reader || !reader->rb)
        return;
    ringbuffer *rb = reader->rb;
    bool free_now = false;
    {
        sysutil::mutex_guard g(registry_lock);
        // A detach without a matching attach must not push the count below
        // zero, which would free the record under a reader still attached.
        if (rb->readers > 0) {
            rb->readers--;
            free_now = rb->readers == 0 && sysutil::rb::load_alive(rb) == 0;
        }
    }
    if (free_now)
        free_record(rb);
}

} // extern "C"
