// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/isolated.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fault_sweep.h"

namespace testsupport {

bool run_isolated(const std::function<void()> &body, int timeout_s)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The child's own pid may have left a wake-up socket file behind
        // in an earlier process (see test_main.cpp).
        const std::string wake = "/tmp/inet_triger_" + std::to_string(getpid());
        unlink(wake.c_str());
        alarm(static_cast<unsigned>(timeout_s));
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        unlink(wake.c_str());
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) {
        std::printf("isolated child died from signal %d\n", WTERMSIG(status));
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_sweep_in_child(fault_run &run,
                        const std::function<void(const sweep_report_fn &report)> &body)
{
    int report[2];
    if (pipe(report) != 0) {
        ADD_FAILURE() << "pipe";
        return false;
    }
    const bool child_ok = run_isolated([&] {
        close(report[0]);
        body([&](bool ok) {
            const uint32_t failed = run.stop();
            const char byte = ok ? 1 : 0;
            if (write(report[1], &failed, sizeof failed) != static_cast<ssize_t>(sizeof failed) ||
                write(report[1], &byte, 1) != 1)
                ADD_FAILURE() << "cannot report to the parent";
        });
    });
    close(report[1]);
    uint32_t failed = 0;
    char byte = 0;
    bool ok = false;
    if (read(report[0], &failed, sizeof failed) == static_cast<ssize_t>(sizeof failed) &&
        read(report[0], &byte, 1) == 1) {
        run.report_failed(failed);
        ok = byte != 0;
    } else {
        ADD_FAILURE() << "the child reported nothing";
    }
    close(report[0]);
    EXPECT_TRUE(child_ok);
    return ok;
}

} // namespace testsupport
