/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// A UDP server of the test's own, bound to a loopback address (port 53 by
// default), that answers each datagram with whatever the test's reply
// function builds from it: crafted DNS replies a real server never sends
// (wrong identifier, response bit clear, cut short, late ...).
//
// Only loopback addresses (127.0.0.0/8) are accepted, so that a test can
// never send anything off the machine. Binding port 53 needs root or
// CAP_NET_BIND_SERVICE; start() reports why it could not bind, and tests
// skip with that reason.
#ifndef SYSUTIL_TESTS_SUPPORT_UDP_RESPONDER_H
#define SYSUTIL_TESTS_SUPPORT_UDP_RESPONDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct udp_datagram {
    std::vector<uint8_t> bytes;
    struct sockaddr_in peer; // sender of a query / receiver of a reply
};

// What to do with one received datagram: the replies to send back, each
// from the responder's own port or, with from_other_port, from a second
// socket on the same address (a reply from the wrong port).
struct udp_reply {
    std::vector<uint8_t> bytes;
    bool from_other_port = false;
    // Sent this long after the query arrived (0: at once). Later replies
    // are kept in order on the responder's thread.
    std::chrono::milliseconds delay{0};
};

class udp_responder {
public:
    using reply_fn = std::function<std::vector<udp_reply>(const udp_datagram &query)>;

    // Does not bind yet: call start().
    explicit udp_responder(std::string address, uint16_t port = 53);
    ~udp_responder();
    udp_responder(const udp_responder &) = delete;
    udp_responder &operator=(const udp_responder &) = delete;

    // Binds and starts serving on a thread of its own. Returns "" on
    // success, else why it could not (not loopback, bind failed ...).
    std::string start(reply_fn fn = nullptr);
    void stop();

    // Replaces the reply function (null: answer nothing).
    void set_reply(reply_fn fn);

    // The datagrams received so far, in order.
    std::vector<udp_datagram> queries() const;
    size_t query_count() const;
    // Waits until at least n datagrams have arrived; false on time-out.
    bool wait_for_queries(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until every reply scheduled so far has been sent.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends bytes to `to` from the responder's port (or another port).
    void send(const std::vector<uint8_t> &bytes, const struct sockaddr_in &to,
              bool from_other_port = false);

    const std::string &address() const { return address_; }
    // The address in network byte order.
    uint32_t addr() const;

private:
    void run();

    std::string address_;
    uint16_t port_;
    int fd_ = -1;
    int other_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    reply_fn fn_;
    std::vector<udp_datagram> received_;
    size_t scheduled_ = 0;
    size_t sent_ = 0;
};

// True when `address` is a dotted IPv4 address inside 127.0.0.0/8.
bool is_loopback_address(const std::string &address);

} // namespace testsupport

#endif
