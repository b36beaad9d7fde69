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

class fault_run;

// Returns true when the child ran the body without a failure. A child
// still running after `timeout_s` seconds is killed and counts as failed.
bool run_isolated(const std::function<void()> &body, int timeout_s = 60);

// The operation of a failure sweep that needs a fresh process
// (sweep_scenario::arms_itself), run in a child as run_isolated runs a
// body. The body arms the run there (run.arm_here()), makes the calls under
// the sweep, stops the run and hands report() whether the operation
// succeeded; it may check more afterwards. report() sends the run's count
// of failed calls and that result to the parent, which adds the count to
// `run` and returns the result. A child that failed a check fails the test;
// one that reported nothing fails it too, and the result is then false.
using sweep_report_fn = std::function<void(bool ok)>;
bool run_sweep_in_child(fault_run &run,
                        const std::function<void(const sweep_report_fn &report)> &body);

} // namespace testsupport

#define EXPECT_ISOLATED(...) EXPECT_TRUE(::testsupport::run_isolated(__VA_ARGS__))

#endif
