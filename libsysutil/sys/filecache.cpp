// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Page-cache control: flush a file's data and drop its cached pages.
#include "syscmd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The range in the file's own offset type, so that a whole file larger
// than 2 GiB is dropped in full where off_t is 64 bits wide.
int drop_range(int fd, off_t offset, off_t len, int sync)
{
    if (sync && sync_file_cache(fd) != 0)
        return FILE_CACHE_ERR;
    // posix_fadvise reports its error as the result, not through errno.
    int err = posix_fadvise(fd, offset, len, POSIX_FADV_DONTNEED);
    if (err != 0) {
        errno = err;
        return FILE_CACHE_ERR;
    }
    return FILE_CACHE_OK;
}

} // namespace

extern "C" {

int sync_file_cache(int fd)
{
    return fdatasync(fd);
}

int drop_file_cache_range(int fd, int32_t offset, int32_t len, int sync)
{
    if (fd < 0 || len <= 0)
        return FILE_CACHE_OK;
    return drop_range(fd, offset, len, sync);
}

int drop_file_cache(int fd, int sync)
{
    if (fd < 0) {
        errno = EBADF;
        return FILE_CACHE_ERR;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FILE_CACHE_ERR;
    if (st.st_size <= 0)
        return FILE_CACHE_OK;
    return drop_range(fd, 0, st.st_size, sync);
}

} // extern "C"
