// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// libkquib over its real netlink transport on a machine where no kquib
// module serves the bus: creation fails with the socket call's errno and
// leaves no descriptor behind. (Endpoints that talk run in the qemu guest.)
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "kquib/kquib_endpoint.h"

namespace {

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

TEST(LibraryNetlink, CreationWithoutTheModuleReportsTheSocketError)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KQUIB_NETLINK_PROTO);
    int probe_errno = errno;
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "a kquib module serves the bus here";
    }
    int before = open_descriptors();
    errno = 0;
    EXPECT_EQ(kquib_create(4200), nullptr);
    EXPECT_EQ(errno, probe_errno) << "not the socket call's reason";
    EXPECT_EQ(open_descriptors(), before);
    errno = 0;
    EXPECT_EQ(kquib_create(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
