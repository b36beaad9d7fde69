// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/isolated.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace testsupport
