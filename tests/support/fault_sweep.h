/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Runs one operation under a failure sweep: the first counted call of a
// seam (an allocation, a socket, a mutex set-up ...) fails, then the
// second, and so on, until a run in which no failure was injected. Each
// sweep is made twice: with a single failure (transient) and with every
// later call failing as well (persistent).
//
// After every run the helper checks what every scenario shares; the
// scenario checks the rest itself:
//   - a run in which nothing failed succeeded;
//   - the same operation, run again at once with nothing failing,
//     succeeds (a failure left nothing behind that gets in its way);
//   - after the scenario's clean-up, the blocks the seam counts and the
//     process's open descriptors are back where they were before the run
//     (the sanitizer builds also report any other leak at exit);
//   - the operation itself checks that a failed run gave one of its
//     documented results (-1, a null pointer, a failure code ...) and left
//     the state its interface promises.
#ifndef SYSUTIL_TESTS_SUPPORT_FAULT_SWEEP_H
#define SYSUTIL_TESTS_SUPPORT_FAULT_SWEEP_H

#include <cstdint>
#include <functional>
#include <string>

namespace testsupport {

// A seam that fails chosen calls. arm(skip, persistent): from now on the
// call after the next `skip` counted ones fails, and with persistent every
// later one too. disarm(): stops failing and gives the number of calls it
// failed. live(): what the code under test holds (blocks, handles), may be
// empty.
struct fault_source {
    std::string name;
    std::function<void(uint32_t skip, bool persistent)> arm;
    std::function<uint32_t()> disarm;
    std::function<int64_t()> live;
};

// The library's own seam (seams/sysutil_fault_seam.h) for the calls of `kinds`
// (sysutil::fault::kind bits); live() is the library's live blocks.
fault_source library_faults(unsigned kinds, std::string name);

enum class fault_mode { transient, persistent };

// One run of a sweep, as the operation sees it.
class fault_run {
public:
    fault_run(const fault_source *source, uint32_t skip, fault_mode mode, bool armed);

    uint32_t skip() const { return skip_; }
    fault_mode mode() const { return mode_; }
    // False for the run that follows every failed one, with nothing failing.
    bool armed() const { return armed_; }
    bool persistent() const { return mode_ == fault_mode::persistent; }

    // Stops injecting before the operation returns, so that it can check
    // the state its first part left with nothing failing. Gives the number
    // of calls failed so far. Idempotent.
    uint32_t stop();
    // For an operation that runs in another process: arms the source
    // there (the helper then does not arm it here) and reports what
    // stop() gave there.
    void arm_here();
    void report_failed(uint32_t failed);

    uint32_t failed() const { return failed_; }

private:
    friend class sweep_runner;
    const fault_source *source_;
    uint32_t skip_;
    fault_mode mode_;
    bool armed_;
    bool running_ = false;
    uint32_t failed_ = 0;
};

struct sweep_scenario {
    std::string name;
    // Sets up what the operation needs; nothing fails here. May be empty.
    std::function<void()> prepare;
    // The operation, run with the source armed. Gives true when it
    // succeeded; checks with EXPECT/ASSERT that a failure gave a
    // documented result. It must be repeatable: the helper runs it again
    // right after a failed run, before the clean-up.
    std::function<bool(fault_run &)> operation;
    // Undoes what prepare and the operations left, nothing failing, and
    // waits for frees that the code under test makes later (a loop that
    // reclaims deleted entries). May be empty.
    std::function<void()> cleanup;
    // The operation arms the source itself (fault_run::arm_here), for
    // operations that run in a child process.
    bool arms_itself = false;
    // A failure injected anywhere must make the operation fail (it has no
    // step that a failure may leave out).
    bool strict = false;
};

struct sweep_report {
    uint32_t runs = 0;   // runs with a failure injected
    uint32_t points = 0; // counted calls of the source in a run without failures
};

// Runs the sweep in one mode; GoogleTest failures report what went wrong,
// with the run's skip and mode in their trace.
sweep_report run_fault_sweep(const fault_source &source, const sweep_scenario &scenario,
                             fault_mode mode);

// Both modes, transient first. Prints one summary line per mode.
void sweep_both_modes(const fault_source &source, const sweep_scenario &scenario);

// Open descriptors of this process.
int open_descriptors();

} // namespace testsupport

#endif
