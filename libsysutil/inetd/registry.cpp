// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The event loop's registry: socket and timer entries, ids, the wake-up
// socket, and inetd_debug.
//
// Deletion only marks an entry; the dispatch cycle unlinks and frees it on
// its next walk, so a walk that keeps its successor stays valid whatever a
// callback registers or deletes. Registration before inet_init() is
// refused: the lists and the lock do not exist yet. Each list has an index
// by id beside it (an entry leaves it when it is reclaimed), so that
// drawing a unique id and deleting by id cost no walk of the list.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/guard.h"
#include "inetd.h"
#include "inetd/inetd_internal.h"
#include "inetd/messages.h"
#include "sysclock.h"

namespace sysutil::inetd {

list_head sockets;
socket_index sock_index;
list_head timers;
id_index socket_ids;
id_index timer_ids;
pthread_mutex_t lock;
std::atomic<int> initialised{0};
int wake_fd = -1;
bool wake_pending = false;
char wake_path[64];

namespace {

// Serialises concurrent first calls of inet_init.
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;

bool ready() noexcept
{
    return initialised.load(std::memory_order_acquire) != 0;
}

hlist_head &id_bucket(id_index &index, int id) noexcept
{
    return index.bucket[static_cast<unsigned>(id) % id_buckets];
}

// The entry with that id in the index, deleted ones included, or null.
template <typename Entry>
Entry *find_id(id_index &index, int id) noexcept
{
    hlist_node *p;
    hlist_for_each(p, &id_bucket(index, id)) {
        Entry *e = hlist_entry(p, Entry, id_link);
        if (e->id == id)
            return e;
    }
    return nullptr;
}

// An id for a new record: random() mixed with the record's address, never
// -1 and unique among the entries of the list (deleted ones included).
// random() gives 31 bits and the address is cut to 31, so the id is never
// negative. The record goes into the index under its id.
template <typename Entry>
void draw_id(id_index &index, Entry *rec) noexcept
{
    const long addr_bits = static_cast<long>(reinterpret_cast<uintptr_t>(rec) & 0x7FFFFFFFu);
    int id;
    do {
        id = static_cast<int>(random() ^ addr_bits);
    } while (id == -1 || find_id<Entry>(index, id) != nullptr);
    rec->id = id;
    hlist_add_head(&rec->id_link, &id_bucket(index, id));
}

void index_add(socket_entry *e) noexcept
{
    e->seq = sock_index.next_seq++;
    sock_index.by_fd[e->fd] = e;
    if (e->fd > 0) {
        FD_SET(e->fd, &sock_index.read_set);
        if (e->fd > sock_index.max_fd)
            sock_index.max_fd = e->fd;
    }
    sock_index.with_prepare += e->prepare != nullptr;
    sock_index.with_ready += e->ready != nullptr;
}

void index_remove(socket_entry *e) noexcept
{
    const int fd = e->fd;
    sock_index.by_fd[fd] = nullptr;
    if (fd > 0) {
        FD_CLR(fd, &sock_index.read_set);
        if (fd == sock_index.max_fd) {
            int m = fd - 1;
            while (m > 0 && !FD_ISSET(m, &sock_index.read_set))
                --m;
            sock_index.max_fd = m > 0 ? m : -1;
        }
    }
    sock_index.with_prepare -= e->prepare != nullptr;
    sock_index.with_ready -= e->ready != nullptr;
    ++sock_index.marked;
}

// The wake-up socket's own address, set up once by inet_init.
struct sockaddr_un wake_addr;

// Called with the lock held. One byte waiting on the wake-up socket
// already makes a waiting select return at once, or the next one if none
// waits: further bytes would only cost the loop a cycle each (a burst of
// lookups started from another thread would get a select per start), so
// none is written while the last one is not taken yet.
void wake_loop() noexcept
{
    if (wake_fd < 0 || wake_pending)
        return;
    const char byte = ' ';
    // Non-blocking: a full queue already means a wake-up is waiting. Any
    // other failure leaves nothing queued, and the next registration tries
    // again.
    if (sendto(wake_fd, &byte, 1, 0, reinterpret_cast<struct sockaddr *>(&wake_addr),
               static_cast<socklen_t>(wake_addr_len)) == 1 ||
        errno == EAGAIN || errno == EWOULDBLOCK)
        wake_pending = true;
}

int open_wake_socket() noexcept
{
    std::snprintf(wake_path, sizeof wake_path, msg::wake_path_fmt, static_cast<int>(getpid()));
    struct sockaddr_un &addr = wake_addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, wake_path, sizeof addr.sun_path - 1);

    const char *failure;
    wake_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (wake_fd == -1) {
        failure = msg::create_failed;
    } else if (fcntl(wake_fd, F_SETFL, fcntl(wake_fd, F_GETFL) | O_NONBLOCK) < 0) {
        failure = msg::nonblock_failed;
    } else if (bind(wake_fd, reinterpret_cast<struct sockaddr *>(&addr),
                    static_cast<socklen_t>(wake_addr_len)) == 0) {
        return 0;
    } else {
        failure = msg::bind_failed;
    }
    std::puts(failure);
    if (wake_fd != -1) {
        close(wake_fd);
        wake_fd = -1;
    }
    std::puts(msg::init_failed);
    return -1;
}

} // namespace

void free_socket_entry(socket_entry *e) noexcept
{
    list_del(&e->node);
    hlist_del(&e->id_link);
    std::free(e);
}

void free_timer_entry(timer_entry *e) noexcept
{
    list_del(&e->node);
    hlist_del(&e->id_link);
    std::free(e);
}

} // namespace sysutil::inetd

using namespace sysutil::inetd;
using sysutil::mutex_guard;

static_assert(sizeof(sockaddr_un) == wake_addr_len, "local socket address is 110 bytes");

extern "C" {

int inet_init(void)
{
    mutex_guard once(init_lock);
    if (ready()) {
        std::puts(msg::already_initialised);
        return 0;
    }
    INIT_LIST_HEAD(&sockets);
    INIT_LIST_HEAD(&timers);
    std::memset(&sock_index, 0, sizeof sock_index);
    std::memset(&socket_ids, 0, sizeof socket_ids);
    std::memset(&timer_ids, 0, sizeof timer_ids);
    FD_ZERO(&sock_index.read_set);
    sock_index.max_fd = -1;
    // Handlers register timers with the lock held: a lock that is not
    // recursive would deadlock the loop on the first one. Without it the
    // loop stays uninitialised, and a later call tries again.
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(&lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    initialised.store(1, std::memory_order_release);
    return open_wake_socket();
}

int inet_add_socket(int fd, inet_socket_handler handler, inet_prepare_hook prepare,
                    inet_ready_hook ready_hook)
{
    // The loop's sets hold descriptors below FD_SETSIZE only.
    if (fd < 0 || fd >= FD_SETSIZE || handler == nullptr || !ready())
        return -1;
    int id;
    {
        mutex_guard g(lock);
        // Deleted entries carry fd -1 and are not in the sock_index.
        if (sock_index.by_fd[fd] != nullptr) {
            id = -2;
        } else {
            auto *e = static_cast<socket_entry *>(std::malloc(sizeof(socket_entry)));
            if (e == nullptr)
                return -1;
            draw_id(socket_ids, e);
            e->fd = fd;
            e->handler = handler;
            e->prepare = prepare;
            e->ready = ready_hook;
            list_add(&e->node, &sockets);
            index_add(e);
            id = e->id;
        }
    }
    if (id == -2) {
        std::printf(msg::duplicate_fmt, fd);
        return -1;
    }
    return id;
}

int inet_del_socket(int id)
{
    if (!ready())
        return -1;
    mutex_guard g(lock);
    auto *e = find_id<socket_entry>(socket_ids, id);
    if (e == nullptr)
        return -1;
    if (e->handler != nullptr)
        index_remove(e);
    e->fd = -1;
    e->handler = nullptr;
    return 0;
}

int inet_add_high_precision_timer(inet_timer_handler handler, void *arg, uint64_t interval_ms,
                                  int repeat)
{
    if (handler == nullptr || interval_ms == 0 ||
        (repeat != INET_TIMER_PERIODIC && repeat != INET_TIMER_ONESHOT) || !ready())
        return -1;
    mutex_guard g(lock);
    auto *e = static_cast<timer_entry *>(std::malloc(sizeof(timer_entry)));
    if (e == nullptr)
        return -1;
    draw_id(timer_ids, e);
    e->repeat = repeat;
    e->interval_ms = interval_ms;
    e->handler = handler;
    e->arg = arg;
    e->deadline_us = static_cast<uint64_t>(orvo_get_us()) + interval_ms * 1000u;
    list_add(&e->node, &timers);
    // The loop thread registers from inside its own cycle, which it can
    // shorten itself; any other thread may find the loop waiting in select.
    if (on_loop_thread())
        note_loop_thread_timer();
    else
        wake_loop();
    return e->id;
}

int inet_add_timer(inet_timer_handler handler, void *arg, uint32_t interval_s, int repeat)
{
    return inet_add_high_precision_timer(handler, arg, static_cast<uint64_t>(interval_s) * 1000u,
                                         repeat);
}

int inet_del_timer(int id)
{
    if (!ready())
        return -1;
    mutex_guard g(lock);
    auto *e = find_id<timer_entry>(timer_ids, id);
    if (e == nullptr)
        return -1;
    e->handler = nullptr;
    return 0;
}

int inetd_debug(const char *func, int line, const char *fmt, ...)
{
    if (func == nullptr || fmt == nullptr)
        return -1;
    char buf[500];
    std::memset(buf, 0, sizeof buf);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, 499, fmt, ap);
    va_end(ap);
    std::printf(msg::debug_fmt, func, line, buf);
    return 0;
}

} // extern "C"
