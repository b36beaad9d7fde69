// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The main of every test program.
//
// - A run in which every selected test reported itself skipped, and
//   nothing failed (a global environment's failure included), exits with
//   77, which CTest reports as skipped. GoogleTest itself prints
//   "[  SKIPPED ]" for every test after an environment failed, so matching
//   the output would count such a failure as a skip.
// - The event loop's wake-up socket file "/tmp/inet_triger_<pid>" is never
//   removed by the library, and a file left by an earlier process with the
//   same pid makes inet_init fail. Only this process can own the path of
//   its own pid, so the file is removed before the tests and at exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void remove_own_wake_path()
{
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    remove_own_wake_path();
    std::atexit(remove_own_wake_path);
    const int rc = RUN_ALL_TESTS();
    const testing::UnitTest &u = *testing::UnitTest::GetInstance();
    if (rc == 0 && u.test_to_run_count() > 0 && u.skipped_test_count() == u.test_to_run_count())
        return 77;
    return rc;
}
