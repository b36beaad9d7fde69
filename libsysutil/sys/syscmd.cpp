// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Shell command runner: "/bin/sh -c <command>" in a child that receives
// only descriptors 0, 1 and 2, waited for with SIGINT and SIGQUIT ignored
// and SIGCHLD blocked, as system() does.
//
// The child is created with vfork: a program of any size starts it for
// the cost of one small process (fork copies the whole address space's
// page tables, and on a board with little memory and strict overcommit a
// large daemon's fork can fail outright). The price is that the child
// shares the parent's memory until it execs, so between vfork and exec it
// writes nothing the parent reads (but errno), makes only async-signal-safe
// system calls, and runs with every signal blocked until no handler of the
// parent can be called in it any more.
#include "syscmd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/compiler.h"
#include "sys/syscmd_internal.h"

extern char **environ;

namespace {

constexpr const char shell_path[] = "/bin/sh";
constexpr int exec_failed_status = 127;

int close_from_kernel(unsigned first)
{
#ifdef __NR_close_range
    return static_cast<int>(::syscall(__NR_close_range, first, ~0u, 0u));
#else
    SYSUTIL_UNUSED(first);
    errno = ENOSYS;
    return -1;
#endif
}

std::atomic<sysutil::close_from_fn> close_from_source{close_from_kernel};
std::atomic<const char *> fd_dir_source{"/proc/self/fd"};
std::atomic<const char *> shell_source{shell_path};

// The kernel's getdents64 record: 64-bit inode and offset, then the
// record length, the type byte and the name. Records are 8-byte aligned
// in the buffer; the length is read through memcpy all the same.
constexpr size_t dirent_reclen_at = 16;
constexpr size_t dirent_name_at = 19;

int descriptor_number(const char *name)
{
    if (*name < '0' || *name > '9')
        return -1;
    int fd = 0;
    for (; *name >= '0' && *name <= '9'; ++name) {
        if (fd > (INT_MAX - 9) / 10)
            return -1;
        fd = fd * 10 + (*name - '0');
    }
    return *name ? -1 : fd;
}

// Closes the descriptors from 3 up that the process's descriptor
// directory lists: a few system calls however high the limit, for kernels
// without close_range. False when the directory cannot be read (no /proc
// mounted yet, early at boot).
bool close_listed(const char *dir)
{
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    alignas(8) char buf[1024];
    bool complete = false;
    for (;;) {
        long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        // The directory is walked by descriptor number, so closing the
        // ones already listed skips none of the rest.
        for (long off = 0; off + static_cast<long>(dirent_name_at) < n;) {
            unsigned short reclen;
            std::memcpy(&reclen, buf + off + dirent_reclen_at, sizeof reclen);
            if (reclen == 0)
                break;
            int fd = descriptor_number(buf + off + dirent_name_at);
            if (fd >= 3 && fd != dfd)
                close(fd);
            off += reclen;
        }
    }
    close(dfd);
    return complete;
}

// Descriptors from 3 up: all of them in one call where the kernel has
// close_range; else those that the descriptor directory lists; else, one
// by one, every number below the hard limit, which costs one system call
// per possible descriptor. Not the soft limit: descriptors opened before
// it was lowered stay open above it.
void close_inherited()
{
    if (close_from_source.load(std::memory_order_relaxed)(3) == 0)
        return;
    if (close_listed(fd_dir_source.load(std::memory_order_relaxed)))
        return;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    rlim_t top = rl.rlim_max;
    if (top == RLIM_INFINITY || top > static_cast<rlim_t>(INT_MAX))
        top = static_cast<rlim_t>(INT_MAX);
    for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd)
        close(fd);
}


// The child, from vfork to exec. Entered with every signal blocked.
[[noreturn]] __attribute__((noinline)) void run_shell(const sysutil::shell_child *c)
{
    // A handler of the parent must not run here, on memory the parent
    // still uses: every caught signal that the restored mask lets through
    // goes back to its default first. exec resets caught signals to the
    // default anyway, so the command sees the same dispositions.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sigismember(&c->mask, sig) == 1)
            continue;
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0)
            continue;
        if (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)
            sigaction(sig, &dfl, nullptr);
    }
    // The caller's SIGINT and SIGQUIT actions, an ignored one staying
    // ignored in the command.
    if (c->old_int.sa_handler == SIG_IGN)
        sigaction(SIGINT, &c->old_int, nullptr);
    else
        sigaction(SIGINT, &dfl, nullptr);
    if (c->old_quit.sa_handler == SIG_IGN)
        sigaction(SIGQUIT, &c->old_quit, nullptr);
    else
        sigaction(SIGQUIT, &dfl, nullptr);

    close_inherited();
    pthread_sigmask(SIG_SETMASK, &c->mask, nullptr);
    execve(shell_source.load(std::memory_order_relaxed), const_cast<char *const *>(c->argv), environ);
    _exit(exec_failed_status);
}

pid_t spawn_shell_vfork(const sysutil::shell_child *c)
{
    sigset_t all;
    sigset_t prev;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &prev);
    // vfork on purpose (see the top of this file): the child runs on in
    // run_shell, which makes only async-signal-safe calls and ends in
    // execve or _exit.
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork): see above
    pid_t pid = vfork();
    if (pid == 0)
        run_shell(c); // NOLINT(clang-analyzer-unix.Vfork): see above
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &prev, nullptr);
    errno = saved;
    return pid;
}

std::atomic<sysutil::spawn_shell_fn> spawn_source{spawn_shell_vfork};

void restore_caller(const sysutil::shell_child &c) noexcept
{
    int saved = errno;
    sigaction(SIGINT, &c.old_int, nullptr);
    sigaction(SIGQUIT, &c.old_quit, nullptr);
    pthread_sigmask(SIG_SETMASK, &c.mask, nullptr);
    errno = saved;
}

} // namespace

namespace sysutil {

spawn_shell_fn set_spawn_shell(spawn_shell_fn fn) noexcept
{
    return spawn_source.exchange(fn ? fn : spawn_shell_vfork);
}

close_from_fn set_close_from(close_from_fn fn) noexcept
{
    return close_from_source.exchange(fn ? fn : close_from_kernel);
}

const char *set_fd_dir(const char *path) noexcept
{
    return fd_dir_source.exchange(path ? path : "/proc/self/fd");
}

const char *set_shell_path(const char *path) noexcept
{
    return shell_source.exchange(path ? path : shell_path);
}

} // namespace sysutil

extern "C" {

int orvo_system(const char *cmd)
{
    if (!cmd) {
        errno = EINVAL;
        return ORVO_SYSTEM_ERR;
    }
    sysutil::shell_child c;
    std::memset(&c, 0, sizeof c);
    c.argv[0] = "sh";
    c.argv[1] = "-c";
    c.argv[2] = cmd;
    c.argv[3] = nullptr;

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &c.mask);

    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &c.old_int);
    sigaction(SIGQUIT, &ign, &c.old_quit);

    pid_t pid = spawn_source.load(std::memory_order_relaxed)(&c);
    if (pid < 0) {
        restore_caller(c);
        return ORVO_SYSTEM_ERR;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    restore_caller(c);
    return ORVO_SYSTEM_OK;
}

} // extern "C"
