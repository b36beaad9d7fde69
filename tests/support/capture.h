/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Captures what the code under test writes to standard output or standard
// error (the library prints its messages with puts/printf/perror).
#ifndef SYSUTIL_TESTS_SUPPORT_CAPTURE_H
#define SYSUTIL_TESTS_SUPPORT_CAPTURE_H

#include <string>

namespace testsupport {

class output_capture {
public:
    // fd 1 for standard output, 2 for standard error.
    explicit output_capture(int fd = 1);
    ~output_capture();
    output_capture(const output_capture &) = delete;
    output_capture &operator=(const output_capture &) = delete;

    // Stops capturing (idempotent) and returns everything written so far.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

} // namespace testsupport

#endif
