/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Failure injection into the library's allocations and set-up calls, for
// tests. Only the test archive (sysutil_testlib) has it: the build renames
// its objects' calls of malloc, calloc, realloc, free, the mutex set-up
// calls, socket, bind and fcntl to the sysutil_seam_* functions of
// sysutil_fault_seam.cpp, which pass every call on to the system
// unless a test planned a failure. The shared library calls the system
// directly and knows nothing of this.
//
// Test code must not instantiate the library's inline allocation helpers
// (common/guard.h): the linker would keep one copy for both, and frees
// through the test's copy would bypass the count.
#ifndef SYSUTIL_FAULT_SEAM_H
#define SYSUTIL_FAULT_SEAM_H

#include <cstdint>

namespace sysutil::fault {

// Kinds of calls a plan can fail; a plan may combine several.
enum kind : unsigned {
    alloc = 1u << 0,  // malloc, calloc, realloc: null, errno ENOMEM
    mutex = 1u << 1,  // pthread_mutexattr_init (ENOMEM), pthread_mutexattr_settype (EINVAL),
                      // pthread_mutex_init (ENOMEM)
    socket = 1u << 2, // socket: -1, errno ENOBUFS
    bind = 1u << 3,   // bind: -1, errno EADDRINUSE
    setfl = 1u << 4,  // fcntl(F_SETFL): -1, errno EINVAL (other commands are never failed)
};
constexpr unsigned all_kinds = alloc | mutex | socket | bind | setfl;

// Counts, from now on, the calls of `kinds` made by threads that are not
// exempt: the call after the next `skip` of them fails, and with
// `persistent` every later one too. Replaces any earlier plan.
void fail_after(unsigned kinds, uint32_t skip, bool persistent) noexcept;
// Ends the plan. Gives the number of calls it failed.
uint32_t stop_failing() noexcept;
// Calls of the planned kinds counted since fail_after (failed ones included).
uint32_t planned_calls() noexcept;

// Blocks handed out by the library's malloc, calloc and realloc and not
// yet freed, counted in every thread (exempt ones too).
int64_t live_blocks() noexcept;

// While one exists, the calling thread's calls are neither counted nor
// failed: for test helpers that use the library to drive or wait for the
// code under test (a timer that tells the loop went round, say).
class exempt_scope {
public:
    exempt_scope() noexcept;
    ~exempt_scope();
    exempt_scope(const exempt_scope &) = delete;
    exempt_scope &operator=(const exempt_scope &) = delete;
};

} // namespace sysutil::fault

#endif
