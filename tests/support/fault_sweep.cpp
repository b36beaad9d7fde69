// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/fault_sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>

#include "seams/sysutil_fault_seam.h"

namespace testsupport {

namespace {

// Far above the call count of any one operation: a sweep that gets here
// has an operation whose count never stops growing.
constexpr uint32_t max_skip = 5000;

const char *mode_name(fault_mode m)
{
    return m == fault_mode::transient ? "transient" : "persistent";
}

} // namespace

fault_source library_faults(unsigned kinds, std::string name)
{
    fault_source s;
    s.name = std::move(name);
    s.arm = [kinds](uint32_t skip, bool persistent) {
        sysutil::fault::fail_after(kinds, skip, persistent);
    };
    s.disarm = [] { return sysutil::fault::stop_failing(); };
    s.live = [] { return sysutil::fault::live_blocks(); };
    return s;
}

fault_run::fault_run(const fault_source *source, uint32_t skip, fault_mode mode, bool armed)
    : source_(source), skip_(skip), mode_(mode), armed_(armed)
{
}

uint32_t fault_run::stop()
{
    // running_ guards the disarm, so a second stop() returns the same total without touching the
    // source again.
    if (running_) {
        failed_ += source_->disarm();
        running_ = false;
    }
    return failed_;
}

void fault_run::arm_here()
{
    // The repeat run has armed_ false, so an operation that calls this in both runs injects
    // nothing in the second.
    if (armed_ && !running_) {
        source_->arm(skip_, persistent());
        running_ = true;
    }
}

void fault_run::report_failed(uint32_t failed)
{
    failed_ += failed;
}

class sweep_runner {
public:
    static fault_run start(const fault_source &source, uint32_t skip, fault_mode mode,
                           bool arm)
    {
        // Marked armed even when arm is false: arm_here() refuses to work on a run that is not.
        fault_run run(&source, skip, mode, true);
        if (arm) {
            source.arm(skip, mode == fault_mode::persistent);
            run.running_ = true;
        }
        return run;
    }
};

int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    // With 0, 1 and 2 open, the listing also shows the descriptor opendir took: n is 4 and the
    // result 3.
    return n - 1; // the directory's own descriptor
}

sweep_report run_fault_sweep(const fault_source &source, const sweep_scenario &scenario,
                             fault_mode mode)
{
    sweep_report report;
    for (uint32_t skip = 0;; ++skip) {
        SCOPED_TRACE(scenario.name + " under " + source.name + ", " + mode_name(mode) +
                     " failure of counted call " + std::to_string(skip));
        if (skip > max_skip) {
            ADD_FAILURE() << "the operation never ran without a failure";
            return report;
        }
        // Both counts are taken before prepare, so cleanup has to release what prepare acquired as
        // well.
        const int64_t live_before = source.live ? source.live() : 0;
        const int fds_before = open_descriptors();
        if (scenario.prepare)
            scenario.prepare();
        if (::testing::Test::HasFatalFailure())
            return report;

        fault_run run = sweep_runner::start(source, skip, mode, !scenario.arms_itself);
        const bool ok = scenario.operation(run);
        // Disarmed before any check, so the repeat run, the cleanup and GoogleTest's own work meet
        // no injected failure.
        const uint32_t failed = run.stop();
        const bool injected = failed > 0;
        if (!injected) {
            EXPECT_TRUE(ok) << "the operation failed with nothing injected";
            // If skip 0, 1 and 2 each hit a call and skip 3 hits none, the operation makes exactly
            // three counted calls.
            report.points = skip;
        } else {
            ++report.runs;
            if (scenario.strict) {
                EXPECT_FALSE(ok) << "the operation succeeded although a call failed";
            }
            if (mode == fault_mode::transient) {
                EXPECT_EQ(failed, 1u) << "a transient plan failed more than one call";
            }
            fault_run again(&source, skip, mode, false);
            EXPECT_TRUE(scenario.operation(again))
                << "the operation did not succeed again once nothing failed";
        }
        if (scenario.cleanup)
            scenario.cleanup();
        if (source.live) {
            EXPECT_EQ(source.live(), live_before) << "blocks leaked";
        }
        EXPECT_EQ(open_descriptors(), fds_before) << "descriptors leaked";
        // Ends at the first recorded failure too, since later skips would mostly repeat the same
        // report.
        if (!injected || ::testing::Test::HasFailure())
            return report;
    }
}

void sweep_both_modes(const fault_source &source, const sweep_scenario &scenario)
{
    for (fault_mode mode : {fault_mode::transient, fault_mode::persistent}) {
        const sweep_report r = run_fault_sweep(source, scenario, mode);
        if (::testing::Test::HasFailure()) {
            std::printf("[ sweep    ] %s under %s, %s: stopped at the first run that failed\n",
                        scenario.name.c_str(), source.name.c_str(), mode_name(mode));
            return;
        }
        // Zero points means the very first run met no counted call, so the sweep would have passed
        // without testing anything.
        EXPECT_GT(r.points, 0u) << scenario.name << " made no call that " << source.name
                                << " counts";
        std::printf("[ sweep    ] %s under %s, %s: %u counted calls, %u runs with a failure\n",
                    scenario.name.c_str(), source.name.c_str(), mode_name(mode), r.points,
                    r.runs);
    }
}

} // namespace testsupport
