// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "support/capture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace testsupport {

output_capture::output_capture(int fd) : fd_(fd)
{
    std::fflush(fd == 1 ? stdout : stderr);
    char path[] = "/tmp/sysutil-capture-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0)
        std::abort();
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

output_capture::~output_capture()
{
    finish();
}

std::string output_capture::finish()
{
    if (saved_ < 0)
        return text_;
    // Text still in the stdio buffer must reach the file before the descriptor is switched back,
    // or it would appear on the real output.
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    off_t end = lseek(file_, 0, SEEK_END);
    text_.resize(static_cast<size_t>(end));
    if (end > 0 && pread(file_, text_.data(), text_.size(), 0) != end)
        text_.clear();
    close(file_);
    file_ = -1;
    return text_;
}

} // namespace testsupport
