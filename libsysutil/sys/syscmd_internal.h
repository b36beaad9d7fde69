/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Seams of the shell command runner: tests replace the step that creates
// the child (to make it fail), the child's ways of closing inherited
// descriptors (to exercise the ones that kernels without close_range, and
// systems without /proc, fall back to), and the program the child execs
// (a probe that records what it was handed, so that what the library
// passes on is seen apart from what a shell does with it). Not exported.
#ifndef SYSUTIL_SYS_SYSCMD_INTERNAL_H
#define SYSUTIL_SYS_SYSCMD_INTERNAL_H

#include <csignal>
#include <sys/types.h>

namespace sysutil {

// What the child needs, prepared by the parent before the child exists.
struct shell_child {
    const char *argv[4];          // "sh", "-c", command, null
    sigset_t mask;                // the caller's signal mask
    struct sigaction old_int;     // the caller's SIGINT action
    struct sigaction old_quit;    // the caller's SIGQUIT action
};

// Creates the child that runs `c` and returns its pid, or -1 with errno.
using spawn_shell_fn = pid_t (*)(const shell_child *c);
// Closes every descriptor from `first` up (close_range); 0, or -1 when the
// kernel cannot. The child then closes what the descriptor directory
// ("/proc/self/fd") lists, and where that cannot be read, every number up
// to the soft RLIMIT_NOFILE one by one. Runs in the child:
// async-signal-safe calls only.
using close_from_fn = int (*)(unsigned first);

// Null restores the real ones. Return the previous function or path.
spawn_shell_fn set_spawn_shell(spawn_shell_fn fn) noexcept;
close_from_fn set_close_from(close_from_fn fn) noexcept;
const char *set_fd_dir(const char *path) noexcept;
// The program exec'd as the shell, "/bin/sh" unless replaced; its argument
// list stays "sh", "-c", command.
const char *set_shell_path(const char *path) noexcept;

} // namespace sysutil

#endif
