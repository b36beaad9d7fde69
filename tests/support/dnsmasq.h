/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// A real DNS server for tests: dnsmasq in the foreground, started and
// stopped by pid, listening only on the loopback addresses it is given,
// with no upstream servers, no resolv.conf, no hosts file and no config
// file, serving a local domain with the records the test passes in. Names
// under the domain without a record get NXDOMAIN; names outside it get
// REFUSED (there is no upstream to ask).
//
// Binding port 53 needs root (or CAP_NET_BIND_SERVICE); start() returns
// the reason when dnsmasq is missing or does not come up, and tests skip
// with it.
#ifndef SYSUTIL_TESTS_SUPPORT_DNSMASQ_H
#define SYSUTIL_TESTS_SUPPORT_DNSMASQ_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

struct dnsmasq_config {
    // Loopback addresses to listen on (127.0.0.0/8 only).
    std::vector<std::string> listen;
    uint16_t port = 53;
    // The local domain: answered from the records below, never forwarded.
    std::string domain = "test";
    // A records: (name, dotted address). Repeat a name for several records.
    std::vector<std::pair<std::string, std::string>> a_records;
    // CNAME records: (alias, target).
    std::vector<std::pair<std::string, std::string>> cnames;
    // Time to live of the local records (dnsmasq's default is 0).
    int local_ttl = 0;
    // Further dnsmasq options, passed as they stand.
    std::vector<std::string> extra_args;
};

class dnsmasq {
public:
    dnsmasq() = default;
    ~dnsmasq();
    dnsmasq(const dnsmasq &) = delete;
    dnsmasq &operator=(const dnsmasq &) = delete;

    // Starts dnsmasq and waits (up to 10 s) until it answers on every
    // listen address. "" on success, else the reason.
    std::string start(const dnsmasq_config &config);
    // Stops it (SIGTERM, then SIGKILL after 5 s) and reaps it. Idempotent.
    void stop();

    pid_t pid() const { return pid_; }
    // What dnsmasq wrote to its standard error (its log) so far.
    std::string log() const;
    // The command line used.
    const std::vector<std::string> &args() const { return args_; }

    // The dnsmasq program, or "" when it is not installed.
    static std::string binary();

private:
    pid_t pid_ = -1;
    std::string log_path_;
    std::vector<std::string> args_;
};

// Sends one A query for `name` to address:port and waits for the reply;
// the reply bytes, or empty on time-out. Loopback addresses only.
std::vector<uint8_t> dns_probe(const std::string &address, const std::string &name,
                               uint16_t port = 53, int timeout_ms = 200);

} // namespace testsupport

#endif
