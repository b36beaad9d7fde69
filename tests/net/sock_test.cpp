// Socket helpers against real sockets on loopback.
#include <gtest/gtest.h>
#include "sock.h"
namespace {
TEST(SockFdAdd, TracksHighestAndSkipsZero)
{
    fd_set set;
    FD_ZERO(&set);
    EXPECT_EQ(sock_fd_add(0, -1, &set), -1);
    EXPECT_FALSE(FD_ISSET(0, &set));
    EXPECT_EQ(sock_fd_add(7, 3, &set), 7);
    EXPECT_TRUE(FD_ISSET(7, &set));
    EXPECT_EQ(sock_fd_add(3, 7, &set), 7);
    EXPECT_TRUE(FD_ISSET(3, &set));
}
} // namespace
