// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The buffer lock: a default mutex taken with a short spin first on
// multi-core systems.
#include <pthread.h>
#include <unistd.h>

#include "ringbuffer/ringbuffer_internal.h"

namespace {

// Trylock attempts before sleeping: 0 on a single core, -1 until known.
// Set once, racing first callers all write the same value.
int spin_limit = -1;

constexpr int spins_multi_core = 16;
constexpr unsigned max_pause = 64;

inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

int spins() noexcept
{
    int n = __atomic_load_n(&spin_limit, __ATOMIC_RELAXED);
    if (n < 0) {
        n = sysconf(_SC_NPROCESSORS_ONLN) > 1 ? spins_multi_core : 0;
        __atomic_store_n(&spin_limit, n, __ATOMIC_RELAXED);
    }
    return n;
}

} // namespace

namespace sysutil::rb {

void lock_buffer(pthread_mutex_t &m) noexcept
{
    // Each failed trylock pulls the lock's cache line away from its
    // holder, so the attempts back off exponentially.
    unsigned pause = 1;
    for (int i = spins(); i > 0; i--) {
        if (pthread_mutex_trylock(&m) == 0)
            return;
        for (unsigned p = 0; p < pause; p++)
            cpu_relax();
        if (pause < max_pause)
            pause *= 2;
    }
    pthread_mutex_lock(&m);
}

} // namespace sysutil::rb
