// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The push and latest callback lists of a buffer.
//
// Push callbacks are called with the buffer lock held, right after a
// publish. Latest callbacks are called with no lock held, so the list may
// change while a walk is calling one of its entries: the walk pins the
// entry it is calling (`pins`), and a removal of a pinned entry only clears
// its function and leaves it linked; the last walk to unpin it unlinks and
// frees it. A pinned entry therefore stays linked, its successor is always
// the live one, and every entry that stays registered through a walk is
// called by it exactly once. New entries go to the front, behind any walk
// already under way.
#include <cstddef>
#include <cstdlib>

#include "common/guard.h"
#include "ringbuffer.h"
#include "ringbuffer/ringbuffer_internal.h"

namespace {

struct cb_record {
    ringbuffer_cb_entry entry;
    uint32_t pins; // walks of the latest list currently calling this entry
};
static_assert(offsetof(cb_record, entry) == 0);

cb_record *record_of(list_head *pos) noexcept
{
    return list_entry(list_entry(pos, ringbuffer_cb_entry, node), cb_record, entry);
}

// The live entry of `fn` on `head`, or null. Removed entries that wait for
// a walk have a null function and never match.
cb_record *find_locked(list_head *head, ringbuffer_cb fn) noexcept
{
    list_head *pos;
    list_for_each(pos, head) {
        cb_record *r = record_of(pos);
        if (r->entry.fn == fn)
            return r;
    }
    return nullptr;
}

int register_cb(ringbuffer *rb, list_head *head, ringbuffer_cb fn, void *user) noexcept
{
    if (!rb || !fn)
        return -1;
    // Taken before the lock: the writer publishes under the same lock.
    sysutil::unique_malloc<cb_record> r(static_cast<cb_record *>(std::malloc(sizeof(cb_record))));
    if (!r)
        return -1;
    r->entry.fn = fn;
    r->entry.user = user;
    r->pins = 0;
    sysutil::rb::buffer_guard g(rb);
    if (find_locked(head, fn))
        return -1;
    list_add(&r->entry.node, head);
    r.release();
    return 0;
}

int unregister_cb(ringbuffer *rb, list_head *head, ringbuffer_cb fn) noexcept
{
    if (!rb || !fn)
        return -1;
    cb_record *r;
    {
        sysutil::rb::buffer_guard g(rb);
        r = find_locked(head, fn);
        if (!r)
            return -1;
        if (r->pins) {
            r->entry.fn = nullptr;
            return 0;
        }
        list_del(&r->entry.node);
    }
    std::free(r);
    return 0;
}

void free_list(list_head *head) noexcept
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, head) {
        std::free(record_of(pos));
    }
    INIT_LIST_HEAD(head);
}

} // namespace

namespace sysutil::rb {

void call_push_callbacks(ringbuffer *rb) noexcept
{
    list_head *pos;
    list_for_each(pos, &rb->push_cbs) {
        const ringbuffer_cb_entry &e = record_of(pos)->entry;
        if (e.fn)
            e.fn(e.user);
    }
}

void call_latest_callbacks(ringbuffer *rb) noexcept
{
    sysutil::rb::lock_buffer(rb->lock);
    list_head *pos = rb->latest_cbs.next;
    while (pos != &rb->latest_cbs) {
        cb_record *r = record_of(pos);
        if (!r->entry.fn) {
            pos = pos->next;
            continue;
        }
        const ringbuffer_cb fn = r->entry.fn;
        void *const user = r->entry.user;
        r->pins++;
        pthread_mutex_unlock(&rb->lock);
        fn(user);
        sysutil::rb::lock_buffer(rb->lock);
        r->pins--;
        pos = pos->next;
        if (r->pins == 0 && !r->entry.fn) {
            list_del(&r->entry.node);
            std::free(r);
        }
    }
    pthread_mutex_unlock(&rb->lock);
}

void free_callbacks(ringbuffer *rb) noexcept
{
    free_list(&rb->push_cbs);
    free_list(&rb->latest_cbs);
}

} // namespace sysutil::rb

extern "C" {

int ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb fn, void *user)
{
    return rb ? register_cb(rb, &rb->push_cbs, fn, user) : -1;
}

int ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb fn, void *user)
{
    return rb ? register_cb(rb, &rb->latest_cbs, fn, user) : -1;
}

int ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb fn)
{
    return rb ? unregister_cb(rb, &rb->push_cbs, fn) : -1;
}

int ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb fn)
{
    return rb ? unregister_cb(rb, &rb->latest_cbs, fn) : -1;
}

} // extern "C"
