/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// The event loop on a thread of its own, for tests that drive it from the
// test thread, and ways to wait for it. The waits use the loop's own
// timers but are exempt from the fault seam: a sweep that makes every
// allocation fail still gets them through, and they are not counted.
#ifndef SYSUTIL_TESTS_SUPPORT_LOOP_THREAD_H
#define SYSUTIL_TESTS_SUPPORT_LOOP_THREAD_H

namespace testsupport {

// inet_init and a detached thread in inet_start_loop, once per process.
void start_loop_thread();
// Returns once the loop has finished a whole cycle that began after the
// call (sockets readable and timers due at the call have been served).
void loop_sync();
// loop_sync, then waits until the walk under way is over: entries deleted
// before the call have been freed.
void loop_quiesce();

} // namespace testsupport

#endif
