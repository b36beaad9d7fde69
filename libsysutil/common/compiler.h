/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Internal definitions shared by every subsystem of the library.
//
// The library is C++ inside and C outside: no exceptions, no RTTI, no
// operator new/delete (records are taken with malloc and freed with free,
// as the callers' own C code expects) and no guarded statics, so that the
// shared object needs nothing from libstdc++ at run time.
#ifndef SYSUTIL_COMMON_COMPILER_H
#define SYSUTIL_COMMON_COMPILER_H

#include <cstddef>
#include <cstdint>

#define SYSUTIL_UNUSED(x) ((void)(x))
#define SYSUTIL_LIKELY(x) __builtin_expect(!!(x), 1)
#define SYSUTIL_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace sysutil {

template <typename T, std::size_t N>
constexpr std::size_t countof(const T (&)[N]) noexcept
{
    return N;
}

} // namespace sysutil

#endif
