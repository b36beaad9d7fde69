// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The socket helpers when socket() or bind() fails: -1, the message of
// the failing call, and no descriptor left open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "seams/sysutil_fault_seam.h"
#include "sock.h"
#include "support/capture.h"
#include "support/fault_sweep.h"

using testsupport::fault_run;
using testsupport::library_faults;
using testsupport::sweep_both_modes;
using testsupport::sweep_scenario;
namespace fault = sysutil::fault;

namespace {

// Runs the UDP, TCP and raw socket creators under a sweep set up for socket() and bind() faults.
// Each operation calls its creator, then run.stop(), and only then checks the result; it returns
// true when it got a descriptor, which it closes, and false when creation failed. The UDP and TCP
// runs also check the printed message and read the bound address back.
constexpr uint32_t loopback = 0x7F000001; // host order, as the helpers take it

// A loopback port that nothing is bound to right now.
uint16_t free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    // sin_port stays zero, which asks the kernel to pick a port; getsockname() then tells which
    // one.
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(loopback);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ADD_FAILURE() << "no free port";
        if (fd >= 0)
            close(fd);
        // ADD_FAILURE() does not stop the caller, which goes on with port 0.
        return 0;
    }
    // The port is free only from this moment; another process could still take it before the
    // creator binds it.
    close(fd);
    return ntohs(sa.sin_port);
}

struct inet_case {
    const char *name;
    int (*create)(uint32_t, uint16_t);
    int type;
};

class SockAllocSweep : public ::testing::TestWithParam<inet_case> {};

TEST_P(SockAllocSweep, SocketAndBindFailures)
{
    const inet_case &c = GetParam();
    // Chosen once, before the sweep, so its own socket() and bind() calls stay outside the
    // operation and all runs use the same port.
    const uint16_t port = free_port(c.type);
    sweep_scenario s;
    s.name = c.name;
    s.strict = true;
    s.operation = [&](fault_run &run) {
        testsupport::output_capture err(2);
        const int fd = c.create(loopback, port);
        run.stop();
        const std::string printed = err.finish();
        if (fd < 0) {
            EXPECT_EQ(fd, -1);
            // rfind() with position 0 matches only at the start, so this tests for a prefix.
            EXPECT_TRUE(printed.rfind("socket(): ", 0) == 0 || printed.rfind("bind(): ", 0) == 0)
                << printed;
            return false;
        }
        EXPECT_EQ(printed, "");
        // port is in host order, so a missing byte swap on either side would show here.
        EXPECT_EQ(sock_port_get(fd), port);
        EXPECT_EQ(sock_addr_get(fd), loopback);
        close(fd);
        return true;
    };
    sweep_both_modes(library_faults(fault::socket | fault::bind, "sockets and binds"), s);
}

INSTANTIATE_TEST_SUITE_P(Helpers, SockAllocSweep,
                         ::testing::Values(inet_case{"sock_create_udp", sock_create_udp, SOCK_DGRAM},
                                           inet_case{"sock_create_tcp", sock_create_tcp,
                                                     SOCK_STREAM}),
                         [](const ::testing::TestParamInfo<inet_case> &i) {
                             return std::string(i.param.type == SOCK_DGRAM ? "Udp" : "Tcp");
                         });

TEST(RawSockAllocSweep, SocketAndBindToDevice)
{
    // A trial call outside the sweep separates missing privilege, which skips the test, from a
    // real failure. errno is read before another call can change it.
    const int probe = sock_create_raw(0x0806, "lo");
    if (probe < 0 && (errno == EPERM || errno == EACCES))
        GTEST_SKIP() << "packet sockets need CAP_NET_RAW";
    ASSERT_GE(probe, 0);
    close(probe);
    sweep_scenario s;
    s.name = "sock_create_raw";
    s.strict = true;
    s.operation = [](fault_run &run) {
        const int fd = sock_create_raw(0x0806, "lo");
        run.stop();
        if (fd < 0) {
            EXPECT_EQ(fd, -1);
            return false;
        }
        close(fd);
        return true;
    };
    sweep_both_modes(library_faults(fault::socket | fault::bind, "sockets and binds"), s);
}

} // namespace
