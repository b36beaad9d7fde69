/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
/*
 * Shell command runner and page-cache control.
 *
 * orvo_system runs a command line through "/bin/sh -c" and waits for it,
 * like system(), except that the command receives only standard input,
 * output and error of the caller's descriptors. While it waits, SIGINT and
 * SIGQUIT are ignored process-wide and SIGCHLD is blocked in the calling
 * thread; all three are as before once it returns. When two threads run
 * it at once, the one returning last restores the actions it found.
 *
 * The shell is started with the caller's signal mask, with the signals
 * that the caller ignores still ignored and every other one at its
 * default. What the command then gets is the shell's doing. On a device
 * whose /bin/sh is busybox: busybox's sh ignores SIGQUIT itself and runs
 * a command line that is one simple command by exec'ing it in its own
 * place, without giving SIGQUIT back, so such a command starts with
 * SIGQUIT ignored (SIGQUIT cannot stop it, and a program it starts
 * inherits that too). A command that the shell starts as a child of its
 * own ("cmd; true", a pipeline) or one started with an explicit "exec
 * cmd" gets SIGQUIT at its default. dash and bash hand on what they were
 * given.
 *
 * The cache calls flush a file's data to storage and ask the kernel to
 * drop the file's pages from the page cache.
 *
 * Threads: All four may be called from any thread. orvo_system() changes
 * the process-wide actions of SIGINT and SIGQUIT while it runs (see
 * above); a program that installs handlers for them at the same time races
 * with it. The cache functions keep no state.
 */
#ifndef SYSUTIL_SYSCMD_H
#define SYSUTIL_SYSCMD_H

#include <stdint.h>

#include "sysutil_defs.h"

SYSUTIL_BEGIN_DECLS

#define ORVO_SYSTEM_OK 0
#define ORVO_SYSTEM_ERR (-1)
#define FILE_CACHE_OK 0
#define FILE_CACHE_ERR (-1)

/* Runs `cmd` and waits for it to end. ORVO_SYSTEM_OK once it has ended,
 * whatever its exit status (a shell that cannot be started ends with 127);
 * ORVO_SYSTEM_ERR, errno set, when no process could be created or `cmd`
 * is null. */
SYSUTIL_API int orvo_system(const char *cmd);

/* fdatasync(fd): FILE_CACHE_OK, or FILE_CACHE_ERR with errno set. */
SYSUTIL_API int sync_file_cache(int fd);

/* Drops the cached pages of [offset, offset + len) of `fd`, flushing the
 * file first when `sync` is non-zero. FILE_CACHE_OK without doing anything
 * for a negative descriptor or a length of 0 or less; FILE_CACHE_ERR, errno
 * set, when the flush fails (nothing is dropped then) or the kernel refuses
 * the advice (a pipe, for example). */
SYSUTIL_API int drop_file_cache_range(int fd, int32_t offset, int32_t len, int sync);

/* As drop_file_cache_range over the whole file as fstat sizes it; an empty
 * file gives FILE_CACHE_OK at once. FILE_CACHE_ERR for a negative
 * descriptor or a failed fstat. */
SYSUTIL_API int drop_file_cache(int fd, int sync);

SYSUTIL_END_DECLS

#endif /* SYSUTIL_SYSCMD_H */
