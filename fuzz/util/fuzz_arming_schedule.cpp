// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// transform_arming_schedule on arbitrary day fields (the input fills the
// record from Monday's first byte; a short input leaves the rest zero), in
// an allocation of exactly the record's size so that a read past Sunday's
// field is caught. Then the check on the result at a few moments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "arming.h"
#include "util/arming_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *text = static_cast<arming_schedule_text *>(std::malloc(sizeof(arming_schedule_text)));
    std::memset(text, 0, sizeof *text);
    std::memcpy(text, data, size < sizeof *text ? size : sizeof *text);
    arming_schedule schedule;
    std::memset(&schedule, 0x5A, sizeof schedule);

    // The parse messages would flood the fuzzer's output.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    const int rc = transform_arming_schedule(text, &schedule);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null_fd);

    if (rc != 0 && rc != -1)
        std::abort();
    if (schedule.reserved != 0)
        std::abort();
    const time_t moments[] = {0, 86400 * 3 + 3600, 1700000000};
    for (time_t t : moments) {
        const int armed = sysutil::arming_check_at(&schedule, t);
        if (armed != 0 && armed != 1)
            std::abort();
    }
    std::free(text);
    return 0;
}
