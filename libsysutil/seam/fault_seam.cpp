// The fault seam of the test archive (see common/fault_seam.h). The
// archive's objects call these functions instead of the system's; each
// passes the call on unless the current plan fails it. This object itself
// is not renamed, so its own calls reach the system (or the sanitizer
// runtimes that stand in front of it).
//
// Counters are atomics: the loop thread, the test thread and the threads
// of threaded tests all allocate.
#include "common/fault_seam.h"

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
std::atomic<int64_t> live{0};
thread_local int exempt_depth = 0;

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
        live.fetch_add(1, std::memory_order_relaxed);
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
    return live.load(std::memory_order_acquire);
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

using sysutil::fault::counted;
using sysutil::fault::live;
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
        live.fetch_sub(1, std::memory_order_relaxed);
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
        live.fetch_sub(1, std::memory_order_relaxed);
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
