// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Feeds arbitrary netlink messages to the receive path of libkquib's
// netlink transport through the fault seam's recvmsg feed instead of a
// socket. A library endpoint takes them in with kquib_dispatch: the
// transport's recv applies the envelope checks (length, sender,
// truncation), the bus core verifies the frames, the handlers and the
// monitor run. Every call of the transport's recv is checked against the
// envelope rules of user/kquib_user.h: which messages are dropped, and for
// the one taken the reported length, the sender and the bytes copied (into
// a buffer of exactly the capacity, so that a write past it is caught);
// the monitor sees exactly the bytes copied. The rest of the endpoint's
// transport is the in-memory one.
//
// The input is a series of records:
//   flags (1 byte), port (2 bytes, little endian), length (2 bytes), bytes
// The port is the sender the netlink core reports. flags:
//   0x01  the core reports a short source address
//   0x02  the envelope's pid is set to the port (else the bytes' own)
//   0x04  the bytes are a message id (2 bytes) and a payload, framed into
//         a valid frame inside a valid envelope from the port
//   0x08  with 0x04: nlmsg_len is the payload's first 2 bytes instead
//         (0x10 adds 0x10000, beyond the receive buffer)
//   0x40  the kernel reports a receive queue overflow (ENOBUFS) before it
//   0x80  dispatch what is queued before queueing this one
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <sys/socket.h>
#include <linux/netlink.h>

#include "core/bus_endpoint.h"
#include "kquib/support/bus_platform_test.h"
#include "kquib/support/test_transport.h"
#include "kquib/kquib_endpoint.h"
#include "seams/kquib_fault_seam.h"
#include "user/kquib_user.h"

namespace {

struct message {
    std::vector<uint8_t> bytes;
    uint32_t port = 0;
    bool short_name = false;
    bool overflow = false;  // no message: recvmsg fails with ENOBUFS
};

std::deque<message> queue;
uint32_t overflows_fed;

// What the monitor must see next: the bytes the transport copied.
std::vector<uint8_t> monitor_expect;
bool monitor_due;
kquib_endpoint *endpoint;
uint32_t kquib_overruns_seen;

uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void wr32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// The kernel's netlink recvmsg for the next queued message.
ssize_t feed(int, struct msghdr *msg, int flags, void *)
{
    if (queue.empty()) {
        errno = EAGAIN;
        return -1;
    }
    message m = std::move(queue.front());
    queue.pop_front();
    if (m.overflow) {
        overflows_fed++;
        errno = ENOBUFS;
        return -1;
    }
    size_t done = 0;
    // msg_iovlen is an int in musl, a size_t in glibc.
    for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen) && done < m.bytes.size(); i++) {
        const size_t n = std::min(msg->msg_iov[i].iov_len, m.bytes.size() - done);
        std::memcpy(msg->msg_iov[i].iov_base, m.bytes.data() + done, n);
        done += n;
    }
    if (msg->msg_name) {
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_pid = m.port;
        std::memcpy(msg->msg_name, &from, std::min<size_t>(msg->msg_namelen, sizeof(from)));
        msg->msg_namelen = m.short_name ? 4 : sizeof(from);
    }
    msg->msg_flags = done < m.bytes.size() ? MSG_TRUNC : 0;
    return (flags & MSG_TRUNC) ? ssize_t(m.bytes.size()) : ssize_t(done);
}

// The transport's recv, checked against the envelope rules: overflow
// reports are read past (each counted for the endpoint; after 64 in a row
// the call gives up as if it had taken a message to reject); the next
// message is taken: one without a whole envelope, or whose pid is not the
// port the netlink core reports, is reported as longer than the capacity
// (rejected, nothing seen by the monitor); of any other, at most the
// capacity and at most nlmsg_len of the bytes behind the envelope are
// copied, and one holding less than it claims is reported as longer than
// the capacity.
int32_t checked_recv(int32_t handle, void *buf, uint32_t cap, uint32_t *len, uint32_t *sender)
{
    size_t reports = 0;
    const message *taken = nullptr;
    for (const message &m : queue) {
        if (reports == 64 || !m.overflow) {
            if (reports < 64)
                taken = &m;
            break;
        }
        reports++;
    }
    const bool bad = taken && (taken->bytes.size() < 16 || taken->short_name ||
                               rd32(&taken->bytes[12]) != taken->port);
    const size_t before = queue.size();
    uint32_t n = 0, present = 0, copied = 0;
    message expect;
    if (taken) {
        expect = *taken;
        if (!bad) {
            n = rd32(&expect.bytes[0]);
            present = uint32_t(expect.bytes.size() - 16);
            copied = std::min({present, cap, n});
            monitor_expect.assign(expect.bytes.begin() + 16, expect.bytes.begin() + 16 + copied);
            monitor_due = true;
        }
    }

    std::vector<uint8_t> exact(cap);
    uint32_t got_len = 0xdeadbeefu, got_sender = 0xdeadbeefu;
    const uint32_t fed = overflows_fed;
    const int32_t rc = user_transport_ops.recv(handle, exact.data(), cap, &got_len, &got_sender);
    if (kquib_overruns(endpoint) - kquib_overruns_seen != overflows_fed - fed)
        abort(); // an overflow report not counted, or counted twice
    kquib_overruns_seen = kquib_overruns(endpoint);
    if (!taken && reports < 64) {
        if (rc != -1 || queue.size() != before - reports)
            abort();
        return rc;
    }
    if (!taken) {
        // gave up after 64 reports: a message to reject, nothing taken
        if (rc != 0 || got_len != cap + 1 || queue.size() != before - reports)
            abort();
    } else if (bad) {
        if (rc != 0 || got_len != cap + 1 || queue.size() != before - reports - 1)
            abort();
    } else {
        if (rc != 0 || queue.size() != before - reports - 1 || got_sender != expect.port)
            abort();
        if (got_len != (n > present && n <= cap ? cap + 1 : n))
            abort();
        if (std::memcmp(exact.data(), expect.bytes.data() + 16, copied) != 0)
            abort();
        if (monitor_due)
            abort(); // the monitor did not see it
    }
    std::memcpy(buf, exact.data(), cap);
    *len = got_len;
    *sender = got_sender;
    return rc;
}

void monitor(kquib_endpoint *ep, const void *frame, uint32_t len, uint32_t, void *)
{
    if (ep != endpoint || !monitor_due || len != monitor_expect.size() ||
        (len && std::memcmp(frame, monitor_expect.data(), len) != 0))
        abort();
    monitor_due = false;
}

void touch(kquib_endpoint *, uint32_t, const void *payload, uint32_t len, uint32_t, void *)
{
    // Every payload byte must be there.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i)
        sum = sum + static_cast<const uint8_t *>(payload)[i];
    if (len > BUS_MAX_PAYLOAD)
        abort();
}

void churn(kquib_endpoint *ep, uint32_t, const void *, uint32_t len, uint32_t, void *)
{
    if (len & 1)
        kquib_attach(ep, 42, touch, nullptr);
    else
        kquib_detach(ep, 42, touch, nullptr);
}

void reply(kquib_endpoint *ep, uint32_t, const void *payload, uint32_t len, uint32_t sender, void *)
{
    kquib_send(ep, 40, payload, len);
    kquib_sendto(ep, 40, payload, len > 8 ? 8 : len, sender);
}

void dispatch_all(kquib_endpoint *ep)
{
    // Each call takes in at least one queued message, dropped or not, and
    // gives 0 only when no message (but overflow reports) was waiting.
    for (;;) {
        const size_t before = queue.size();
        const bool messages = std::any_of(queue.begin(), queue.end(),
                                          [](const message &m) { return !m.overflow; });
        const int32_t n = kquib_dispatch(ep);
        if (n < 0 || (n == 0 && messages))
            abort();
        if (queue.empty())
            break;
        if (queue.size() == before)
            abort();
    }
}

struct bus_transport_ops checked_ops;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checked_ops = test_transport_ops;
    checked_ops.recv = checked_recv;
    tt_reset();
    bus_set_transport(&checked_ops);
    kquib_fault_set_recv_feed(feed, nullptr);
    const int32_t blocks = bus_platform_live_blocks();
    const int32_t objects = kquib_fault_live_objects();

    kquib_endpoint *ep = kquib_create(7);
    if (!ep)
        abort();
    endpoint = ep;
    kquib_overruns_seen = 0;
    overflows_fed = 0;
    kquib_set_monitor(ep, monitor, nullptr);
    kquib_attach(ep, 40, touch, nullptr);
    kquib_attach(ep, 41, churn, nullptr);
    kquib_attach(ep, 43, reply, nullptr);
    kquib_attach(ep, 20481, touch, nullptr);

    std::vector<uint8_t> frame(BUS_MAX_FRAME);
    size_t pos = 0;
    while (pos + 5 <= size) {
        const uint8_t flags = data[pos];
        const uint32_t port = uint32_t(data[pos + 1]) | (uint32_t(data[pos + 2]) << 8);
        uint32_t len = uint32_t(data[pos + 3]) | (uint32_t(data[pos + 4]) << 8);
        pos += 5;
        if (len > size - pos)
            len = uint32_t(size - pos);
        const uint8_t *bytes = data + pos;
        pos += len;

        if (flags & 0x80)
            dispatch_all(ep);
        if (flags & 0x40) {
            message o;
            o.overflow = true;
            queue.push_back(std::move(o));
        }
        message m;
        m.port = port;
        m.short_name = flags & 0x01;
        if ((flags & 0x04) && len >= 2) {
            const uint32_t id = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8);
            const uint32_t plen = std::min<uint32_t>(len - 2, BUS_MAX_PAYLOAD);
            std::memset(frame.data(), 0, frame.size());
            frame_build(frame.data(), port, id, bytes + 2, plen, 7);
            const uint32_t flen = frame_length(frame.data());
            m.bytes.assign(16, 0);
            uint32_t claimed = flen;
            if ((flags & 0x08) && plen >= 2)
                claimed = (uint32_t(bytes[2]) | (uint32_t(bytes[3]) << 8)) |
                          ((flags & 0x10) ? 0x10000u : 0);
            wr32(&m.bytes[0], claimed);
            const uint16_t type = KQUIB_NETLINK_TYPE;
            std::memcpy(&m.bytes[4], &type, 2);
            wr32(&m.bytes[12], port);
            m.bytes.insert(m.bytes.end(), frame.begin(), frame.begin() + flen);
            const size_t padded = (m.bytes.size() + 3) & ~size_t(3);
            m.bytes.resize(padded, 0);
        } else {
            m.bytes.assign(bytes, bytes + len);
            if ((flags & 0x02) && m.bytes.size() >= 16)
                wr32(&m.bytes[12], port);
        }
        queue.push_back(std::move(m));
    }
    dispatch_all(ep);

    if (monitor_due || kquib_destroy(ep) != BUS_OK)
        abort();
    endpoint = nullptr;
    kquib_fault_set_recv_feed(nullptr, nullptr);
    if (bus_platform_live_blocks() != blocks || kquib_fault_live_objects() != objects ||
        tt_open_handles() != 0 || tt_live_locks() != 0 || tt_locks_held() != 0)
        abort();
    tt_reset();
    return 0;
}
