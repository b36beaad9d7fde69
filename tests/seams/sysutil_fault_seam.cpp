// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The fault seam of the test archive (see sysutil_fault_seam.h). The
// archive's objects call these functions instead of the system's; each
// passes the call on unless the current plan fails it. This object itself
// is not renamed, so its own calls reach the system (or the sanitizer
// runtimes that stand in front of it).
//
// Counters are atomics: the loop thread, the test thread and the threads
// of threaded tests all allocate. The live-block count is kept per thread
// (each thread writes only its own slot, without a locked instruction) and
// summed when read, so that the benchmarks, which link the same archive,
// pay a couple of nanoseconds per call rather than two contended atomic
// operations.
#include "seams/sysutil_fault_seam.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

namespace sysutil::fault {
namespace {

std::atomic<unsigned> planned_kinds{0};
std::atomic<uint32_t> plan_skip{0};
std::atomic<bool> plan_persistent{false};
std::atomic<uint32_t> plan_seen{0};
std::atomic<uint32_t> plan_failed{0};
thread_local int exempt_depth = 0;

// Blocks allocated minus blocks freed, per thread; a slot's count goes
// below zero when its thread frees blocks that others allocated. Threads
// beyond the table share one slot with locked updates.
constexpr int max_slots = 4096;
std::atomic<int32_t> slots[max_slots];
std::atomic<int> slots_used{0};
std::atomic<int32_t> shared_slot{0};
thread_local std::atomic<int32_t> *own_slot = nullptr;

void count_live(int32_t delta) noexcept
{
    std::atomic<int32_t> *slot = own_slot;
    if (!slot) {
        const int i = slots_used.fetch_add(1, std::memory_order_relaxed);
        slot = i < max_slots ? &slots[i] : &shared_slot;
        own_slot = slot;
    }
    if (slot == &shared_slot)
        shared_slot.fetch_add(delta, std::memory_order_relaxed);
    else
        slot->store(slot->load(std::memory_order_relaxed) + delta, std::memory_order_release);
}

bool should_fail(kind k) noexcept
{
    if ((planned_kinds.load(std::memory_order_acquire) & k) == 0 || exempt_depth > 0)
        return false;
    const uint32_t n = plan_seen.fetch_add(1, std::memory_order_acq_rel);
    const uint32_t skip = plan_skip.load(std::memory_order_acquire);
    if (n < skip || (n > skip && !plan_persistent.load(std::memory_order_acquire)))
        return false;
    plan_failed.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void *counted(void *p) noexcept
{
    if (p)
        count_live(1);
    return p;
}

} // namespace

void fail_after(unsigned kinds, uint32_t skip, bool persistent) noexcept
{
    planned_kinds.store(0, std::memory_order_release);
    plan_skip.store(skip, std::memory_order_release);
    plan_persistent.store(persistent, std::memory_order_release);
    plan_seen.store(0, std::memory_order_release);
    plan_failed.store(0, std::memory_order_release);
    planned_kinds.store(kinds, std::memory_order_release);
}

uint32_t stop_failing() noexcept
{
    planned_kinds.store(0, std::memory_order_release);
    return plan_failed.load(std::memory_order_acquire);
}

uint32_t planned_calls() noexcept
{
    return plan_seen.load(std::memory_order_acquire);
}

int64_t live_blocks() noexcept
{
    int n = slots_used.load(std::memory_order_acquire);
    if (n > max_slots)
        n = max_slots;
    int64_t sum = shared_slot.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        sum += slots[i].load(std::memory_order_acquire);
    return sum;
}

exempt_scope::exempt_scope() noexcept
{
    ++exempt_depth;
}

exempt_scope::~exempt_scope()
{
    --exempt_depth;
}

} // namespace sysutil::fault

using sysutil::fault::count_live;
using sysutil::fault::counted;
using sysutil::fault::should_fail;
namespace fk = sysutil::fault;

extern "C" {

void *sysutil_seam_malloc(size_t size)
{
    if (should_fail(fk::alloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return counted(std::malloc(size));
}

void *sysutil_seam_calloc(size_t n, size_t size)
{
    if (should_fail(fk::alloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    return counted(std::calloc(n, size));
}

void *sysutil_seam_realloc(void *p, size_t size)
{
    if (!p)
        return sysutil_seam_malloc(size);
    if (size == 0) {
        count_live(-1);
        // NOLINTNEXTLINE(clang-analyzer-optin.portability.UnixAPI): the caller's call
        return std::realloc(p, 0);
    }
    if (should_fail(fk::alloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    // The block moves or grows in place; either way one block stays live.
    return std::realloc(p, size);
}

void sysutil_seam_free(void *p)
{
    if (p)
        count_live(-1);
    std::free(p);
}

int sysutil_seam_pthread_mutexattr_init(pthread_mutexattr_t *attr)
{
    return should_fail(fk::mutex) ? ENOMEM : pthread_mutexattr_init(attr);
}

int sysutil_seam_pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type)
{
    return should_fail(fk::mutex) ? EINVAL : pthread_mutexattr_settype(attr, type);
}

int sysutil_seam_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *attr)
{
    return should_fail(fk::mutex) ? ENOMEM : pthread_mutex_init(m, attr);
}

int sysutil_seam_socket(int domain, int type, int protocol)
{
    if (should_fail(fk::socket)) {
        errno = ENOBUFS;
        return -1;
    }
    return socket(domain, type, protocol);
}

int sysutil_seam_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (should_fail(fk::bind)) {
        errno = EADDRINUSE;
        return -1;
    }
    return bind(fd, addr, len);
}

// The third argument is passed on as a pointer-sized value, as the C
// library's own fcntl reads it, whatever the command.
int sysutil_seam_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (cmd == F_SETFL && should_fail(fk::setfl)) {
        errno = EINVAL;
        return -1;
    }
    return fcntl(fd, cmd, arg);
}

} // extern "C"
