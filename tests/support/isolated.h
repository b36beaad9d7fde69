/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Runs a piece of a test in a forked child process, for tests that need a
// process whose global state is untouched (an event loop not yet
// initialised, signal dispositions, resource limits). GoogleTest
// assertions inside the body work as usual: their messages are printed by
// the child, and any failure makes the child exit non-zero, which fails
// the test in the parent.
#ifndef SYSUTIL_TESTS_SUPPORT_ISOLATED_H
#define SYSUTIL_TESTS_SUPPORT_ISOLATED_H

#include <functional>

namespace testsupport {

// Returns true when the child ran the body without a failure. A child
// still running after `timeout_s` seconds is killed and counts as failed.
bool run_isolated(const std::function<void()> &body, int timeout_s = 60);

} // namespace testsupport

#define EXPECT_ISOLATED(...) EXPECT_TRUE(::testsupport::run_isolated(__VA_ARGS__))

#endif
