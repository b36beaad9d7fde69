/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Scope guards for the library's own resources: a mutex held for a block,
// a descriptor closed when it goes out of scope, memory freed with free().
#ifndef SYSUTIL_COMMON_GUARD_H
#define SYSUTIL_COMMON_GUARD_H

#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace sysutil {

// Each guard gives its resource back in its destructor, so an early return needs no clean-up code.
// Copying is deleted because two owners would unlock, close or free the same thing twice.
class mutex_guard {
public:
    explicit mutex_guard(pthread_mutex_t &m) noexcept : m_(m) { pthread_mutex_lock(&m_); }
    ~mutex_guard() { pthread_mutex_unlock(&m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    // Held by reference, so the mutex must outlive the guard.
    pthread_mutex_t &m_;
};

class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    // The source is emptied before the old descriptor is closed: with 4 held here and 7 in o, o
    // becomes -1, 4 is closed and 7 is kept.
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing; the caller must close the result, which is -1 if nothing
    // was held.
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // fd must not be the descriptor already held, since that one is closed first.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Owns a malloc'd block until released.
template <typename T>
class unique_malloc {
public:
    explicit unique_malloc(T *p = nullptr) noexcept : p_(p) {}
    // free() ignores null, so an emptied guard needs no test. No destructor of T runs.
    ~unique_malloc() { std::free(p_); }
    unique_malloc(const unique_malloc &) = delete;
    unique_malloc &operator=(const unique_malloc &) = delete;
    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T *release() noexcept
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T *p_;
};

} // namespace sysutil

#endif
