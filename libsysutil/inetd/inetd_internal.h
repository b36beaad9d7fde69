/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Process-wide state of the event loop, shared by the registry and the
// dispatch cycle.
//
// Lock order: inet_lock is the outermost lock of the library. The loop
// holds it during each of its three walks and while it calls handlers and
// hooks, so any lock a handler takes comes after it.
#ifndef SYSUTIL_INETD_INTERNAL_H
#define SYSUTIL_INETD_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/select.h>

#include "inetd.h"
#include "list.h"

namespace sysutil::inetd {

struct socket_entry {
    list_head node;
    int id;
    int fd;                      // -1 once deleted
    inet_socket_handler handler; // null once deleted
    inet_prepare_hook prepare;
    inet_ready_hook ready;
    uint32_t seq;       // registration order: list order is descending seq
    hlist_node id_link; // in socket_ids until reclaimed
};

struct timer_entry {
    list_head node;
    int id;
    int repeat; // INET_TIMER_PERIODIC or INET_TIMER_ONESHOT, nothing else
    uint64_t interval_ms;
    uint64_t deadline_us; // on the orvo_get_us clock
    inet_timer_handler handler; // null once deleted
    void *arg;
    hlist_node id_link; // in timer_ids until reclaimed
};

// The entries of one list by id, deleted ones included until they are
// reclaimed, so that drawing a unique id and finding an entry by its id
// take no walk. Ids are random, so their low bits pick the bucket.
constexpr int id_buckets = 256;
struct id_index {
    hlist_head bucket[id_buckets];
};
extern id_index socket_ids;
extern id_index timer_ids;

// Unlinks a reclaimed entry from its list and its id index and frees it.
void free_socket_entry(socket_entry *e) noexcept;
void free_timer_entry(timer_entry *e) noexcept;

extern list_head sockets;

// An index over the live socket entries, kept by registration and
// deletion, so that a cycle need not walk every entry when it has nothing
// to reclaim and no hook to call: the read set of all live descriptors,
// its highest descriptor, the live entry of each descriptor, and counts
// of the entries that force the full walks.
struct socket_index {
    fd_set read_set;        // live descriptors above 0
    int max_fd;             // highest of them, -1 when none
    socket_entry *by_fd[FD_SETSIZE];
    int marked;             // deleted entries not yet reclaimed
    int with_prepare;       // live entries with a prepare hook
    int with_ready;         // live entries with a ready hook
    uint32_t next_seq;
};
extern socket_index sock_index;
extern list_head timers;
extern pthread_mutex_t lock; // recursive
extern std::atomic<int> initialised;
extern int wake_fd;
// A wake-up byte was written that the loop has not taken yet (it may be
// taking it just now). Guarded by lock.
extern bool wake_pending;
extern char wake_path[64];

// "/tmp/inet_triger_" + any pid fits with room to spare.
constexpr int wake_addr_len = 110;

// True on the thread that runs inet_start_loop.
bool on_loop_thread() noexcept;
// Called (on the loop thread, under lock) for a timer that the loop thread
// itself adds, instead of sending it the wake-up datagram: the loop makes
// its next wait end at once where the datagram would have done so.
void note_loop_thread_timer() noexcept;

// Seams for the tests: the calls through which the loop waits. Null
// restores the real select/usleep. Not exported.
using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
using usleep_fn = int (*)(useconds_t);
select_fn set_select(select_fn fn) noexcept;
usleep_fn set_usleep(usleep_fn fn) noexcept;

} // namespace sysutil::inetd

#endif
