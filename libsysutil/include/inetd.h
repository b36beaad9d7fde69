/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * The process's event loop ("inetd"): a registry of watched sockets and
 * timers, and a select()-based dispatch cycle run by one thread.
 *
 * Start-up: inet_init() once, then registrations (from any thread, also
 * from inside the loop's own callbacks), then one thread calls
 * inet_start_loop(), which never returns.
 *
 * Registration and deletion before inet_init() are refused with -1.
 *
 * Threads: Registration and deletion are safe from any thread and from
 * inside handlers and hooks. Handlers and hooks run on the loop thread
 * with the loop's recursive lock held, so they may register and delete
 * entries (their own included) on that thread; another thread that
 * registers or deletes meanwhile waits until the loop's current walk ends.
 * The loop holds no lock while it waits in select().
 *
 * The loop's lock comes before any lock that a handler takes. A thread
 * must therefore not call into the loop while it holds a lock that one of
 * the loop's handlers takes: the two would wait for each other. Handlers
 * should return promptly, since the whole loop waits for them. Only one
 * thread runs the loop.
 *
 * Ids are drawn from the process's shared random(3) generator, which the
 * loop does not seed.
 */
#ifndef SYSUTIL_INETD_H
#define SYSUTIL_INETD_H

#include <stdint.h>
#include <sys/select.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

/* Called when `fd` is ready: `readable` is 1 when fd is in the read set,
 * 0 when it is only in the write set. The result is ignored. */
typedef int (*inet_socket_handler)(int fd, int readable);
/* Called before each select() with the highest descriptor collected so far
 * and the cycle's two sets; may add descriptors (below FD_SETSIZE) and
 * returns the highest descriptor in either set afterwards. */
typedef int (*inet_prepare_hook)(int max_fd, fd_set *read_set, fd_set *write_set);
/* Called after each select() that reported ready descriptors, for every
 * live entry, with the cycle's read set. */
typedef void (*inet_ready_hook)(fd_set *read_set);
/* Called at expiry; `count` is the number of periods that have passed
 * (1, or more for a late periodic timer, which is then called `count`
 * times in a row, each time with the same count). */
typedef void (*inet_timer_handler)(void *arg, int count);

/* Timer `repeat` values. */
#define INET_TIMER_PERIODIC (-1)
#define INET_TIMER_ONESHOT 1

/* Sets up the registry and the wake-up socket "/tmp/inet_triger_<pid>".
 * 0 when ready and on every later call ("inetd has been initialized.");
 * -1 when the wake-up socket failed (the registry works all the same).
 * -1 with errno set, printing nothing, when the loop's recursive lock
 * could not be set up: the loop then stays uninitialised (registrations
 * are refused) and a later call tries again. */
SYSUTIL_API int inet_init(void);

/* Watches `fd` (1 to FD_SETSIZE - 1) for reading. Returns an id of 0 or
 * more, or -1 for a negative or too large descriptor, a null handler, a
 * descriptor already registered, no memory, or no inet_init() yet.
 * The loop never closes the descriptor.
 * Descriptor 0 is accepted (it takes its place, so a second registration
 * of 0 fails) but never watched: the loop leaves it out of its read set,
 * so its handler runs only if a prepare hook puts 0 in a set itself. The
 * entry's hooks are called as for any other entry. */
SYSUTIL_API int inet_add_socket(int fd, inet_socket_handler handler,
                                inet_prepare_hook prepare, inet_ready_hook ready);
/* Marks the registration `id` deleted (freed by the loop later): 0, or -1
 * when no entry has that id. */
SYSUTIL_API int inet_del_socket(int id);

/* Adds a timer that first expires `interval_ms` from now; `repeat` is
 * INET_TIMER_PERIODIC or INET_TIMER_ONESHOT. Returns an id of 0 or more,
 * or -1 for a null handler, an interval of 0, another repeat value, no
 * memory, or no inet_init() yet.
 * `arg` is passed back to the handler and never freed.
 * Added from any other thread, the timer makes a waiting select return at
 * once, or the next one when the loop is not waiting: it writes the
 * one-byte wake-up datagram, unless one is already waiting to be read, in
 * which case that one does it (a burst of timers from another thread
 * costs the loop one cycle, not one per timer). Added by the loop thread
 * from its own handlers and hooks, it writes none and the loop allows for
 * it in its next wait itself. */
SYSUTIL_API int inet_add_high_precision_timer(inet_timer_handler handler, void *arg,
                                              uint64_t interval_ms, int repeat);
/* As inet_add_high_precision_timer with a period of `interval_s` seconds. */
SYSUTIL_API int inet_add_timer(inet_timer_handler handler, void *arg,
                               uint32_t interval_s, int repeat);
/* Deletes the timer `id`: it is never called again. 0, or -1 when no timer
 * has that id. */
SYSUTIL_API int inet_del_timer(int id);

/* Prints "[func()]:[line]:message" (message cut to 498 characters, no
 * line end) to standard output. 0, or -1 when func or fmt is null. */
SYSUTIL_API int inetd_debug(const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Runs the dispatch cycle on the calling thread forever. A second call
 * while a loop runs returns at once without doing anything, as does a
 * call before inet_init(). */
SYSUTIL_API void inet_start_loop(void);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_INETD_H */
