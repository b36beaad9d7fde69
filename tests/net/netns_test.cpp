// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The namespace fixture itself: links stay inside their namespaces, traffic
// crosses the veth pair, and threads and children land where they are sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/netns.h"

namespace {

using testsupport::ipv4;

// Exercises network namespaces joined by veth pairs: what each one holds, and how work is sent
// into it. A lambda passed to run(), a scoped_enter object, a child process and a captured command
// each do their work inside, and hand results back through captured variables, exit codes or text.
// interfaces_here() reports on whichever namespace the calling thread is in at that moment, so
// where it is called matters. ns_inode() identifies a namespace by inode number, which lets a
// /proc path be compared with an open descriptor.
std::set<std::string> interfaces_here()
{
    std::set<std::string> names;
    struct if_nameindex *all = if_nameindex();
    // The array ends with an entry whose index is 0. A null result skips the loop and gives an
    // empty set. Each name is copied into a std::string, so the set outlives the array freed
    // below.
    for (auto *i = all; i && i->if_index; ++i)
        names.insert(i->if_name);
    if_freenameindex(all);
    return names;
}

ino_t ns_inode(const char *path)
{
    struct stat st;
    // stat() follows the /proc link, so the number belongs to the namespace itself. A path that
    // can't be read gives 0.
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

ino_t ns_inode(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

class NetnsPair : public testsupport::netns_pair_test {};

TEST_F(NetnsPair, EachSideSeesOnlyLoopbackAndItsEnd)
{
    std::set<std::string> l, r;
    ASSERT_TRUE(left().run([&] { l = interfaces_here(); }));
    ASSERT_TRUE(right().run([&] { r = interfaces_here(); }));
    // The whole set is compared, so an unexpected extra interface fails the test too.
    EXPECT_EQ(l, (std::set<std::string>{"lo", left_if}));
    EXPECT_EQ(r, (std::set<std::string>{"lo", right_if}));
    // And the machine's own namespace has neither.
    EXPECT_EQ(if_nametoindex(left_if), 0u);
    EXPECT_EQ(if_nametoindex(right_if), 0u);
}

TEST_F(NetnsPair, DatagramCrossesThePair)
{
    // The descriptors are checked after the lambdas return, because an ASSERT inside a lambda
    // would leave only the lambda. Starting at -1 also covers a lambda that never ran.
    int rx = -1, tx = -1;
    right().run([&] {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(7007);
        a.sin_addr.s_addr = right_ip();
        // A failed bind is turned into -1, so the check on rx outside reports it.
        if (bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(rx);
            rx = -1;
        }
    });
    left().run([&] { tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);

    // Sockets keep their namespace: this thread may use both.
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(7007);
    to.sin_addr.s_addr = right_ip();
    ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4)
        << std::strerror(errno);
    // The bounded wait makes a lost datagram fail the test after 5 seconds instead of blocking in
    // recvfrom().
    struct pollfd p = {rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[16];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // tx was never bound, so the kernel chose the source address; it must be that of the left end.
    EXPECT_EQ(from.sin_addr.s_addr, left_ip());
    close(rx);
    close(tx);
}

TEST_F(NetnsPair, EnteringMovesTheThreadAndLeavingRestoresIt)
{
    // Both names of the thread's own namespace file (the one by thread id
    // is what kernels before 3.17 have) follow the thread.
    const std::string paths[] = {testsupport::thread_netns_path(), testsupport::task_netns_path()};
    for (const auto &path : paths) {
        SCOPED_TRACE(path);
        const ino_t home = ns_inode(path.c_str());
        ASSERT_NE(home, 0u);
        {
            testsupport::netns::scoped_enter in(left());
            ASSERT_TRUE(in.ok());
            EXPECT_EQ(ns_inode(path.c_str()), ns_inode(left().fd()));
            EXPECT_NE(if_nametoindex(left_if), 0u);
        }
        EXPECT_EQ(ns_inode(path.c_str()), home);
        EXPECT_EQ(if_nametoindex(left_if), 0u);
    }
}

TEST_F(NetnsPair, ChildrenRunInsideTheNamespace)
{
    // A forked function.
    auto child = right().fork_in([] { return if_nametoindex(right_if) != 0 ? 42 : 1; });
    ASSERT_TRUE(child.valid());
    // 42 can't be mistaken for the 1 that the child returns when the interface is missing, nor for
    // a plain success.
    EXPECT_EQ(child.wait(), 42);

    // A started program, killed when its handle goes.
    auto sleeper = left().spawn({"sleep", "30"});
    ASSERT_TRUE(sleeper.valid());
    const std::string ns_link = "/proc/" + std::to_string(sleeper.pid()) + "/ns/net";
    // The child enters before it runs the program; until then it may still
    // show the parent's namespace.
    bool inside = false;
    // Polls up to 5000 times with a 1 ms pause, about 5 seconds, well within the 30 that the
    // program sleeps.
    for (int i = 0; i < 5000 && !inside; ++i) {
        inside = ns_inode(ns_link.c_str()) == ns_inode(left().fd());
        if (!inside)
            usleep(1000);
    }
    EXPECT_TRUE(inside);
    sleeper.kill();
    EXPECT_FALSE(sleeper.valid());
}

TEST_F(NetnsPair, CommandOutputIsCaptured)
{
    std::string out;
    // "ip link show" is what both iproute2's and busybox's ip understand.
    int rc = right().command({"ip", "link", "show"}, &out);
    // 127 is the customary exit status for a command that was not found.
    if (rc == 127)
        GTEST_SKIP() << "skipped: needs an ip command (iproute2 or busybox)";
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(right_if), std::string::npos) << out;
    EXPECT_EQ(out.find(left_if), std::string::npos) << out;
    EXPECT_EQ(left().command({"sh", "-c", "echo hi; exit 3"}, &out), 3);
    // The text must match exactly, so command() has to replace what the earlier call left in out,
    // not append to it.
    EXPECT_EQ(out, "hi\n");
    // A command that overstays is killed.
    EXPECT_EQ(left().command({"sleep", "30"}, nullptr, 100), -1);
}

TEST(NetnsGroup, ThreeNamespacesInAChain)
{
    testsupport::netns_group g;
    std::string why;
    if (!g.create(3, &why)) {
        // Only missing privilege skips the test; any other error is a failure.
        if (errno == EPERM || errno == EACCES)
            GTEST_SKIP() << "skipped: needs root/CAP_NET_ADMIN (" << why << ")";
        FAIL() << why;
    }
    // A first octet of 2 marks a locally administered unicast address.
    const testsupport::mac_addr m[4] = {{2, 0, 0, 0, 7, 1}, {2, 0, 0, 0, 7, 2},
                                        {2, 0, 0, 0, 7, 3}, {2, 0, 0, 0, 7, 4}};
    ASSERT_TRUE(g.add_veth(0, {"a0", m[0], "198.18.8.1/24"}, 1, {"b0", m[1], "198.18.8.2/24"}, &why))
        << why;
    ASSERT_TRUE(g.add_veth(1, {"b1", m[2], "198.18.9.2/24"}, 2, {"c0", m[3], "198.18.9.3/24"}, &why))
        << why;
    std::set<std::string> mid;
    g.at(1).run([&] { mid = interfaces_here(); });
    EXPECT_EQ(mid, (std::set<std::string>{"lo", "b0", "b1"}));
    EXPECT_EQ(g.at(0).ifindex("c0"), 0u);
    EXPECT_NE(g.at(2).ifindex("c0"), 0u);
    // Names clash only within one namespace.
    EXPECT_FALSE(g.add_veth(0, {"a0", m[0], ""}, 2, {"c9", m[3], ""}, &why));
    // a0 already exists in namespace 0, while c9 is still free in namespace 2, so a clash at one
    // end is enough to refuse the link.
    EXPECT_EQ(errno, EEXIST) << why;
}

} // namespace
