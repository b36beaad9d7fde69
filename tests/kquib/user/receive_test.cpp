// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// libkquib's netlink receive path under a receive queue overflow: the
// transport's recv answered through the fault seam's recvmsg feed, as the
// kernel answers it after dropping frames (ENOBUFS once, then what is still
// queued), the rest of the transport in memory. The overflow is counted for
// the endpoint whose socket reported it, dispatch reads on past it, and its
// result still counts only the messages taken in.
#include <sys/socket.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <deque>
#include <map>
#include <vector>

#include "../bus_wire.h"
#include "library_support.h"
#include "seams/kquib_fault_seam.h"
#include "user/kquib_user.h"

using namespace libtest;

namespace {

// What one recvmsg of a socket finds: a message, or the overflow report.
struct Item {
    bool overflow = false;
    std::vector<uint8_t> bytes;  // envelope and frame
    uint32_t port = 0;
};

std::map<int, std::deque<Item>> queues;

ssize_t feed(int fd, struct msghdr *msg, int flags, void *)
{
    std::deque<Item> &q = queues[fd];
    if (q.empty()) {
        errno = EAGAIN;
        return -1;
    }
    Item it = std::move(q.front());
    q.pop_front();
    if (it.overflow) {
        errno = ENOBUFS;
        return -1;
    }
    size_t done = 0;
    // msg_iovlen is an int in musl, a size_t in glibc.
    for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen) && done < it.bytes.size(); i++) {
        const size_t n = std::min(msg->msg_iov[i].iov_len, it.bytes.size() - done);
        std::memcpy(msg->msg_iov[i].iov_base, it.bytes.data() + done, n);
        done += n;
    }
    sockaddr_nl from{};
    from.nl_family = AF_NETLINK;
    from.nl_pid = it.port;
    std::memcpy(msg->msg_name, &from, sizeof(from));
    msg->msg_namelen = sizeof(from);
    msg->msg_flags = 0;
    return (flags & MSG_TRUNC) ? ssize_t(it.bytes.size()) : ssize_t(done);
}

Item message(uint32_t from, uint32_t msg_id, const char *text)
{
    Item it;
    it.port = from;
    it.bytes = kqwire::envelope(
        kqwire::make_frame(from, msg_id, text, uint32_t(std::strlen(text))), from);
    return it;
}

Item overflow()
{
    Item it;
    it.overflow = true;
    return it;
}

struct bus_transport_ops netlink_recv_ops;

class Receive : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        netlink_recv_ops = test_transport_ops;
        netlink_recv_ops.recv = user_transport_ops.recv;
        bus_set_transport(&netlink_recv_ops);
        queues.clear();
        kquib_fault_set_recv_feed(feed, nullptr);
    }

    void TearDown() override
    {
        LibTest::TearDown();
        kquib_fault_set_recv_feed(nullptr, nullptr);
        queues.clear();
    }
};

TEST_F(Receive, AnOverflowIsCountedForItsEndpointAndDispatchReadsOnPastIt)
{
    kquib_endpoint *a = make(1), *b = make(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kquib_attach(a, 40, rec<1>, nullptr), BUS_OK);
    ASSERT_EQ(kquib_attach(b, 40, rec<2>, nullptr), BUS_OK);
    EXPECT_EQ(kquib_overruns(a), 0u);
    EXPECT_EQ(kquib_overruns(nullptr), 0u);

    // The kernel reports the overflow before what is still queued.
    std::deque<Item> &qa = queues[kquib_fd(a)];
    qa.push_back(overflow());
    qa.push_back(message(7, 40, "one"));
    qa.push_back(message(7, 40, "two"));
    qa.push_back(overflow());
    qa.push_back(message(7, 40, "three"));
    EXPECT_EQ(kquib_dispatch(a), 3) << "the frames taken in, not the overflows";
    EXPECT_EQ(kquib_overruns(a), 2u);
    EXPECT_EQ(kquib_overruns(b), 0u) << "counted for another endpoint";
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].payload, "one");
    EXPECT_EQ(calls[2].payload, "three");

    // An overflow with nothing left behind it: nothing taken in, counted.
    queues[kquib_fd(b)].push_back(overflow());
    EXPECT_EQ(kquib_dispatch(b), 0);
    EXPECT_EQ(kquib_overruns(b), 1u);
    EXPECT_EQ(kquib_dispatch(b), 0);
    EXPECT_EQ(kquib_overruns(b), 1u) << "no new report, no new count";
    EXPECT_TRUE(take_calls().empty());

    // A batch ends at its size whatever overflows it met.
    for (int i = 0; i < KQUIB_DISPATCH_BATCH + 2; i++) {
        qa.push_back(overflow());
        qa.push_back(message(7, 40, "x"));
    }
    EXPECT_EQ(kquib_dispatch(a), KQUIB_DISPATCH_BATCH);
    EXPECT_EQ(kquib_overruns(a), 2u + KQUIB_DISPATCH_BATCH);
    EXPECT_EQ(kquib_dispatch(a), 2);
    EXPECT_EQ(kquib_overruns(a), 4u + KQUIB_DISPATCH_BATCH);
    EXPECT_EQ(take_calls().size(), size_t(KQUIB_DISPATCH_BATCH + 2));
}

// Reports of an overflow in a row (a test feed can give them; the kernel
// gives one per overflow) do not keep a call busy for ever: recv gives up
// after its bound of them as if it had taken in a message to reject, so
// the call goes on and never reports nothing while a frame waits.
TEST_F(Receive, ReportsInARowEndOneRecvAndTheDispatchGoesOn)
{
    kquib_endpoint *a = make(1);
    ASSERT_TRUE(a);
    ASSERT_EQ(kquib_attach(a, 40, rec<1>, nullptr), BUS_OK);
    std::deque<Item> &qa = queues[kquib_fd(a)];
    for (int i = 0; i < 100; i++)
        qa.push_back(overflow());
    qa.push_back(message(7, 40, "after"));
    EXPECT_EQ(kquib_dispatch(a), 2) << "64 reports as one message, then the frame";
    EXPECT_EQ(kquib_overruns(a), 100u);
    EXPECT_EQ(kquib_dispatch(a), 0);
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload, "after");
}

// Messages that are not frames of their sender (no whole envelope, a
// header that speaks for another endpoint) are taken in and dropped one by
// one, each counted as one message taken in: a flood of them ends a
// dispatch at its batch, whose result says that more may wait, and the
// frame behind them is dispatched by a later call.
TEST_F(Receive, MessagesThatAreNoFramesOfTheirSenderCountAsTakenIn)
{
    kquib_endpoint *a = make(1);
    ASSERT_TRUE(a);
    ASSERT_EQ(kquib_attach(a, 40, rec<1>, nullptr), BUS_OK);
    std::deque<Item> &qa = queues[kquib_fd(a)];
    const int bad = KQUIB_DISPATCH_BATCH + 6;
    for (int i = 0; i < bad; i++) {
        Item it = message(7, 40, "forged");
        if (i % 2)
            it.port = 8;  // the header names 7
        else
            it.bytes.resize(10);  // no whole envelope
        qa.push_back(std::move(it));
    }
    qa.push_back(message(7, 40, "real"));
    EXPECT_EQ(kquib_dispatch(a), KQUIB_DISPATCH_BATCH);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(kquib_dispatch(a), 7);
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload, "real");
    EXPECT_EQ(kquib_dispatch(a), 0);
    EXPECT_EQ(kquib_overruns(a), 0u);
}

}  // namespace
